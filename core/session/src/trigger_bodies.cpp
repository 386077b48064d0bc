#include "collection_bodies.h"

#include "trigger_data/trigger_data_collection.h"
#include "varnel_base/varnel_log.h"

namespace Varnel::CollectionBodies {

BinaryFileType FileTypeOf(const TriggerDataCollection& /*collection*/) {
    return BinaryFileType::Trigger;
}

void WriteBody(TriggerDataCollection& collection, VarnelBinaryOutputArchive& archive) {
    collection.serialize(archive);
}

void ReadBody(TriggerDataCollection& collection, VarnelBinaryInputArchive& archive) {
    collection.serialize(archive);
}

DataInterval DescribeTriggers(TriggerDataCollection& collection) {
    DataInterval interval;
    {
        const TriggerDataCollection::Reader reader = collection.GetReader();
        interval.mGraphInterval = reader.GetGraphInterval();
    }
    interval.mMemoryUsageBytes = collection.GetMemoryUsageBytes();
    return interval;
}

void TrimTriggers(TriggerDataCollection& collection, const std::optional<GraphTime>& begin,
                  const std::optional<GraphTime>& end) {
    if (begin) {
        collection.ReleaseBefore(*begin);
    }
    if (end) {
        collection.ReleaseAtAndAfter(*end);
    }
}

} // namespace Varnel::CollectionBodies
