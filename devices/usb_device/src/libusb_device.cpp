#include "usb_device/libusb_device.h"

#include "libusb_context.h"
#include "libusb_read_backend.h"

#include "base_device/device_error.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>

namespace Varnel {

namespace {

// Transfers on Linux go through usbfs, whose memory in flight is capped by
// usbcore's usbfs_memory_mb (16 MiB by default; 0 lifts the cap).
uint64_t UsbfsMemoryLimitBytes()
{
    std::ifstream file("/sys/module/usbcore/parameters/usbfs_memory_mb");
    uint64_t megabytes = 16;
    if (file) {
        file >> megabytes;
        if (!file) {
            megabytes = 16;
        }
    }
    return megabytes * 1024 * 1024;
}

constexpr uint32_t kLargestTransfer = 4 * 1024 * 1024;

bool IsKnownModel(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro:
    case DeviceType::Kavro16:
    case DeviceType::Kavro4:
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16:
    case DeviceType::Mso:
        return true;
    default:
        return false;
    }
}

std::string ContextText(const char* context) { return context == nullptr ? std::string() : std::string(context); }

unsigned int TimeoutMs(uint64_t timeout)
{
    return static_cast<unsigned int>(timeout & 0xFFFFFFFFU);
}

std::filesystem::path PciIdsFile()
{
    for (const char* candidate : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        if (std::filesystem::exists(candidate)) {
            return candidate;
        }
    }
    return {};
}

} // namespace

struct LibUsbDevice::Handle {
    std::shared_ptr<LibUsbContext> context;
    libusb_device_handle* device = nullptr;
    bool claimed = false;

    ~Handle()
    {
        if (device != nullptr) {
            if (claimed) {
                libusb_release_interface(device, 0);
            }
            libusb_close(device);
        }
    }
};

LibUsbDevice::LibUsbDevice(std::string devicePath, DeviceType deviceType)
    : UsbDevice(deviceType), mDevicePath(std::move(devicePath))
{
}

LibUsbDevice::~LibUsbDevice()
{
    // The streams' threads use the handle.
    StopAllReadStreams();
}

std::optional<std::string> LibUsbDevice::LocationFromPath(const std::string& devicePath)
{
    constexpr std::string_view kPrefix = "usb-";
    if (devicePath.rfind(kPrefix, 0) != 0) {
        return std::nullopt;
    }
    const auto busEnd = devicePath.find('-', kPrefix.size());
    if (busEnd == std::string::npos || busEnd == kPrefix.size()) {
        return std::nullopt;
    }
    const auto portsEnd = devicePath.find('-', busEnd + 1);
    const std::string bus = devicePath.substr(kPrefix.size(), busEnd - kPrefix.size());
    const std::string ports = devicePath.substr(busEnd + 1, portsEnd == std::string::npos ? std::string::npos
                                                                                          : portsEnd - busEnd - 1);
    const auto digits = [](const std::string& text, bool dots) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [dots](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || (dots && c == '.');
        });
    };
    if (!digits(bus, false) || !digits(ports, true) || ports.front() == '.' || ports.back() == '.' ||
        ports.find("..") != std::string::npos) {
        return std::nullopt;
    }
    return bus + "-" + ports;
}

LibUsbDevice::Handle& LibUsbDevice::OpenHandle()
{
    VARNEL_ASSERT(mHandle != nullptr && mHandle->device != nullptr, "interface handle is required");
    return *mHandle;
}

