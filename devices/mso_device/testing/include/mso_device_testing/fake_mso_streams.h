#pragma once

// The MSO board's three IN streams as the device reads them, over a
// FakeUsbDevice: the interrupt stream (0x81) carries firmware event records
// and log lines, the bulk stream (0x82) the packets of the packet encoder,
// the async stream (0x84) framed firmware messages. Every transfer sent here
// completes the stream's next read, whenever it is sent. Any thread.

#include "usb_device_testing/fake_usb_device.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Varnel::MsoTesting {

inline constexpr uint8_t kInterruptStreamEndpoint = 0x81;
inline constexpr uint8_t kBulkStreamEndpoint = 0x82;
inline constexpr uint8_t kAsyncStreamEndpoint = 0x84;
inline constexpr uint32_t kAsyncMessageToken = 1234567890;

struct FakeInterruptRecord {
    uint8_t level = 0;
    uint8_t firmwareThread = 1;
    uint16_t event = 0;
    uint32_t parameter = 0;
    std::vector<uint8_t> payload;
};

[[nodiscard]] std::vector<uint8_t> EncodeInterruptRecord(const FakeInterruptRecord& record);
// Event 1 with the sub-event in bits 8-11 and the count in bits 0-7.
[[nodiscard]] FakeInterruptRecord WallPowerEvent(uint8_t subEvent, uint8_t count = 1);
// Event 3 (plugged) or 4 (unplugged) for a firmware port.
[[nodiscard]] FakeInterruptRecord SmartCableEvent(bool plugged, uint8_t port);
// Event 0xFFFF: the parameter is the text length unless given.
[[nodiscard]] FakeInterruptRecord FirmwareLogLine(uint8_t level, std::string_view text,
                                                  std::optional<uint32_t> parameter = std::nullopt);
// Token, type, length (the payload's unless given), payload.
[[nodiscard]] std::vector<uint8_t> EncodeAsyncMessage(uint32_t token, uint8_t type, std::string_view payload,
                                                      std::optional<uint32_t> length = std::nullopt);

class FakeMsoStreams {
public:
    // Makes the device's streams on the three endpoints read what is sent
    // here; call before the streams start. `device` must outlive this.
    explicit FakeMsoStreams(Testing::FakeUsbDevice& device);

    void SendInterrupt(const FakeInterruptRecord& record);
    void SendInterruptBytes(std::vector<uint8_t> transfer);
    void SendBulk(std::vector<uint8_t> transfer);
    void SendAsync(std::vector<uint8_t> transfer);

private:
    Testing::FakeUsbDevice& mDevice;
};

} // namespace Varnel::MsoTesting
