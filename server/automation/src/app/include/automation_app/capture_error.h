#pragma once

// The error record of capture operations. The automation server turns it into
// a client status: type 0 invalid request, 1 missing device, 2 device error,
// 3 out of memory; any other type is an internal error.

#include <cstdint>
#include <string>

namespace Varnel::Automation {

struct CaptureError {
    static constexpr int32_t kInvalidRequest = 0;
    static constexpr int32_t kMissingDevice = 1;
    static constexpr int32_t kDeviceError = 2;
    static constexpr int32_t kOutOfMemory = 3;

    [[nodiscard]] bool operator==(const CaptureError& other) const = default;

    int32_t mType = kInvalidRequest;
    std::string mMessage;
};

} // namespace Varnel::Automation
