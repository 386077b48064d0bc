/*
 * Rejects loaded sampling values that later time arithmetic could not handle, by throwing
 * SerializationError.
 */
#include "collection_bodies.h"

#include "varnel_base/varnel_exception.h"

#include <cmath>

namespace Varnel::CollectionBodies {

namespace {
constexpr double kMinSampleRate = 1e-3;
constexpr double kMaxSampleRate = 1e13;
constexpr double kMaxMilliseconds = 1e15;
} // namespace

void CheckSamplingConfiguration(const Graph::SamplingConfiguration& configuration) {
    const double rate = configuration.mSampleRate;
    const double fraction = configuration.mSampleZeroTime.mFractionalMilliseconds;
    const auto whole = static_cast<double>(configuration.mSampleZeroTime.mUnixTimeMilliseconds);
    // The range tests are negated so that a NaN, for which each comparison is false, is rejected
    // as well.
    if (!(rate >= kMinSampleRate && rate <= kMaxSampleRate) || !(std::fabs(fraction) < 1.0) ||
        std::fabs(whole) > kMaxMilliseconds) {
        throw SerializationError("Invalid sampling configuration");
    }
}

void CheckSampleNumber(int64_t sampleNumber, double sampleRate) {
    // Samples over rate gives seconds, times 1000 milliseconds. The rate must already have passed
    // CheckSamplingConfiguration.
    if (std::fabs(static_cast<double>(sampleNumber)) / sampleRate * 1000.0 > kMaxMilliseconds) {
        throw SerializationError("Sample number out of range");
    }
}

} // namespace Varnel::CollectionBodies
