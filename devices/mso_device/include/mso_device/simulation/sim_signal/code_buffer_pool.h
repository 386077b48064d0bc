#pragma once

// Code buffers a simulation reuses. A running simulation hands out the same
// amount of codes every step, and the waveforms of the step before have
// often been let go of by then; generating into their buffers again spares
// the page faults of fresh memory (four channels of 5,000,000 codes given
// back at once would otherwise go back to the system and be faulted in
// again at the next step).
//
// A buffer comes back when the last owner of what Take handed out lets go of
// it, on whatever thread that is; one still owned is never handed out again.
// The pool keeps at most kMostKept buffers (the oldest go first) and, once
// closed, none.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Varnel {

class CodeBufferPool : public std::enable_shared_from_this<CodeBufferPool> {
public:
    // Two buffers a channel of the simulated oscilloscope.
    static constexpr std::size_t kMostKept = 8;

    [[nodiscard]] static std::shared_ptr<CodeBufferPool> Create();

    // An empty buffer with room for `samples` codes: the smallest kept one
    // with room for them and no more than an eighth more, else a new one.
    [[nodiscard]] std::shared_ptr<std::vector<int16_t>> Take(std::size_t samples);

    // Open keeps what comes back; Close frees what the pool keeps and, until
    // it opens again, what comes back.
    void Open();
    void Close();

    [[nodiscard]] std::size_t KeptCount() const;

private:
    CodeBufferPool() = default;
    void GiveBack(std::vector<int16_t>* codes);

    mutable std::mutex mMutex;
    std::deque<std::unique_ptr<std::vector<int16_t>>> mKept;
    bool mOpen = true;
};

} // namespace Varnel