void LibUsbDevice::Init()
{
    auto handle = std::make_unique<Handle>();
    handle->context = LibUsbContext::Acquire();

    const auto location = LocationFromPath(mDevicePath);
    libusb_device** list = nullptr;
    const ssize_t count = location ? libusb_get_device_list(handle->context->Get(), &list) : 0;
    int openResult = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < count; ++i) {
        std::array<uint8_t, 8> ports{};
        const int depth = libusb_get_port_numbers(list[i], ports.data(), static_cast<int>(ports.size()));
        std::string candidate = fmt::format("{}-", libusb_get_bus_number(list[i]));
        for (int p = 0; p < depth; ++p) {
            candidate += fmt::format("{}{}", p == 0 ? "" : ".", ports[p]);
        }
        if (depth > 0 && candidate == *location) {
            openResult = libusb_open(list[i], &handle->device);
            break;
        }
    }
    if (list != nullptr) {
        libusb_free_device_list(list, 1);
    }
    if (openResult != LIBUSB_SUCCESS) {
        handle->device = nullptr;
        VARNEL_LOG_ERROR(Loggers::usb, "CreateFile failed with error: {}", LibUsbErrorText(openResult));
        throw UsbPermissionsError();
    }
    mHandle = std::move(handle);

    if (GetHostControllerName(mHostControllerVendor, mHostControllerName)) {
        VARNEL_LOG_INFO(Loggers::usb, "Usb Host type in use: {}. Full name: {}",
                        UsbHostInfo::VendorName(mHostControllerVendor), mHostControllerName);
    } else {
        mHostControllerName = "Unknown";
        VARNEL_LOG_INFO(Loggers::usb, "Unable to identify USB host controller in use.");
    }

    libusb_set_auto_detach_kernel_driver(mHandle->device, 1);
    if (const int result = libusb_claim_interface(mHandle->device, 0); result != LIBUSB_SUCCESS) {
        VARNEL_LOG_ERROR(Loggers::usb, "WinUsb_Initialize failed: {}", LibUsbErrorText(result));
        throw UsbUnknownError("WinUsb_Initialize failed");
    }
    mHandle->claimed = true;

    libusb_config_descriptor* config = nullptr;
    const int configResult = libusb_get_active_config_descriptor(libusb_get_device(mHandle->device), &config);
    if (configResult != LIBUSB_SUCCESS || config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
        VARNEL_LOG_ERROR(Loggers::usb, "WinUsb_QueryInterfaceSettings failed: {}", LibUsbErrorText(configResult));
        if (config != nullptr) {
            libusb_free_config_descriptor(config);
        }
        throw UsbUnknownError("WinUsb_QueryInterfaceSettings failed");
    }
    const libusb_interface_descriptor& settings = config->interface[0].altsetting[0];
    for (uint8_t i = 0; i < settings.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = settings.endpoint[i];
        const auto kind = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        if (kind == LIBUSB_TRANSFER_TYPE_BULK) {
            mEndpoints.emplace_back(endpoint.bEndpointAddress, endpoint.wMaxPacketSize, UsbEndpoint::kBulk);
        } else if (kind == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            mEndpoints.emplace_back(endpoint.bEndpointAddress, endpoint.wMaxPacketSize, UsbEndpoint::kInterrupt);
        }
    }
    libusb_free_config_descriptor(config);

    // usbfs has no per-pipe policies (short packets and raw I/O are what it
    // does anyway); only the host's transfer limit applies.
    if (IsKnownModel(mDeviceType)) {
        const uint64_t limit = UsbfsMemoryLimitBytes();
        const uint32_t largest =
            limit == 0 ? kLargestTransfer : static_cast<uint32_t>(std::min<uint64_t>(limit, kLargestTransfer));
        for (const auto& endpoint : mEndpoints) {
            VARNEL_LOG_DEBUG(Loggers::usb, "MAXIMUM_TRANSFER_SIZE for EP {} is {}", endpoint.Address(), largest);
            mMaxTransferSize = largest;
        }
    }

    mUsbConnectionSpeed = SpeedFromEndpoints(mEndpoints);
    VARNEL_LOG_INFO(Loggers::usb, "USB Speed: {}", mUsbConnectionSpeed);
}

int LibUsbDevice::PipeTransfer(const UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                               int* transferred, uint64_t timeoutMs)
{
    *transferred = 0;
    Handle& handle = OpenHandle();
    if (endpoint.Type() == UsbEndpoint::kInterrupt) {
        return libusb_interrupt_transfer(handle.device, endpoint.Address(), data, static_cast<int>(length),
                                         transferred, TimeoutMs(timeoutMs));
    }
    return libusb_bulk_transfer(handle.device, endpoint.Address(), data, static_cast<int>(length), transferred,
                                TimeoutMs(timeoutMs));
}

