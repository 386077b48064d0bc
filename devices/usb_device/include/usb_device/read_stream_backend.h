#pragma once

// The asynchronous transfer engine beneath a bulk read stream: a ring of slots,
// each holding at most one outstanding read into a caller-provided buffer.
// The libusb device supplies one over libusb's asynchronous transfers; tests
// and benchmarks supply fakes.
//
// Threads: Submit is called by the stream's request thread, Wait and
// AbortAll by its read thread, Reset by the read thread while no read is
// outstanding, Interrupt by any thread. A slot is submitted again only after its read was waited for
// (completed) or aborted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Varnel {

class ReadStreamBackend {
public:
    virtual ~ReadStreamBackend();

    enum class WaitStatus {
        Completed,       // the read finished; `bytes` holds its length
        TimedOut,        // still outstanding after the timeout
        WaitFailed,      // waiting itself failed
        TransferFailed,  // the read finished with an error
    };

    struct WaitResult {
        WaitStatus status = WaitStatus::TimedOut;
        uint32_t bytes = 0;
        std::string error;  // the system's text for WaitFailed and TransferFailed
    };

    // Called once by the read thread before any other call, with the ring size.
    virtual void Prepare(uint32_t slotCount) = 0;

    // The most reads this backend can keep in flight for `transferSize`
    // (the read stream takes the smaller of this and its own limit).
    [[nodiscard]] virtual uint32_t MaxReadsInFlight(uint32_t transferSize) const = 0;

    // Starts a read of `length` bytes into `buffer` for `slot`. Returns the
    // error text when the read was refused; the slot is then not outstanding.
    [[nodiscard]] virtual std::optional<std::string> Submit(uint32_t slot, uint8_t* buffer,
                                                            uint32_t length) = 0;

    // Waits up to `timeout` for the read of `slot`.
    [[nodiscard]] virtual WaitResult Wait(uint32_t slot, std::chrono::milliseconds timeout) = 0;

    // Cancels every outstanding read and returns only once each one has
    // finished, so its buffer may be reused or freed. Returns the error text
    // when cancelling failed (the reads are still waited for).
    [[nodiscard]] virtual std::optional<std::string> AbortAll() = 0;

    // Clears a halt on the endpoint. Returns the error text on failure.
    [[nodiscard]] virtual std::optional<std::string> Reset() = 0;

    // Makes a Wait in progress, and every later one, return TimedOut at once:
    // the stream is stopping. Called from the thread that stops the stream.
    virtual void Interrupt() = 0;
};

} // namespace Varnel
