#include "base_device/device_error.h"

#include <fmt/core.h>

#include <utility>

namespace Varnel {

DeviceError::DeviceError(std::string message)
    : VarnelException(std::move(message))
{
}
DeviceError::~DeviceError() = default;

RecoverableException::RecoverableException(std::string message)
    : DeviceError(std::move(message))
{
}
RecoverableException::~RecoverableException() = default;

UsbUnknownError::UsbUnknownError(std::string message)
    : DeviceError(std::move(message))
{
}
UsbUnknownError::~UsbUnknownError() = default;

BitslipError::BitslipError()
    : DeviceError("Bitslip lock failed.")
{
}
BitslipError::~BitslipError() = default;

DeviceRevisionUnsupportedError::DeviceRevisionUnsupportedError(const std::string& revision)
    : DeviceError(fmt::format("Device hardware revision not supported: {}", revision))
{
}
DeviceRevisionUnsupportedError::~DeviceRevisionUnsupportedError() = default;

UsbNakError::UsbNakError()
    : DeviceError("USB Nak")
{
}
UsbNakError::~UsbNakError() = default;

UsbPermissionsError::UsbPermissionsError()
    : DeviceError("USB Permissions")
{
}
UsbPermissionsError::~UsbPermissionsError() = default;

UsbStallError::UsbStallError()
    : DeviceError("USB Stall")
{
}
UsbStallError::~UsbStallError() = default;

UsbTimeoutError::UsbTimeoutError()
    : DeviceError("USB Timeout")
{
}
UsbTimeoutError::~UsbTimeoutError() = default;

UsbTransferLengthError::UsbTransferLengthError(uint32_t expectedSize, uint32_t actualSize)
    : DeviceError(fmt::format(
          "USB Transfer Error, expected transfer size={}, actual transfer size={}", expectedSize,
          actualSize))
{
}
UsbTransferLengthError::~UsbTransferLengthError() = default;

} // namespace Varnel