void LibUsbDevice::ReseedDevice(UsbEndpoint& endpoint)
{
    VARNEL_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    std::vector<uint8_t> packet = BuildSeedPacket();
    int written = 0;
    const int result =
        PipeTransfer(endpoint, packet.data(), static_cast<unsigned int>(packet.size()), &written, 1000);
    if (result != LIBUSB_SUCCESS) {
        throw RecoverableException("WinUsb_WritePipe failed; " + LibUsbErrorText(result));
    }
    if (static_cast<std::size_t>(written) != packet.size()) {
        throw RecoverableException(fmt::format("WinUsb_WritePipe failed; {}, {}", packet.size(), written));
    }
}

void LibUsbDevice::Write(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, bool downloadFirmware,
                         const char* context)
{
    VARNEL_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    std::vector<uint8_t> packet = BuildCommandPacket(data, length, downloadFirmware);
    int written = 0;
    const int result =
        PipeTransfer(endpoint, packet.data(), static_cast<unsigned int>(packet.size()), &written, 1000);
    if (result != LIBUSB_SUCCESS) {
        throw RecoverableException(
            fmt::format("WinUsb_WritePipe failed; {}, {}", ContextText(context), LibUsbErrorText(result)));
    }
    if (static_cast<std::size_t>(written) != packet.size()) {
        throw RecoverableException(
            fmt::format("WinUsb_WritePipe failed; {}, {}, {}", ContextText(context), length, written));
    }
}

void LibUsbDevice::Read(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, const char* context)
{
    VARNEL_ASSERT(endpoint.In(), "Attempt to read from an OUT endpoint.");
    int read = 0;
    const int result = PipeTransfer(endpoint, data, length, &read, 200);
    if (result != LIBUSB_SUCCESS) {
        throw RecoverableException(
            fmt::format("WinUsb_ReadPipe failed; {}, {}", ContextText(context), LibUsbErrorText(result)));
    }
    if (static_cast<unsigned int>(read) != length) {
        throw RecoverableException(
            fmt::format("WinUsb_ReadPipe failed; {}, {}, {}", ContextText(context), length, read));
    }
    UnscrambleResponse(data, length);
}

unsigned int LibUsbDevice::SendControlTransfer(const UsbControlSetupPacket& setup, unsigned char* data,
                                               unsigned int length, uint64_t timeout)
{
    Handle& handle = OpenHandle();
    mControlTimeoutMs = TimeoutMs(timeout);
    const int result = libusb_control_transfer(handle.device, setup.RequestTypeByte(), setup.request, setup.value,
                                               setup.index, data, static_cast<uint16_t>(length),
                                               static_cast<unsigned int>(mControlTimeoutMs));
    if (result < 0) {
        const std::string text = "WinUsb_ControlTransfer failed; " + LibUsbErrorText(result);
        VARNEL_LOG_WARN(nullptr, "{}", text);
        throw UsbUnknownError(text);
    }
    VARNEL_ASSERT(static_cast<unsigned int>(result) <= length, "bytes_transferred <= data_length");
    return static_cast<unsigned int>(result);
}

unsigned int LibUsbDevice::BulkRead(UsbEndpoint& endpoint, unsigned char* data, unsigned int length,
                                    uint64_t timeout)
{
    VARNEL_ASSERT(endpoint.In(), "Attempt to read from an OUT endpoint.");
    int read = 0;
    const int result = PipeTransfer(endpoint, data, length, &read, timeout);
    if (result != LIBUSB_SUCCESS) {
        throw UsbUnknownError(fmt::format("WinUsb_ReadPipe failed; data_length={}, bytes_transferred={}, error: {}",
                                          length, read, LibUsbErrorText(result)));
    }
    return static_cast<unsigned int>(read);
}

