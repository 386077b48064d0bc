/*
 * Keeps a ring of reads pending on one USB endpoint and delivers their data in order. A request
 * thread takes chunks from a memory pool and submits them at the ring's tail; the read thread
 * waits for the head, frees its slot and passes the chunk to onData. Both share StreamState, whose
 * mutex guards the ring, and either can end the stream by storing an error. RunReadStream sets
 * this up and, on a stop or error, joins the request thread before it cancels the pending reads
 * and reports through onDone.
 */
#include "read_stream.h"

#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace Varnel {

namespace {

using Clock = std::chrono::steady_clock;
using ReadStreamError = UsbDevice::ReadStreamError;

// Longest sleep before a waiting thread tests its condition again; it bounds the delay when an
// error is stored without the mutex and its notification is missed.
constexpr auto kConditionTimeout = std::chrono::milliseconds(200);
constexpr uint32_t kMaxReadsInFlight = 128;
// The empty-pool record: steady-clock nanoseconds of the last time the request
// thread found the pool without a free chunk, or kNeverEmpty.
constexpr int64_t kNeverEmpty = std::numeric_limits<int64_t>::min();

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The working state of one stream, owned by its read thread and shared with
// the request thread and with the pool's memory-available callback (which
// may run on any thread that drops a chunk, even after the stream ended, so
// it holds only a weak reference).
struct StreamState {
    uint32_t queueCapacity = 0;
    uint32_t transferSize = 0;

    std::mutex mutex;  // guards head, queueSize and the hand-over of buffers' slots
    std::condition_variable requestsQueued;
    std::condition_variable slotFreed;
    // Indexed by slot; an entry keeps its chunk alive while the backend may write to it.
    std::vector<std::shared_ptr<uint8_t[]>> buffers;
    // Oldest queued slot. With capacity 4, head 3 and queueSize 2, slots 3 and 0 are pending and
    // the next read goes to (3 + 2) % 4 = 1.
    uint32_t head = 0;
    uint32_t queueSize = 0;
    uint32_t submitted = 0;

