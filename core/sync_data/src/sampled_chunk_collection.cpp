/*
 * Turns a sample number into a graph time by adding number / rate * 1000 milliseconds to the
 * sample zero time.
 */
#include "sync_data/sampled_chunk_collection.h"

namespace Varnel::Graph {

GraphTime TimeOfSampleNumber(const SamplingConfiguration& configuration, int64_t sampleNumber)
{
    if (sampleNumber == 0) {
        return configuration.mSampleZeroTime;
    }
    return configuration.mSampleZeroTime.AddMilliseconds(
        static_cast<double>(sampleNumber) / configuration.mSampleRate * 1000.0);
}

} // namespace Varnel::Graph
