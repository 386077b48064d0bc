#include "usb_device/usb_device.h"

#include "base_device/device_error.h"
#include "test_support/wait.h"
#include "usb_device_testing/fake_usb_device.h"
#include "usb_device_testing/log_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::FakeRead;
using Testing::FakeUsbDevice;
using Testing::LogLines;
using Testing::WaitUntil;
using ReadStreamError = UsbDevice::ReadStreamError;

const UsbEndpoint kStream{0x82, 1024, UsbEndpoint::kBulk};

// Collects a stream's buffers and its one onDone report.
class StreamSink {
public:
    UsbDevice::ReadStreamOptions Options(uint32_t transferSize)
    {
        UsbDevice::ReadStreamOptions options;
        options.transferSize = transferSize;
        options.timeoutMs = 100;
        options.onData = [this](Buffer buffer) {
            std::lock_guard lock(mMutex);
            mBuffers.push_back(std::move(buffer));
        };
        options.onDone = [this](ReadStreamError error) {
            std::lock_guard lock(mMutex);
            ++mDoneCalls;
            if (mDoneCalls == 1) {
                mDone.set_value(error);
            }
        };
        return options;
    }

    // The error onDone reported; fails the test at the deadline.
    ReadStreamError WaitDone()
    {
        auto future = mDone.get_future();
        EXPECT_EQ(future.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
        return future.get();
    }

    std::size_t Count() const
    {
        std::lock_guard lock(mMutex);
        return mBuffers.size();
    }
    std::vector<Buffer> Take()
    {
        std::lock_guard lock(mMutex);
        return std::move(mBuffers);
    }
    int DoneCalls() const
    {
        std::lock_guard lock(mMutex);
        return mDoneCalls;
    }

private:
    mutable std::mutex mMutex;  // guards every member below
    std::vector<Buffer> mBuffers;
    int mDoneCalls = 0;
    std::promise<ReadStreamError> mDone;
};

// Completes the first `count` reads, each filled with its index; later ones stay pending.
Testing::FakeStreamSource Numbered(uint64_t count, std::vector<const uint8_t*>* targets = nullptr)
{
    return [count, targets](uint64_t index, std::span<uint8_t> buffer) {
        if (index >= count) {
            return FakeRead::Pending();
        }
        std::memset(buffer.data(), static_cast<int>(index & 0xFF), buffer.size());
        if (targets != nullptr) {
            targets->push_back(buffer.data());
        }
        return FakeRead::Complete(static_cast<uint32_t>(buffer.size() - index % 3));
    };
}

class ReadStreamTest : public ::testing::Test {
protected:
    ReadStreamTest() { mDevice.Init(); }
    FakeUsbDevice mDevice{DeviceType::KavroPro16, {{0x01, 1024, 0}, {0x81, 1024, 0}, kStream}};
    UsbEndpoint mEndpoint = kStream;
    StreamSink mSink;
};

// Buffers reach onData in submission order, in the very memory the reads
// wrote into, with each transfer's own length.
TEST_F(ReadStreamTest, DeliversTransfersInOrderWithoutCopies)
{
    std::vector<const uint8_t*> targets;
    mDevice.SetStreamSource(Numbered(300, &targets));
    const auto id = mDevice.StartReadStream(mEndpoint, mSink.Options(4096));
    ASSERT_TRUE(WaitUntil([&] { return mSink.Count() >= 300; }));
    mDevice.StopBulkReadStream(id, true);
    EXPECT_EQ(mSink.WaitDone(), ReadStreamError::None);
    EXPECT_EQ(mSink.DoneCalls(), 1);

    const auto buffers = mSink.Take();
    ASSERT_EQ(buffers.size(), 300U);
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(buffers[i].size, 4096 - i % 3);
        EXPECT_EQ(buffers[i].data[0], i & 0xFF);
        bytes += buffers[i].size;
    }
    // Held buffers are never handed to another read, so pointers identify reads.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i].data.get(), targets[i]);
    }
    EXPECT_EQ(mDevice.GetReadStreamStatistics(id), std::nullopt);
}

TEST_F(ReadStreamTest, StatisticsCountCollectedTransfers)
{
    mDevice.SetStreamSource(Numbered(10));
    const auto id = mDevice.StartReadStream(mEndpoint, mSink.Options(1000));
    ASSERT_TRUE(WaitUntil([&] { return mSink.Count() == 10; }));
    const auto statistics = mDevice.GetReadStreamStatistics(id);
    ASSERT_TRUE(statistics.has_value());
    EXPECT_EQ(statistics->transfersCompleted, 10U);
    EXPECT_EQ(statistics->bytesReceived, 1000U * 10 - (0 + 1 + 2) * 3);
    // A non-blocking stop keeps the record until a blocking one joins it.
    mDevice.StopBulkReadStream(id, false);
    EXPECT_EQ(mSink.WaitDone(), ReadStreamError::None);
    EXPECT_TRUE(mDevice.GetReadStreamStatistics(id).has_value());
    mDevice.StopBulkReadStream(id, true);
    EXPECT_EQ(mDevice.GetReadStreamStatistics(id), std::nullopt);
    mDevice.StopBulkReadStream(id, true);
}