    std::atomic<ReadStreamError> error{ReadStreamError::None};
    std::atomic<int64_t> emptyPoolNs{kNeverEmpty};
    std::shared_ptr<MemoryPool> pool;
};

bool Ended(const ReadStream& stream, const StreamState& state)
{
    return stream.stop.load(std::memory_order_acquire) || state.error.load() != ReadStreamError::None;
}

// Linux lets an unprivileged thread lower its priority only; a refusal
// leaves the thread at normal priority.
void RaiseThreadPriority()
{
    if (!Utilities::SetCurrentThreadNiceness(-10)) {
        VARNEL_LOG_DEBUG(Loggers::usb, "Unable to raise the read thread's priority: {}",
                         Utilities::GetLastErrorMessage());
    }
}

// Submits reads as long as there is both a free slot and a free chunk, and sleeps on slotFreed
// otherwise. Returns once the stream has ended or a read is refused.
void RunRequestThread(ReadStream& stream, StreamState& state, ReadStreamBackend& backend,
                      const UsbEndpoint& endpoint)
{
    Utilities::SetCurrentThreadName(fmt::format("BulkReadStream_Request_Ep{}", endpoint.Address()));
    const auto& options = stream.options;
    bool firstBatch = true;
    while (true) {
        std::unique_lock lock(state.mutex);
        auto waitStart = Clock::now();
        uint64_t starvedWaits = 0;
        const auto ready = [&] {
            return (state.pool->IsMemoryAvailable() && state.queueSize < state.queueCapacity) ||
                   Ended(stream, state);
        };
        while (!state.slotFreed.wait_for(lock, kConditionTimeout, ready)) {
            const bool memoryAvailable = state.pool->IsMemoryAvailable();
            if (!memoryAvailable) {
                // Refreshed at each expiry while the pool is empty; CollectReads uses it to
                // classify a timeout.
                state.emptyPoolNs.store(NowNs());
            }
            // During starvation this warns at the first expiry and again after 50 more, about 10
            // seconds at 200 ms each. A queue that is merely full, with memory free and no starved
            // wait counted, logs nothing.
            if (starvedWaits % 50 == 0 && (starvedWaits != 0 || !memoryAvailable)) {
                VARNEL_LOG_WARN(Loggers::usb,
                                "BulkReadThread: Waiting for memory to be available and for the queue to "
                                "have availability. queue_size={}, queue_capacity={}, memory_available={}",
                                state.queueSize, state.queueCapacity, memoryAvailable);
            }
            // An expiry with a full queue adds nothing here. waitStart moves forward with each
            // addition, so no interval is counted twice.
            if (!memoryAvailable && state.queueSize < state.queueCapacity) {
                ++starvedWaits;
                const auto now = Clock::now();
                stream.waitSeconds.fetch_add(std::chrono::duration<double>(now - waitStart).count());
                waitStart = now;
            }
        }
        if (Ended(stream, state)) {
            return;
        }

        // Chunks a slot still held are dropped after unlocking: a release may
        // call the pool's callback, which takes this mutex.
        std::vector<std::shared_ptr<uint8_t[]>> previous;
        do {
            VARNEL_ASSERT(state.queueSize < state.queueCapacity);
            const uint32_t slot = (state.head + state.queueSize) % state.queueCapacity;
            auto chunk = state.pool->Allocate();
            VARNEL_ASSERT(chunk != nullptr);
            uint8_t* target = chunk.get();
            // Stored before Submit so that the ring owns the chunk for as long as the read can
            // write to it.
            previous.push_back(std::exchange(state.buffers[slot], std::move(chunk)));
            if (auto refused = backend.Submit(slot, target, options.transferSize)) {
                VARNEL_LOG_ERROR(Loggers::usb, "failure queueing reads. {} transfers queued, of size {}",
                                 state.submitted, options.transferSize);
                SetErrorIfNotSet(state.error, ReadStreamError::Unknown);
                // Unlocked by hand because previous is destroyed before lock, and a chunk dropped
                // with the mutex held could deadlock in the pool's callback.
                lock.unlock();
                state.requestsQueued.notify_one();
                return;
            }
            ++state.queueSize;
            ++state.submitted;
        } while (state.pool->IsMemoryAvailable() && state.queueSize < state.queueCapacity);
        lock.unlock();
        state.requestsQueued.notify_one();
        previous.clear();

        // onSpooled runs once, without the mutex, and only after the first batch is submitted, so
        // reads are already queued when it is called.
        if (firstBatch) {
            firstBatch = false;
            bool spooled = true;
            if (options.onSpooled) {
                try {
                    spooled = options.onSpooled();
                } catch (const std::exception& exception) {
                    VARNEL_LOG_ERROR(Loggers::usb, "Read stream onSpooled failed: {}", exception.what());
                    spooled = false;
                }
            }
            if (!spooled) {
                SetErrorIfNotSet(state.error, ReadStreamError::OnSpooledError);
                state.requestsQueued.notify_one();
                return;
            }
        }
    }
}

std::string_view WaitStatusName(ReadStreamBackend::WaitStatus status)
{
    switch (status) {
    case ReadStreamBackend::WaitStatus::Completed:
        return "completed";
    case ReadStreamBackend::WaitStatus::TimedOut:
        return "timeout";
    case ReadStreamBackend::WaitStatus::WaitFailed:
        return "failed";
    case ReadStreamBackend::WaitStatus::TransferFailed:
        return "transfer failed";
    }
    return "unknown";
}

// Collects the reads in slot order until the stream is stopped or fails.
void CollectReads(ReadStream& stream, StreamState& state, ReadStreamBackend& backend,
                  const UsbEndpoint& endpoint)
{
    const auto& options = stream.options;
    const auto timeout = std::chrono::milliseconds(options.timeoutMs);
    uint64_t expiries = 0;
    while (true) {
        uint32_t slot = 0;
        {
            std::unique_lock lock(state.mutex);
            const auto ready = [&] { return state.queueSize != 0 || Ended(stream, state); };
            while (!state.requestsQueued.wait_for(lock, kConditionTimeout, ready)) {
                // Warns at the first expiry and then at every fifth, roughly once a second; the
                // count carries over between reads.
                if (expiries++ % 5 == 0) {
                    VARNEL_LOG_WARN(Loggers::usb, "BulkReadThread: Waiting for read requests to be queued");
                }
            }
            // After an end the queue may be empty and this slot meaningless, which is why Ended is
            // tested before it is used.
            slot = state.head;
        }
        if (Ended(stream, state)) {
            return;
        }

        // Waits without the state mutex, so the request thread can go on filling slots. Stop sets
        // its flag before it interrupts the backend, so an interrupted wait that comes back as a
        // timeout finds Ended true.
        auto result = backend.Wait(slot, timeout);
        while (result.status == ReadStreamBackend::WaitStatus::TimedOut) {
            // A stop that comes while the head read is pending ends the
            // stream cleanly, whether or not timeouts are retried; an error
            // the request thread stored meanwhile (a refused read, onSpooled
            // false) ends it too, instead of waiting for a stop.
            if (Ended(stream, state)) {
                return;
            }
            if (!options.retryOnTimeout) {
                break;
            }
            result = backend.Wait(slot, timeout);
        }

        switch (result.status) {
        case ReadStreamBackend::WaitStatus::Completed:
            break;
        case ReadStreamBackend::WaitStatus::TimedOut: {
            const int64_t emptyAt = state.emptyPoolNs.load();
            // With a window of 1,000,000,000 ns, a pool seen empty 300 ms ago gives
            // ReadTimeoutWithEmptyPool and one seen empty 2 s ago gives ReadTimeout. kNeverEmpty
            // is ruled out first because subtracting the smallest int64_t would overflow.
            const bool recentlyEmpty =
                emptyAt != kNeverEmpty && static_cast<uint64_t>(NowNs() - emptyAt) <= options.emptyPoolWindowNs;
            SetErrorIfNotSet(state.error,
                             recentlyEmpty ? ReadStreamError::ReadTimeoutWithEmptyPool : ReadStreamError::ReadTimeout);
            VARNEL_LOG_ERROR(Loggers::usb, "Got error while waiting for overlapped event: result={}, last_error={}",
                             WaitStatusName(result.status), result.error);
            return;
        }
        case ReadStreamBackend::WaitStatus::WaitFailed:
            SetErrorIfNotSet(state.error, ReadStreamError::Unknown);
            VARNEL_LOG_ERROR(Loggers::usb, "Got error while waiting for overlapped event: result={}, last_error={}",
                             WaitStatusName(result.status), result.error);
            return;
        case ReadStreamBackend::WaitStatus::TransferFailed:
            VARNEL_LOG_ERROR(Loggers::usb, "Got error while waiting for overlapped event: ep=0x{:x}, result={}, last_error={}",
                             endpoint.Address(), 0, result.error);
            SetErrorIfNotSet(state.error, ReadStreamError::Unknown);
            return;
        }

        stream.transfersCompleted.fetch_add(1);
        stream.bytesReceived.fetch_add(result.bytes);
        std::shared_ptr<uint8_t[]> chunk;
        {
            std::lock_guard lock(state.mutex);
            // The chunk leaves the ring before the slot is freed, so the request thread can refill
            // the slot while onData still uses the data.
            chunk = std::move(state.buffers[slot]);
            state.head = (state.head + 1) % state.queueCapacity;
            --state.queueSize;
        }
        state.slotFreed.notify_one();

        if (options.onData) {
            try {
                options.onData(Buffer{std::move(chunk), result.bytes});
            } catch (const std::exception& exception) {
                VARNEL_LOG_ERROR(Loggers::usb, "Read stream onData failed: {}", exception.what());
                SetErrorIfNotSet(state.error, ReadStreamError::Unknown);
                return;
            }
        }
    }
}

void ResetPipe(ReadStreamBackend& backend, UsbHostVendor hostVendor, bool afterError)
{
    const auto level = afterError ? LogLevels::Info : LogLevels::Debug;
    if (SkipsPipeReset(hostVendor)) {
        VARNEL_LOG(Loggers::usb, level, "Etron or VIA host detected, skipping pipe reset");
        return;
    }
    VARNEL_LOG(Loggers::usb, level, "Neither ETRON or VIA in use, resetting pipe.");
    if (const auto failure = backend.Reset()) {
        VARNEL_LOG(Loggers::usb, afterError ? LogLevels::Error : LogLevels::Warn, "WinUsb_ResetPipe failed.");
    } else {
        VARNEL_LOG(Loggers::usb, level, "WinUsb_ResetPipe worked.");
    }
}

void AbortPipe(ReadStreamBackend& backend)
{
    if (const auto failure = backend.AbortAll()) {
        VARNEL_LOG_WARN(Loggers::usb, "WinUsb_AbortPipe failed: {}", *failure);
    }
}

} // namespace