void LibUsbDevice::BulkWrite(UsbEndpoint& endpoint, unsigned char* data, unsigned int length, uint64_t timeout)
{
    VARNEL_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    int written = 0;
    const int result = PipeTransfer(endpoint, data, length, &written, timeout);
    if (result != LIBUSB_SUCCESS) {
        throw UsbUnknownError("WinUsb_WritePipe failed; " + LibUsbErrorText(result));
    }
    if (static_cast<unsigned int>(written) != length) {
        throw UsbTransferLengthError(length, static_cast<uint32_t>(written));
    }
}

void LibUsbDevice::ResetEndpoint(UsbEndpoint& endpoint)
{
    Handle& handle = OpenHandle();
    if (const int result = libusb_clear_halt(handle.device, endpoint.Address()); result != LIBUSB_SUCCESS) {
        throw UsbUnknownError(fmt::format("WinUsb_ResetPipe Failed: {}", LibUsbErrorText(result)));
    }
}

unsigned long long LibUsbDevice::StartReadStream(UsbEndpoint& endpoint, ReadStreamOptions options)
{
    CheckStreamTransferSize(options.transferSize, mMaxTransferSize);
    Handle& handle = OpenHandle();
    auto backend =
        std::make_unique<LibUsbReadBackend>(handle.context, handle.device, endpoint, UsbfsMemoryLimitBytes());
    return StartReadStreamOn(endpoint, std::move(options), std::move(backend), mHostControllerVendor,
                             mHostControllerName);
}

void LibUsbDevice::VendorControlWrite(const std::vector<unsigned char>& data, unsigned char request,
                                      unsigned char value, unsigned char index)
{
    Handle& handle = OpenHandle();
    std::vector<unsigned char> bytes = data;
    const int result =
        libusb_control_transfer(handle.device, 0x40, request, value, index, bytes.data(),
                                static_cast<uint16_t>(bytes.size()), static_cast<unsigned int>(mControlTimeoutMs));
    if (result < 0) {
        throw RecoverableException("WinUsb_ControlTransfer failed; " + LibUsbErrorText(result));
    }
    if (static_cast<std::size_t>(result) != data.size()) {
        throw RecoverableException(fmt::format("WinUsb_ControlTransfer failed; {}, {}", data.size(), result));
    }
}

std::vector<unsigned char> LibUsbDevice::VendorControlRead(unsigned short length, unsigned char request,
                                                           unsigned char value, unsigned char index)
{
    Handle& handle = OpenHandle();
    std::vector<unsigned char> bytes(length, 0);
    const int result = libusb_control_transfer(handle.device, 0xC0, request, value, index, bytes.data(), length,
                                               static_cast<unsigned int>(mControlTimeoutMs));
    if (result < 0) {
        throw RecoverableException("WinUsb_ControlTransfer failed; " + LibUsbErrorText(result));
    }
    if (result != length) {
        throw RecoverableException(fmt::format("WinUsb_ControlTransfer failed; {}, {}", length, result));
    }
    return bytes;
}

bool LibUsbDevice::TestConnection(std::string* error)
{
    if (mHandle == nullptr || mHandle->device == nullptr) {
        if (error != nullptr) {
            *error = "device not open";
        }
        return false;
    }
    std::array<unsigned char, 18> descriptor{};
    const int result = libusb_get_descriptor(mHandle->device, LIBUSB_DT_DEVICE, 0, descriptor.data(),
                                             static_cast<int>(descriptor.size()));
    if (result < 0) {
        if (error != nullptr) {
            *error = LibUsbErrorText(result);
        }
        return false;
    }
    if (result == 0) {
        if (error != nullptr) {
            *error = "bytes transfered was zero.";
        }
        return false;
    }
    return true;
}

bool LibUsbDevice::GetHostControllerName(UsbHostVendor& vendor, std::string& name)
{
    const auto location = LocationFromPath(mDevicePath);
    if (!location) {
        VARNEL_LOG_INFO(nullptr, "failed to parse device path");
        return false;
    }
    return FindHostControllerInSysfs(std::filesystem::path("/sys/bus/usb/devices") / *location, PciIdsFile(), vendor,
                                     name);
}

} // namespace Varnel