// A consumer that keeps every buffer holds the stream to maxQueuedBytes /
// transferSize buffers; the request thread waits, counting the time, and goes
// on once buffers come back.
TEST_F(ReadStreamTest, HeldBuffersBoundTheStream)
{
    mDevice.SetStreamSource(Numbered(1000));
    auto options = mSink.Options(4096);
    options.maxQueuedBytes = 65536;
    const auto id = mDevice.StartReadStream(mEndpoint, std::move(options));
    ASSERT_TRUE(WaitUntil([&] { return mDevice.GetReadStreamStatistics(id)->waitSeconds > 0.0; }));
    EXPECT_EQ(mSink.Count(), 16U);
    EXPECT_EQ(mDevice.StreamCounters().submitted, 16U);

    auto held = mSink.Take();
    held.clear();
    ASSERT_TRUE(WaitUntil([&] { return mSink.Count() == 16; }));
    EXPECT_EQ(mDevice.StreamCounters().submitted, 32U);
    mDevice.StopBulkReadStream(id, true);
    EXPECT_EQ(mSink.WaitDone(), ReadStreamError::None);
}

// The first batch fills every slot: the slot count is the smallest of 128,
// maxQueuedBytes / transferSize and the host's cap on bytes in flight.
TEST_F(ReadStreamTest, ReadsInFlightAreBounded)
{
    struct Case {
        const char* name;
        uint32_t transferSize;
        uint64_t maxQueuedBytes;
        uint64_t inFlightLimit;
        uint64_t slots;
    };
    const Case cases[] = {
        {"128 at most", 262144, 1073741824, 0, 128},
        {"queued bytes", 4096, 65536, 0, 16},
        {"host cap", 262144, 1073741824, 16 * 1024 * 1024, 64},
        {"host cap below one transfer", 4 * 1024 * 1024, 1073741824, 1024 * 1024, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeUsbDevice device(DeviceType::KavroPro8, {kStream});
        device.Init();
        device.SetStreamInFlightLimit(testCase.inFlightLimit);
        std::promise<uint64_t> firstBatch;
        StreamSink sink;
        auto options = sink.Options(testCase.transferSize);
        options.maxQueuedBytes = testCase.maxQueuedBytes;
        options.onSpooled = [&] {
            firstBatch.set_value(device.StreamCounters().submitted);
            return true;
        };
        device.StartReadStream(mEndpoint, std::move(options));
        auto submitted = firstBatch.get_future();
        ASSERT_EQ(submitted.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
        EXPECT_EQ(submitted.get(), testCase.slots);
        device.StopAllReadStreams();
    }
}

TEST_F(ReadStreamTest, TimeoutsWithoutRetryEndTheStream)
{
    auto options = mSink.Options(4096);
    options.retryOnTimeout = false;
    mDevice.StartReadStream(mEndpoint, std::move(options));
    EXPECT_EQ(mSink.WaitDone(), ReadStreamError::ReadTimeout);
    EXPECT_EQ(mSink.DoneCalls(), 1);
}

// The head read is pending while every other buffer is held: the pool was
// found empty shortly before the timeout.
TEST_F(ReadStreamTest, TimeoutAfterAnEmptyPoolSaysSo)
{
    mDevice.SetStreamSource(Numbered(2));
    auto options = mSink.Options(4096);
    options.maxQueuedBytes = 3 * 4096;
    options.retryOnTimeout = false;
    options.timeoutMs = 2000;
    mDevice.StartReadStream(mEndpoint, std::move(options));
    EXPECT_EQ(mSink.WaitDone(), ReadStreamError::ReadTimeoutWithEmptyPool);
}

// A stop that comes while the head read is pending ends the stream without an
// error, whether or not timeouts are retried.
TEST_F(ReadStreamTest, StopWhileReadsArePendingEndsCleanly)
{
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry);
        StreamSink sink;
        auto options = sink.Options(4096);
        options.retryOnTimeout = retry;
        options.timeoutMs = 300;
        const auto id = mDevice.StartReadStream(mEndpoint, std::move(options));
        ASSERT_TRUE(WaitUntil([&] { return mDevice.StreamCounters().submitted > 0; }));
        mDevice.StopBulkReadStream(id, true);
        EXPECT_EQ(sink.WaitDone(), ReadStreamError::None);
        EXPECT_EQ(sink.DoneCalls(), 1);
    }
}

