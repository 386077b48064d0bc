/*
 * Serves the analog kind of collection for the data collection manager: its file body, its
 * creation, its description and its trimming by time. Saving and loading both go through the
 * collection's own serialize, and a load then checks the values that later time arithmetic rests
 * on. DescribeAnalog and MemoryBytesOf treat a collection that is not ready as having nothing to
 * report.
 */
#include "collection_bodies.h"

#include "analog_data/analog_data_collection.h"
#include "varnel_base/varnel_exception.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Varnel::CollectionBodies {

using Graph::AnalogData;
using Graph::SampleInterval;
using Graph::SamplingConfiguration;

BinaryFileType FileTypeOf(const AnalogDataCollection& /*collection*/) {
    return BinaryFileType::Analog;
}

// The collection's own store-file body; the checks keep time arithmetic on
// the loaded values finite.
void WriteBody(AnalogDataCollection& collection, VarnelBinaryOutputArchive& archive) {
    collection.serialize(archive);
}

void ReadBody(AnalogDataCollection& collection, VarnelBinaryInputArchive& archive) {
    collection.serialize(archive);
    // A collection that is still not ready after the load has no configuration or interval to
    // check, so it passes as it is.
    if (!collection.IsReady()) {
        return;
    }
    const auto reader = collection.GetReader();
    const SamplingConfiguration& configuration = reader.GetSamplingConfiguration();
    CheckSamplingConfiguration(configuration);
    const SampleInterval interval = reader.GetSampleInterval();
    // Checking both ends of the interval covers the samples between them too. The rate was checked
    // first, so the division by it is sound.
    CheckSampleNumber(interval.mBegin, configuration.mSampleRate);
    CheckSampleNumber(interval.mEnd, configuration.mSampleRate);
}

std::shared_ptr<AnalogDataCollection> MakeManagedAnalogCollection(std::function<void()> onRelease) {
    AnalogDataCollection::Configuration configuration;
    // A chunk without data counts as zero bytes.
    configuration.mGetSize = [](const AnalogDataCollection::Chunk& chunk) -> int64_t {
        return chunk.mData ? static_cast<int64_t>(chunk.mData->SizeInBytes()) : 0;
    };
    // The callback does no freeing itself, it just signals. `onRelease` must hold a callable,
    // since calling an empty std::function throws.
    configuration.mReleaseCallback =
        [onRelease = std::move(onRelease)](const auto& /*store*/) { onRelease(); };
    return std::make_shared<AnalogDataCollection>(configuration);
}

std::optional<DataInterval> DescribeAnalog(AnalogDataCollection& collection) {
    if (!collection.IsReady()) {
        return std::nullopt;
    }
    DataInterval interval;
    {
        // The reader lives in its own scope, so it is gone before MemoryBytesOf turns to the
        // collection again.
        const auto reader = collection.GetReader();
        interval.mGraphInterval = reader.GetGraphInterval();
        interval.mSampleRateHz = reader.GetSamplingConfiguration().mSampleRate;
    }
    interval.mMemoryUsageBytes = MemoryBytesOf(collection);
    return interval;
}

uint64_t MemoryBytesOf(AnalogDataCollection& collection) {
    if (!collection.IsReady()) {
        return 0;
    }
    // A negative size is raised to 0 first, because the cast would turn it into a huge unsigned
    // number.
    return static_cast<uint64_t>(std::max<int64_t>(0, collection.GetSizeInBytes()));
}

void TrimAnalog(AnalogDataCollection& collection, const std::optional<GraphTime>& begin,
                const std::optional<GraphTime>& end) {
    if (begin) {
        const SamplingConfiguration configuration = collection.GetSamplingConfiguration();
        // Seconds since sample zero times the rate, rounded to the nearest sample: 0.5 s at 1000
        // Hz gives 500.
        collection.ReleaseBefore(
            std::llround((*begin - configuration.mSampleZeroTime) * configuration.mSampleRate));
    }
    if (end) {
        const SamplingConfiguration configuration = collection.GetSamplingConfiguration();
        const int64_t first =
            std::llround((*end - configuration.mSampleZeroTime) * configuration.mSampleRate);
        // The collection keeps the sample it is given; everything from
        // `first` on is to go.
        collection.ReleaseAtAndAfter(first - 1);
    }
}

} // namespace Varnel::CollectionBodies
