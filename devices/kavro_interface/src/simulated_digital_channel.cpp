#include "kavro_interface/simulated_digital_channel.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Varnel {
namespace {

// Different seeds for channels built at different times, so that two channels
// of one capture do not toggle together.
uint32_t NextSeed()
{
    static std::atomic<uint32_t> counter{0x2545F491u};
    return counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed) | 1u;
}

} // namespace

SimulatedDigitalChannel::SimulatedDigitalChannel(uint32_t channel, uint32_t sampleRateHz)
    : mChannel(channel), mSampleRateHz(sampleRateHz), mRandom(NextSeed())
{
}

void SimulatedDigitalChannel::ScheduleNextTransition()
{
    if (mTransitions == nullptr) {
        // Uniform over 0..32767, as the C runtime's generator.
        const uint64_t r = mRandom() % 32768u;
        mNextTransition = mPosition + (r % 32767u) + 2;
        return;
    }
    if (mNextIndex < mTransitions->size()) {
        mNextTransition = (*mTransitions)[mNextIndex];
        ++mNextIndex;
        mExhausted = false;
    } else {
        mExhausted = true;
    }
}

uint32_t SimulatedDigitalChannel::NextWordSlow()
{
    if (mNextTransition == 0) {
        ScheduleNextTransition();
    }
    if (mExhausted) {
        ScheduleNextTransition();
    }
    if (mNextTransition >= mPosition + 16 || mExhausted) {
        mPosition += 16;
        return mLevel == 1 ? 0xFFFFu : 0u;
    }
    uint32_t word = 0;
    for (int bit = 15; bit >= 0; --bit) {
        if (mPosition == mNextTransition && !mExhausted) {
            mLevel ^= 1u;
            ScheduleNextTransition();
        }
        if (mLevel == 1) {
            word |= 1u << bit;
        }
        ++mPosition;
    }
    return word;
}

void SimulatedDigitalChannel::NextWords(uint16_t* out, std::size_t count)
{
    while (count > 0) {
        if (mNextTransition != 0 && !mExhausted && mNextTransition >= mPosition + 16) {
            // Every word that ends before the next transition keeps the level.
            const std::size_t run = static_cast<std::size_t>(
                std::min<uint64_t>(count, (mNextTransition - mPosition) / 16));
            // Both bytes of such a word are equal: one memset (a fill of
            // 16-bit words compiles to one store per word).
            std::memset(out, mLevel == 1 ? 0xFF : 0, run * sizeof(uint16_t));
            mPosition += 16 * uint64_t{run};
            out += run;
            count -= run;
        } else {
            *out++ = static_cast<uint16_t>(NextWordSlow());
            --count;
        }
    }
}

} // namespace Varnel
