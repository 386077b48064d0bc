#include "base_device/device_state.h"

#include <fmt/format.h>

namespace Varnel {

std::string ToString(const DSInitializing& state)
{
    return fmt::format("DSInitializing(msg={}, progress={}%)", state.mMessage.value_or(""),
                       state.mProgress * 100.0);
}

std::string ToString(const DSReady& /*state*/) { return "DSReady()"; }

std::string ToString(const DSError& state) { return fmt::format("DSError({})", state.mErrorMessage); }

std::string ToString(const DeviceState& state)
{
    return std::visit([](const auto& alternative) { return ToString(alternative); }, state);
}

template <>
void Serialize<DSInitializing>(DSInitializing& target, SerializeData& data)
{
    SerializeVariantId(DSInitializing::kVariantId, data);
    SerializeField(target.mProgress, "/progress", data);
    SerializeField(target.mMessage, "/message", data);
}

template <>
void Serialize<DSReady>(DSReady& /*target*/, SerializeData& data)
{
    SerializeVariantId(DSReady::kVariantId, data);
}

template <>
void Serialize<DSError>(DSError& target, SerializeData& data)
{
    SerializeVariantId(DSError::kVariantId, data);
    SerializeField(target.mErrorMessage, "/errorMessage", data);
}

} // namespace Varnel
