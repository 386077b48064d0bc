/*
 * Reads and writes the store's collection as a binary archive and ties this to the save and load
 * requests. The stream functions run on the serialization thread, whereas FinishDeserialization
 * runs on the mailbox and brings the store's own members into line with what was loaded.
 */
#include "analog_store/analog_store.h"

#include "varnel_base/binary_archive.h"

#include <istream>
#include <ostream>
#include <utility>

namespace Varnel::Graph {

void WriteAnalogStoreFile(std::ostream& stream, AnalogDataCollection& collection)
{
    VarnelBinaryOutputArchive archive(stream, BinaryFileType::Analog);
    collection.serialize(archive);
}

void ReadAnalogStoreFile(std::istream& stream, AnalogDataCollection& collection)
{
    // The expected type is passed in, so a file of another type fails with "Unexpected file type".
    VarnelBinaryInputArchive archive(stream, BinaryFileType::Analog);
    collection.serialize(archive);
}

void AnalogStore::HandleStartSerialization(const NodeActions::StartSerialization& request)
{
    mSerialization.StartSerialization(
        request.mPath, [this](std::ostream& stream) { WriteAnalogStoreFile(stream, *mDataCollection); });
}

void AnalogStore::HandleStartDeserialization(const NodeActions::StartDeserialization& request)
{
    mSerialization.StartDeserialization(
        request.mPath, [this](std::istream& stream) { ReadAnalogStoreFile(stream, *mDataCollection); },
        [this] { FinishDeserialization(); });
}

void AnalogStore::FinishDeserialization()
{
    // A body without a sampling configuration leaves the store not ready.
    if (mDataCollection->IsReady()) {
        mSamplingConfiguration = mDataCollection->GetSamplingConfiguration();
        mDataCollection->SetSamplingConfiguration(mSamplingConfiguration);
        for (const StoreActions::SetDiscardData& held : std::exchange(mHeldDiscards, {})) {
            ApplyDiscard(held);
        }
    }
    NotifyStateChanged();
    mDataAddedCallbacks->InvokeCallbacks();
    // Outside the readiness check, so even a load without a configuration leaves the gate closed
    // until SetWriteAllowed opens it.
    mWriteAllowed = false;
    NotifyStateChanged();
}

} // namespace Varnel::Graph