TEST_F(ReadStreamTest, RefusedSubmissionEndsTheStream)
{
    LogLines log;
    mDevice.SetStreamSource([](uint64_t index, std::span<uint8_t>) {
        return index < 5 ? FakeRead::Pending() : FakeRead{FakeRead::Kind::Refused, 0};
    });
    auto options = mSink.Options(262144);
    options.maxQueuedBytes = 8 * 262144;
    const auto id = mDevice.StartReadStream(mEndpoint, std::move(options));
    EXPECT_EQ(mSink.WaitDone(), ReadStreamError::Unknown);
    EXPECT_TRUE(log.WaitFor("failure queueing reads. 5 transfers queued, of size 262144"));
    EXPECT_TRUE(log.WaitFor("Capture failure:  Transfers(0) TransferSize(262144)"));
    mDevice.StopBulkReadStream(id, true);
    EXPECT_EQ(mSink.DoneCalls(), 1);
}

TEST_F(ReadStreamTest, FailuresReportTheFirstErrorOnce)
{
    struct Case {
        const char* name;
        FakeRead::Kind kind;
        ReadStreamError error;
    };
    for (const Case& testCase : {Case{"transfer", FakeRead::Kind::TransferFailed, ReadStreamError::Unknown},
                                 Case{"wait", FakeRead::Kind::WaitFailed, ReadStreamError::Unknown}}) {
        SCOPED_TRACE(testCase.name);
        StreamSink sink;
        mDevice.SetStreamSource([&](uint64_t index, std::span<uint8_t> buffer) {
            return index < 3 ? FakeRead::Complete(static_cast<uint32_t>(buffer.size())) : FakeRead{testCase.kind, 0};
        });
        mDevice.StartReadStream(mEndpoint, sink.Options(512));
        EXPECT_EQ(sink.WaitDone(), testCase.error);
        EXPECT_EQ(sink.Count(), 3U);
        mDevice.StopAllReadStreams();
        EXPECT_EQ(sink.DoneCalls(), 1);
    }
}

TEST_F(ReadStreamTest, SpoolingRefusalEndsTheStream)
{
    int spooled = 0;
    auto options = mSink.Options(4096);
    options.onSpooled = [&] {
        ++spooled;
        return false;
    };
    const auto id = mDevice.StartReadStream(mEndpoint, std::move(options));
    EXPECT_EQ(mSink.WaitDone(), ReadStreamError::OnSpooledError);
    mDevice.StopBulkReadStream(id, true);
    EXPECT_EQ(spooled, 1);
}

// The pipe is reset when a stream starts and after an error, except on Etron
// and VIA host controllers.
TEST_F(ReadStreamTest, PipeResetsDependOnTheHostController)
{
    struct Case {
        UsbHostVendor vendor;
        uint64_t resets;
    };
    for (const Case testCase : {Case{UsbHostVendor::IntelOther, 2}, Case{UsbHostVendor::Etron, 0},
                                Case{UsbHostVendor::Via, 0}}) {
        SCOPED_TRACE(static_cast<int>(testCase.vendor));
        FakeUsbDevice device(DeviceType::KavroPro8, {kStream});
        device.Init();
        device.SetHostController(testCase.vendor, "controller");
        StreamSink sink;
        auto options = sink.Options(4096);
        options.retryOnTimeout = false;
        options.timeoutMs = 10;
        device.StartReadStream(mEndpoint, std::move(options));
        EXPECT_EQ(sink.WaitDone(), ReadStreamError::ReadTimeout);
        device.StopAllReadStreams();
        EXPECT_EQ(device.StreamCounters().resets, testCase.resets);
        EXPECT_EQ(device.StreamCounters().aborts, 2U);
    }
}

TEST_F(ReadStreamTest, TransferSizesOutOfRangeAreRefused)
{
    try {
        mDevice.StartReadStream(mEndpoint, mSink.Options(FakeUsbDevice::kDefaultMaxTransferSize + 1));
        FAIL() << "no exception";
    } catch (const UsbUnknownError& error) {
        EXPECT_EQ(error.message(), "Transfer size exceeds host's limit. limit: 4194304 xfer size: 4194305");
    }
    EXPECT_THROW(mDevice.StartReadStream(mEndpoint, mSink.Options(0)), UsbUnknownError);
}

TEST_F(ReadStreamTest, StreamIdsAreNeverReused)
{
    const auto first = mDevice.StartReadStream(mEndpoint, mSink.Options(4096));
    mDevice.StopBulkReadStream(first, true);
    StreamSink other;
    const auto second = mDevice.StartReadStream(mEndpoint, other.Options(4096));
    EXPECT_GE(first, 1001U);
    EXPECT_EQ(second, first + 1);
    mDevice.StopAllReadStreams();
}

} // namespace
} // namespace Varnel
