#pragma once

// One bulk read stream: the record UsbDevice keeps in its stream map, and the
// read thread's body. The read thread owns the stream's working state (rings,
// pool, request thread) and shares it with its request thread.

#include "usb_device/read_stream_backend.h"
#include "usb_device/usb_device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Varnel {

struct ReadStream {
    ReadStream(uint64_t streamId, UsbDevice::ReadStreamOptions streamOptions)
        : id(streamId), options(std::move(streamOptions)) {}

    ~ReadStream();

    uint64_t id;
    std::thread thread;  // the read thread
    UsbDevice::ReadStreamOptions options;
    // Set (sequentially consistent) to end the stream; read with acquire.
    std::atomic<bool> stop{false};
    std::atomic<double> waitSeconds{0.0};
    std::atomic<uint64_t> transfersCompleted{0};
    std::atomic<uint64_t> bytesReceived{0};

    // Sets the stop flag and wakes the stream's threads and its pending wait.
    void Stop();

    std::mutex wakeMutex;  // guards wake
    // Set by the read thread while it runs.
    std::function<void()> wake;
};

// The body of a stream's read thread. Returns once onDone has been called.
void RunReadStream(ReadStream& stream, UsbEndpoint endpoint, std::unique_ptr<ReadStreamBackend> backend,
                   UsbHostVendor hostVendor, std::string hostName);

// The next stream id of the process: 1001 first, never reused.
[[nodiscard]] uint64_t NextReadStreamId();

} // namespace Varnel
