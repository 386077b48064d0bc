// Throughput of a bulk read stream over the fake asynchronous backend: every
// read completes at once with 256 KiB that nobody writes or copies, so the
// figure is the cost of the stream itself (two threads, pool, hand-over).

#include "usb_device_testing/fake_usb_device.h"
#include "process_usage.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using Varnel::Bench::ProcessCpuSeconds;
using Varnel::Buffer;
using Varnel::DeviceType;
using Varnel::UsbDevice;
using Varnel::UsbEndpoint;
using Varnel::Testing::FakeRead;
using Varnel::Testing::FakeUsbDevice;

void BM_ReadStream(benchmark::State& state)
{
    const auto transferSize = static_cast<uint32_t>(state.range(0));
    // One iteration moves 2 GiB at 256 KiB per transfer and 128 MiB at 16 KiB.
    const uint64_t transfersPerRun = 8192;
    FakeUsbDevice device(DeviceType::KavroPro16, {{0x82, 1024, UsbEndpoint::kBulk}});
    device.Init();
    device.SetStreamSource([](uint64_t, std::span<uint8_t> buffer) {
        return FakeRead::Complete(static_cast<uint32_t>(buffer.size()));
    });
    UsbEndpoint endpoint(0x82, 1024, UsbEndpoint::kBulk);

    uint64_t bytes = 0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        std::atomic<uint64_t> received{0};
        UsbDevice::ReadStreamOptions options;
        options.transferSize = transferSize;
        options.onData = [&](Buffer buffer) {
            benchmark::DoNotOptimize(buffer.data.get());
            // Exactly one callback sees the count reach 8192. The empty lock section after the
            // increment closes the gap between the waiter's check and its sleep: without it the
            // notify could fall in between and be lost.
            if (received.fetch_add(1) + 1 == transfersPerRun) {
                { std::lock_guard lock(mutex); }
                done.notify_one();
            }
        };
        options.onDone = [](UsbDevice::ReadStreamError) {};
        const auto id = device.StartReadStream(endpoint, options);
        {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return received.load() >= transfersPerRun; });
        }
        // The data callback refers to this iteration's mutex, condition variable and counter, so
        // the stream has to end before they go out of scope.
        device.StopBulkReadStream(id, true);
        // Read after the stop, so transfers past the 8192nd count too. Each counts in full because
        // the source completes every read with its whole buffer.
        bytes += received.load() * transferSize;
    }
    const double cpuSeconds = ProcessCpuSeconds() - cpuStart;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_GB"] = cpuSeconds / (static_cast<double>(bytes) / 1e9);
}

// Measured in real time, since this thread mostly sleeps while other threads do the work.
BENCHMARK(BM_ReadStream)->Arg(256 * 1024)->Arg(16 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
