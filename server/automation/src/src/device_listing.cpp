#include "device_listing.h"

#include "service_impl.h"

#include "analytics/analytics_properties.h"
#include "automation_server/version.h"

#include <fmt/core.h>

#include <unistd.h>

namespace Varnel::Automation {

namespace {

constexpr const char* kNotConnected = "Device is not connected to the system. Please connect a device and try again.";
constexpr int kProbeTypeDigitalSingleEnded = 1;
// MsoInstrumentType::DigitalProbe.
constexpr int32_t kDigitalProbeInstrument = 1;

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string FormatDeviceId(uint64_t id) { return fmt::format("{:X}", id); }

std::optional<uint64_t> ParseDeviceId(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit = HexDigitValue(c);
        if (digit < 0 || value > (UINT64_MAX >> 4)) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

std::optional<int> ApiDeviceType(DeviceType type)
{
    switch (type) {
    case DeviceType::Kavro: return 1;
    case DeviceType::Kavro4: return 2;
    case DeviceType::Kavro8: return 3;
    case DeviceType::Kavro16: return 4;
    case DeviceType::KavroPro8: return 5;
    case DeviceType::KavroPro16: return 6;
    case DeviceType::Mso: return 7;
    default: return std::nullopt;
    }
}

std::optional<CaptureError> CheckDeviceReady(const DeviceListEntry& device)
{
    if (device.mErrorMessage) {
        return CaptureError{CaptureError::kDeviceError, *device.mErrorMessage};
    }
    if (device.mIsInitializing && device.mInitializingMessage) {
        return CaptureError{CaptureError::kDeviceError,
                            fmt::format("Device is still initializing: {}.", *device.mInitializingMessage)};
    }
    if (device.mIsInitializing) {
        return CaptureError{CaptureError::kDeviceError, "Device is still initializing."};
    }
    return std::nullopt;
}

Result<uint64_t, CaptureError> SelectCaptureDevice(std::span<const DeviceListEntry> devices,
                                                   std::optional<uint64_t> requestedId)
{
    if (requestedId) {
        for (const DeviceListEntry& device : devices) {
            if (device.mDeviceId.mDeviceId == *requestedId) {
                if (std::optional<CaptureError> error = CheckDeviceReady(device)) {
                    return std::move(*error);
                }
                return device.mDeviceId.mDeviceId;
            }
        }
        return CaptureError{CaptureError::kMissingDevice, kNotConnected};
    }
    std::optional<CaptureError> firstError;
    for (const DeviceListEntry& device : devices) {
        if (device.mIsSimulation) {
            continue;
        }
        std::optional<CaptureError> error = CheckDeviceReady(device);
        if (!error) {
            return device.mDeviceId.mDeviceId;
        }
        if (!firstError) {
            firstError = std::move(error);
        }
    }
    if (firstError) {
        return std::move(*firstError);
    }
    return CaptureError{CaptureError::kMissingDevice, kNotConnected};
}

grpc::Status AutomationServer::ServiceImpl::DoGetAppInfo(grpc::ServerContext*, const api::GetAppInfoRequest*,
                                                         api::GetAppInfoReply* reply, CallAnalytics&)
{
    api::AppInfo* info = reply->mutable_app_info();
    info->mutable_api_version()->set_major(api::THIS_API_VERSION_MAJOR);
    info->mutable_api_version()->set_minor(api::THIS_API_VERSION_MINOR);
    info->mutable_api_version()->set_patch(api::THIS_API_VERSION_PATCH);
    info->set_application_version(std::string(GetApplicationVersion()));
    info->set_launch_pid(static_cast<uint64_t>(::getpid()));
    return grpc::Status::OK;
}

grpc::Status AutomationServer::ServiceImpl::DoGetDevices(grpc::ServerContext*, const api::GetDevicesRequest* request,
                                                         api::GetDevicesReply* reply, CallAnalytics& analytics)
{
    mApp.WaitForDevicesReady();
    bool includeSimulation = request->include_simulation_devices();
    Analytics::SetFlagProperty(analytics.properties, "includeSimulationDevices", includeSimulation);
    mApp.Run([&](App::Context& context) {
        for (const DeviceListEntry& entry : context.ListDevices()) {
            if (entry.mIsSimulation && !includeSimulation) {
                continue;
            }
            std::optional<int> type = ApiDeviceType(entry.mDeviceId.mDeviceType);
            if (!type) {
                continue;
            }
            bool isMso = entry.mDeviceId.mDeviceType == DeviceType::Mso;
            if (isMso && entry.mIsInitializing) {
                continue;
            }
            api::Device* device = reply->add_devices();
            device->set_device_id(FormatDeviceId(entry.mDeviceId.mDeviceId));
            device->set_device_type(static_cast<api::DeviceType>(*type));
            device->set_is_simulation(entry.mIsSimulation);
            if (isMso) {
                api::MsoDeviceInfo* info = device->mutable_mso_device_info();
                for (const auto& [port, instrumentType] : entry.mProbePorts) {
                    api::ProbePortInfo* probe = info->add_connected_probe_ports();
                    probe->set_port_index(port >= 1 ? port - 1u : 0u);
                    if (instrumentType == kDigitalProbeInstrument) {
                        probe->set_probe_type(static_cast<api::ProbeType>(kProbeTypeDigitalSingleEnded));
                    }
                }
            }
        }
    });
    Analytics::SetCountProperty(analytics.properties, "deviceCount", static_cast<uint64_t>(reply->devices_size()));
    return grpc::Status::OK;
}

} // namespace Varnel::Automation
