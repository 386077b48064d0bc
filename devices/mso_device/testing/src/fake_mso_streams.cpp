/*
 * Builds the byte layouts of interrupt records and async messages and feeds transfers to a fake
 * USB device. The encoders are free functions that append each field low byte first and copy the
 * payload behind the fields. FakeMsoStreams passes finished transfers on to one of three
 * endpoints, which its constructor first switches to stream feeding. Bulk and async transfers are
 * taken as ready bytes, so a caller encodes first and sends afterwards.
 */
#include "mso_device_testing/fake_mso_streams.h"

#include <utility>

namespace Varnel::MsoTesting {

namespace {

// The type of the value alone sets how many bytes go out, so changing a field's type changes the
// layout. A uint16_t 0x0102 becomes 02 01.
template <typename T>
void Put(std::vector<uint8_t>& bytes, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
}

} // namespace

std::vector<uint8_t> EncodeInterruptRecord(const FakeInterruptRecord& record)
{
    std::vector<uint8_t> bytes;
    Put(bytes, record.level);
    Put(bytes, record.firmwareThread);
    Put(bytes, record.event);
    Put(bytes, record.parameter);
    bytes.insert(bytes.end(), record.payload.begin(), record.payload.end());
    return bytes;
}

FakeInterruptRecord WallPowerEvent(uint8_t subEvent, uint8_t count)
{
    FakeInterruptRecord record;
    record.event = 1;
    // The sub-event sits in bits 8 to 11 and the count in bits 0 to 7: sub-event 2 with count 3
    // gives 0x203. The mask drops the upper half of subEvent.
    record.parameter = (static_cast<uint32_t>(subEvent & 0xF) << 8) | count;
    return record;
}

FakeInterruptRecord SmartCableEvent(bool plugged, uint8_t port)
{
    FakeInterruptRecord record;
    record.event = plugged ? 3 : 4;
    record.parameter = port;
    return record;
}

FakeInterruptRecord FirmwareLogLine(uint8_t level, std::string_view text, std::optional<uint32_t> parameter)
{
    FakeInterruptRecord record;
    record.level = level;
    record.event = 0xFFFF;
    // Without a given parameter the text's length is sent; a given one goes out as it is, even
    // when it disagrees with the payload.
    record.parameter = parameter.value_or(static_cast<uint32_t>(text.size()));
    record.payload.assign(text.begin(), text.end());
    return record;
}

std::vector<uint8_t> EncodeAsyncMessage(uint32_t token, uint8_t type, std::string_view payload,
                                        std::optional<uint32_t> length)
{
    std::vector<uint8_t> bytes;
    Put(bytes, token);
    Put(bytes, type);
    // The length field follows 4 token bytes and 1 type byte, so the payload starts at byte 9. A
    // given length replaces the real one without changing the payload.
    Put(bytes, length.value_or(static_cast<uint32_t>(payload.size())));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

FakeMsoStreams::FakeMsoStreams(Testing::FakeUsbDevice& device) : mDevice(device)
{
    mDevice.UseStreamFeed(kInterruptStreamEndpoint);
    mDevice.UseStreamFeed(kBulkStreamEndpoint);
    mDevice.UseStreamFeed(kAsyncStreamEndpoint);
}

void FakeMsoStreams::SendInterrupt(const FakeInterruptRecord& record)
{
    SendInterruptBytes(EncodeInterruptRecord(record));
}

void FakeMsoStreams::SendInterruptBytes(std::vector<uint8_t> transfer)
{
    mDevice.FeedStream(kInterruptStreamEndpoint, std::move(transfer));
}

void FakeMsoStreams::SendBulk(std::vector<uint8_t> transfer)
{
    mDevice.FeedStream(kBulkStreamEndpoint, std::move(transfer));
}

void FakeMsoStreams::SendAsync(std::vector<uint8_t> transfer)
{
    mDevice.FeedStream(kAsyncStreamEndpoint, std::move(transfer));
}

} // namespace Varnel::MsoTesting
