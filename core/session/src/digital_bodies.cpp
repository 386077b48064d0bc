#include "collection_bodies.h"

#include "digital_data/digital_data_collection2.h"
#include "varnel_base/varnel_exception.h"

#include <cmath>
#include <optional>
#include <vector>

namespace Varnel::CollectionBodies {

using Graph::SampleInterval;
using Graph::SamplingConfiguration;

BinaryFileType FileTypeOf(const DigitalDataCollection2& /*collection*/) {
    return BinaryFileType::Digital;
}

// The collection's own store-file body; the checks keep time arithmetic on
// the loaded values finite.
void WriteBody(DigitalDataCollection2& collection, VarnelBinaryOutputArchive& archive) {
    collection.serialize(archive);
}

void ReadBody(DigitalDataCollection2& collection, VarnelBinaryInputArchive& archive) {
    collection.serialize(archive);
    if (!collection.IsReady()) {
        return;
    }
    const auto reader = collection.GetReader();
    const SamplingConfiguration configuration = *reader.GetSamplingConfiguration();
    CheckSamplingConfiguration(configuration);
    const SampleInterval interval = reader.GetSampleInterval();
    CheckSampleNumber(interval.mBegin, configuration.mSampleRate);
    CheckSampleNumber(interval.mEnd, configuration.mSampleRate);
}

void FinishDigitalLoad(DigitalDataCollection2& collection) {
    if (!collection.IsDone()) {
        collection.GetWriter().SetDone();
    }
}

std::optional<DataInterval> DescribeDigital(DigitalDataCollection2& collection) {
    if (!collection.IsReady()) {
        return std::nullopt;
    }
    DataInterval interval;
    {
        const auto reader = collection.GetReader();
        interval.mGraphInterval = reader.GetGraphInterval();
        if (const auto& configuration = reader.GetSamplingConfiguration()) {
            interval.mSampleRateHz = configuration->mSampleRate;
        }
    }
    interval.mMemoryUsageBytes = MemoryBytesOf(collection);
    return interval;
}

uint64_t MemoryBytesOf(DigitalDataCollection2& collection) {
    return collection.IsReady() ? collection.GetMemoryUsageBytes() : 0;
}

void TrimDigital(DigitalDataCollection2& collection, const std::optional<GraphTime>& begin,
                 const std::optional<GraphTime>& end) {
    if (!collection.IsReady()) {
        return;
    }
    std::optional<SamplingConfiguration> configuration;
    {
        const auto reader = collection.GetReader();
        configuration = reader.GetSamplingConfiguration();
    }
    if (!configuration) {
        return;
    }
    if (begin) {
        collection.ReleaseBeforeThisSampleNumber(std::llround(
            configuration->mSampleRate * (*begin - configuration->mSampleZeroTime)));
    }
    if (end) {
        const double offset = (*end - configuration->mSampleZeroTime) + 1e-15;
        collection.ReleaseAtAndAfterThisSampleNumber(
            static_cast<int64_t>(std::floor(configuration->mSampleRate * offset)) + 1);
    }
}

} // namespace Varnel::CollectionBodies
