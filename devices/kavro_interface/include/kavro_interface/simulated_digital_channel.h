#pragma once

// SimulatedDigitalChannel: the samples of one digital channel of a simulated
// device, 16 at a time as one 16-bit word (the first sample in bit 15). The
// level toggles at random gaps of 2 to 32,768 samples, or at the sample
// numbers of a transition list that the owner supplies (ascending; entries
// appended later are picked up). A plain value, used by one thread.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Varnel {

class SimulatedDigitalChannel {
public:
    SimulatedDigitalChannel(uint32_t channel, uint32_t sampleRateHz);

    [[nodiscard]] uint32_t GetChannel() const { return mChannel; }
    [[nodiscard]] uint32_t GetSampleRate() const { return mSampleRateHz; }
    // The current level, 0 or 1.
    void SetLevel(uint32_t level) { mLevel = level != 0 ? 1 : 0; }
    // The list must outlive the channel's use; null returns to random gaps.
    void SetTransitions(const std::vector<uint64_t>* transitions) { mTransitions = transitions; }
    // The next 16 samples, the earliest in bit 15.
    [[nodiscard]] uint32_t NextWord()
    {
        // Most words hold no transition.
        if (mNextTransition != 0 && !mExhausted && mNextTransition >= mPosition + 16) {
            mPosition += 16;
            return mLevel == 1 ? 0xFFFFu : 0u;
        }
        return NextWordSlow();
    }

    // The next `count` words, as NextWord gives them one by one; the words
    // without a transition are written as runs.
    void NextWords(uint16_t* out, std::size_t count);

private:
    [[nodiscard]] uint32_t NextWordSlow();
    void ScheduleNextTransition();

    uint32_t mChannel;
    uint32_t mSampleRateHz;
    uint64_t mPosition = 0;
    uint32_t mLevel = 0;
    // 0 until one is chosen.
    uint64_t mNextTransition = 0;
    const std::vector<uint64_t>* mTransitions = nullptr;
    uint64_t mNextIndex = 0;
    bool mExhausted = false;
    // Random gaps: each channel has its own generator so simulation threads
    // share no state.
    std::minstd_rand mRandom;
};

} // namespace Varnel
