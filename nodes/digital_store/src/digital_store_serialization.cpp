/*
 * Saves and loads the store's collection. Both directions call the same serialize method, so the
 * archive type decides whether it writes or reads, and both sides must name the same
 * BinaryFileType. The request handlers pass the stream work to mSerialization as callbacks, and a
 * load hands over to FinishDeserialization.
 */
#include "digital_store/digital_store.h"

#include "varnel_base/binary_archive.h"

#include <istream>
#include <ostream>

namespace Varnel::Graph {

void WriteDigitalStoreFile(std::ostream& stream, DigitalDataCollection2& collection)
{
    VarnelBinaryOutputArchive archive(stream, BinaryFileType::Digital);
    collection.serialize(archive);
}

void ReadDigitalStoreFile(std::istream& stream, DigitalDataCollection2& collection)
{
    VarnelBinaryInputArchive archive(stream, BinaryFileType::Digital);
    collection.serialize(archive);
}

void DigitalStore::HandleStartSerialization(const NodeActions::StartSerialization& request)
{
    mSerialization.StartSerialization(
        request.mPath, [this](std::ostream& stream) { WriteDigitalStoreFile(stream, *mCollection); });
}

void DigitalStore::HandleStartDeserialization(const NodeActions::StartDeserialization& request)
{
    mSerialization.StartDeserialization(
        request.mPath, [this](std::istream& stream) { ReadDigitalStoreFile(stream, *mCollection); },
        [this] { FinishDeserialization(); });
}

void DigitalStore::FinishDeserialization()
{
    // A body without a sampling configuration leaves the store not ready.
    if (mCollection->IsReady()) {
        ApplySamplingConfiguration(*mCollection->GetReader().GetSamplingConfiguration());
    }
    mApiManager->NotifyNewData();
    // A loaded recording is complete, so later records are refused. Cleared before
    // NotifyStateChanged, so the state published then already shows it.
    mWriteAllowed = false;
    mApiManager->NotifyDone();
    NotifyStateChanged();
}

} // namespace Varnel::Graph
