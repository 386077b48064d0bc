#include "usb_device/usb_device.h"

#include "read_stream.h"
#include "usb_device/read_stream_backend.h"
#include "usb_device/scrambler.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <openssl/rand.h>

#include <array>
#include <system_error>

namespace Varnel {

ReadStreamBackend::~ReadStreamBackend() = default;

UsbDevice::UsbDevice(DeviceType deviceType)
    : mDeviceType(deviceType), mScrambleKey(Scrambler::StartValue()), mScrambleState(Scrambler::StartValue())
{
}

UsbDevice::~UsbDevice()
{
    // Derived classes stop the streams before they free what the streams
    // use; this catches a derived class that did not, since destroying a
    // joinable thread ends the process.
    StopAllReadStreams();
}

UsbConnectionSpeed UsbDevice::GetUsbConnectionSpeed() const
{
    const auto text = Utilities::GetEnvironmentVariable("VARNEL_USB_OVERRIDE_SPEED");
    if (!text) {
        return mUsbConnectionSpeed;
    }
    VARNEL_LOG_INFO(Loggers::usb, "Overriding USB speed to {}", *text);
    return UsbConnectionSpeed_impl::FromString(*text);
}

UsbConnectionSpeed UsbDevice::SpeedFromEndpoints(const std::vector<UsbEndpoint>& endpoints)
{
    UsbConnectionSpeed speed = UsbConnectionSpeed::USB_FULL_SPEED;
    for (const auto& endpoint : endpoints) {
        if (endpoint.Type() == UsbEndpoint::kInterrupt) {
            continue;
        }
        if (endpoint.MaxPacketSize() > 512) {
            return UsbConnectionSpeed::USB_SUPER_SPEED;
        }
        if (endpoint.MaxPacketSize() > 64) {
            speed = UsbConnectionSpeed::USB_HIGH_SPEED;
        }
    }
    return speed;
}

void UsbDevice::StopBulkReadStream(unsigned long long id, bool block_until_stopped)
{
    const auto found = mReadStreams.find(id);
    if (found == mReadStreams.end()) {
        return;
    }
    VARNEL_LOG_INFO(Loggers::usb, "Stopping bulk read stream {}, block_until_stopped={}", id,
                    block_until_stopped);
    found->second->Stop();
    if (!block_until_stopped) {
        return;
    }
    found->second->thread.join();
    mReadStreams.erase(found);
}

void UsbDevice::StopAllReadStreams()
{
    for (auto& [id, stream] : mReadStreams) {
        stream->Stop();
    }
    for (auto& [id, stream] : mReadStreams) {
        if (stream->thread.joinable()) {
            stream->thread.join();
        }
    }
    mReadStreams.clear();
}

std::optional<ReadStreamStatistics> UsbDevice::GetReadStreamStatistics(unsigned long long id) const
{
    const auto found = mReadStreams.find(id);
    if (found == mReadStreams.end()) {
        return std::nullopt;
    }
    const ReadStream& stream = *found->second;
    return ReadStreamStatistics{stream.waitSeconds.load(), stream.transfersCompleted.load(),
                                stream.bytesReceived.load()};
}

unsigned char UsbDevice::GetDeviceCrc(unsigned short address, unsigned short length)
{
    if (mDeviceType == DeviceType::Kavro || mDeviceType == DeviceType::Kavro16) {
        VARNEL_FAIL("Device doesn't support GetMemoryChecksum command");
    }
    std::optional<UsbEndpoint> command;
    std::optional<UsbEndpoint> response;
    for (const auto& endpoint : mEndpoints) {
        if (endpoint.Address() == 0x01) {
            command = endpoint;
        } else if (endpoint.Address() == 0x81) {
            response = endpoint;
        }
    }
    if (!command || !response) {
        throw RecoverableException("Valid command and or read endpoint(s) not found!");
    }
    std::array<unsigned char, 5> packet = {
        0x85,
        static_cast<unsigned char>(address & 0xFF),
        static_cast<unsigned char>(address >> 8),
        static_cast<unsigned char>(length & 0xFF),
        static_cast<unsigned char>(length >> 8),
    };
    Write(*command, packet.data(), static_cast<unsigned int>(packet.size()), false, nullptr);
    unsigned char crc = 0;
    Read(*response, &crc, 1, nullptr);
    return crc;
}

std::vector<uint8_t> UsbDevice::BuildCommandPacket(const uint8_t* data, uint32_t length, bool downloadFirmware)
{
    return Scrambler::BuildCommandPacket(mDeviceType, data, length, mScrambleState, downloadFirmware);
}

void UsbDevice::UnscrambleResponse(uint8_t* data, uint32_t length)
{
    Scrambler::UnscrambleResponse(mDeviceType, data, length, mScrambleState);
}

std::vector<uint8_t> UsbDevice::BuildSeedPacket()
{
    std::array<uint8_t, 4> seed{};
    bool seeded = false;
    for (int attempt = 0; attempt < 6 && !seeded; ++attempt) {
        seeded = RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1;
    }
    if (!seeded) {
        throw RecoverableException("Random not seeded");
    }
    std::vector<uint8_t> packet = Scrambler::BuildSeedPacket(seed, mScrambleKey);
    mScrambleState = Scrambler::SeedValue(seed);
    mScrambleByte = 0;
    return packet;
}

void UsbDevice::CheckStreamTransferSize(uint32_t transferSize, uint32_t limit)
{
    if (transferSize > limit) {
        throw UsbUnknownError(
            fmt::format("Transfer size exceeds host's limit. limit: {} xfer size: {}", limit, transferSize));
    }
    if (transferSize == 0) {
        throw UsbUnknownError("Transfer size must be greater than 0");
    }
}

unsigned long long UsbDevice::StartReadStreamOn(const UsbEndpoint& endpoint, ReadStreamOptions options,
                                                std::unique_ptr<ReadStreamBackend> backend,
                                                UsbHostVendor hostVendor, std::string hostName)
{
    VARNEL_ASSERT(options.onDone != nullptr, "A read stream needs its onDone callback");
    VARNEL_ASSERT(backend != nullptr);
    const uint64_t id = NextReadStreamId();
    auto stream = std::make_unique<ReadStream>(id, std::move(options));
    ReadStream* record = stream.get();
    record->thread = std::thread([record, endpoint, backend = std::move(backend), hostVendor,
                                  hostName = std::move(hostName)]() mutable {
        RunReadStream(*record, endpoint, std::move(backend), hostVendor, std::move(hostName));
    });
    mReadStreams[id] = std::move(stream);
    return id;
}

void SetErrorIfNotSet(std::atomic<UsbDevice::ReadStreamError>& error, UsbDevice::ReadStreamError value)
{
    UsbDevice::ReadStreamError expected = UsbDevice::ReadStreamError::None;
    if (error.compare_exchange_strong(expected, value)) {
        VARNEL_LOG_ERROR(Loggers::usb, "ReadStream Error: {}", value);
    }
}

} // namespace Varnel