ReadStream::~ReadStream() = default;

void ReadStream::Stop()
{
    // Set before waking, so that woken threads find Ended true.
    stop.store(true);
    std::lock_guard lock(wakeMutex);
    // Empty before the stream is set up and after it is done; the flag alone then suffices.
    // Holding wakeMutex during the call keeps RunReadStream from destroying what wake refers to.
    if (wake) {
        wake();
    }
}

uint64_t NextReadStreamId()
{
    static std::atomic<uint64_t> counter{1000};
    return ++counter;
}

// Expects a non-zero transferSize and a maxQueuedBytes of at least one transfer; a smaller budget
// fails the capacity assertion below.
void RunReadStream(ReadStream& stream, UsbEndpoint endpoint, std::unique_ptr<ReadStreamBackend> backend,
                   UsbHostVendor hostVendor, std::string hostName)
{
    Utilities::SetCurrentThreadName(fmt::format("BulkReadStream_Read_Ep{:x}", endpoint.Address()));
    RaiseThreadPriority();
    const auto& options = stream.options;

    AbortPipe(*backend);
    ResetPipe(*backend, hostVendor, false);
    VARNEL_LOG_INFO(Loggers::usb, "Starting bulk read thread, transfer_size={}, timeout={}", options.transferSize,
                    options.timeoutMs);

    const uint64_t maxChunks = options.maxQueuedBytes / options.transferSize;
    auto state = std::make_shared<StreamState>();
    state->transferSize = options.transferSize;
    // A 64 MiB budget with 1 MiB transfers gives 64 chunks. If the backend allows 16 reads, the
    // ring has 16 slots while the pool's limit stays at 64, leaving 48 chunks for data the
    // consumer still holds.
    state->queueCapacity = static_cast<uint32_t>(
        std::min<uint64_t>({maxChunks, kMaxReadsInFlight, backend->MaxReadsInFlight(options.transferSize)}));
    VARNEL_ASSERT(state->queueCapacity > 0, "queue_capacity > 0");
    state->buffers.resize(state->queueCapacity);
    backend->Prepare(state->queueCapacity);

    MemoryPool::Configuration pool;
    pool.mChunkSizeBytes = options.transferSize;
    pool.mMaxChunks = static_cast<int64_t>(maxChunks);
    pool.mMaxCachedChunks = options.memoryPoolBytes / options.transferSize;
    // The state owns the pool, so a strong reference here would form a cycle and keep both alive.
    pool.mOnMemoryAvailable = [weak = std::weak_ptr<StreamState>(state)] {
        if (const auto shared = weak.lock()) {
            { std::lock_guard lock(shared->mutex); }
            // Passing through the mutex first means that the request thread is not between testing
            // its condition and sleeping, where the notification would be lost.
            shared->slotFreed.notify_one();
        }
    };
    state->pool = MemoryPool::Create(std::move(pool));

    {
        std::lock_guard lock(stream.wakeMutex);
        // Holds references to this function's state and backend, so it must be cleared before they
        // go. Interrupt is needed as well because the read thread may be blocked in the backend
        // rather than on a condition variable.
        stream.wake = [&state = *state, &backend = *backend] {
            { std::lock_guard lock(state.mutex); }
            state.requestsQueued.notify_all();
            state.slotFreed.notify_all();
            backend.Interrupt();
        };
    }

    std::thread requestThread;
    try {
        requestThread = std::thread([&stream, &state = *state, &backend = *backend, endpoint] {
            RunRequestThread(stream, state, backend, endpoint);
        });
    } catch (const std::system_error& exception) {
        VARNEL_LOG_ERROR(Loggers::usb, "Unable to start the read stream's request thread: {}", exception.what());
        // Without a request thread nothing is collected, but the teardown still runs and onDone
        // receives the error.
        SetErrorIfNotSet(state->error, ReadStreamError::Unknown);
    }

    if (requestThread.joinable()) {
        CollectReads(stream, *state, *backend, endpoint);
    }

    { std::lock_guard lock(state->mutex); }
    // CollectReads returns only once the stream has ended, so a request thread asleep on slotFreed
    // wakes, sees that and exits.
    state->slotFreed.notify_one();
    if (requestThread.joinable()) {
        // Has to finish before the abort below, or it could submit a read that nothing cancels.
        requestThread.join();
    }
    // Outstanding reads are cancelled, and have finished, before their
    // buffers go back to the pool below.
    AbortPipe(*backend);

    const ReadStreamError error = state->error.load();
    if (error != ReadStreamError::None) {
        std::string vendorName;
        try {
            vendorName = UsbHostInfo::VendorName(hostVendor);
        } catch (const std::exception&) {
            vendorName = "Unknown/Other";
        }
        VARNEL_LOG_ERROR(Loggers::usb, "Capture failure: {}",
                         fmt::format(" Transfers({}) TransferSize({}) HostVendor({}) HostName({}) {}",
                                     stream.transfersCompleted.load(), options.transferSize, vendorName, hostName,
                                     Utilities::GetMemoryStatusText()));
        ResetPipe(*backend, hostVendor, true);
    }

    {
        std::lock_guard lock(stream.wakeMutex);
        // Taking wakeMutex waits for a Stop that is still inside wake; later ones find it empty.
        stream.wake = nullptr;
    }
    try {
        // Receives None after a clean stop. Exceptions are caught because one leaving a thread's
        // function would end the process.
        options.onDone(error);
    } catch (const std::exception& exception) {
        VARNEL_LOG_ERROR(Loggers::usb, "Read stream onDone failed: {}", exception.what());
    }
    VARNEL_LOG_INFO(Loggers::usb, "Done with usb stream");
}

} // namespace Varnel
