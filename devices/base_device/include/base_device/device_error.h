#pragma once

// The exceptions of device and USB failures. Every class derives directly
// from DeviceError, so a handler for RecoverableException catches only that
// class. None adds data: each fixes its constructor and, for most, its
// message. Thrown by value.

#include "varnel_base/varnel_exception.h"

#include <cstdint>
#include <string>

namespace Varnel {

// Any device failure.
class DeviceError : public VarnelException {
public:
    explicit DeviceError(std::string message);
    ~DeviceError() override;
    DeviceError(const DeviceError&) = default;
    DeviceError& operator=(const DeviceError&) = default;
};

// A failure the caller may retry or survive by reconnecting the device.
class RecoverableException : public DeviceError {
public:
    explicit RecoverableException(std::string message);
    ~RecoverableException() override;
    RecoverableException(const RecoverableException&) = default;
    RecoverableException& operator=(const RecoverableException&) = default;
};

class UsbUnknownError : public DeviceError {
public:
    explicit UsbUnknownError(std::string message);
    ~UsbUnknownError() override;
    UsbUnknownError(const UsbUnknownError&) = default;
    UsbUnknownError& operator=(const UsbUnknownError&) = default;
};

class BitslipError : public DeviceError {
public:
    BitslipError();
    ~BitslipError() override;
    BitslipError(const BitslipError&) = default;
    BitslipError& operator=(const BitslipError&) = default;
};

class DeviceRevisionUnsupportedError : public DeviceError {
public:
    explicit DeviceRevisionUnsupportedError(const std::string& revision);
    ~DeviceRevisionUnsupportedError() override;
    DeviceRevisionUnsupportedError(const DeviceRevisionUnsupportedError&) = default;
    DeviceRevisionUnsupportedError& operator=(const DeviceRevisionUnsupportedError&) = default;
};

class UsbNakError : public DeviceError {
public:
    UsbNakError();
    ~UsbNakError() override;
    UsbNakError(const UsbNakError&) = default;
    UsbNakError& operator=(const UsbNakError&) = default;
};

class UsbPermissionsError : public DeviceError {
public:
    UsbPermissionsError();
    ~UsbPermissionsError() override;
    UsbPermissionsError(const UsbPermissionsError&) = default;
    UsbPermissionsError& operator=(const UsbPermissionsError&) = default;
};

class UsbStallError : public DeviceError {
public:
    UsbStallError();
    ~UsbStallError() override;
    UsbStallError(const UsbStallError&) = default;
    UsbStallError& operator=(const UsbStallError&) = default;
};

class UsbTimeoutError : public DeviceError {
public:
    UsbTimeoutError();
    ~UsbTimeoutError() override;
    UsbTimeoutError(const UsbTimeoutError&) = default;
    UsbTimeoutError& operator=(const UsbTimeoutError&) = default;
};

// A bulk transfer moved fewer (or more) bytes than asked.
class UsbTransferLengthError : public DeviceError {
public:
    UsbTransferLengthError(uint32_t expectedSize, uint32_t actualSize);
    ~UsbTransferLengthError() override;
    UsbTransferLengthError(const UsbTransferLengthError&) = default;
    UsbTransferLengthError& operator=(const UsbTransferLengthError&) = default;
};

} // namespace Varnel
