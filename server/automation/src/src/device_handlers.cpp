// GetDevices.

#include "service_impl.h"

#include "device_listing.h"

#include "analytics/analytics_properties.h"

namespace Varnel::Automation {

namespace {

constexpr int kProbeTypeDigitalSingleEnded = 1;

} // namespace

grpc::Status AutomationServer::ServiceImpl::DoGetDevices(grpc::ServerContext*, const api::GetDevicesRequest* request,
                                                         api::GetDevicesReply* reply, CallAnalytics& analytics)
{
    // Blocks until the app reports its devices ready, so the list is read only after that.
    mApp.WaitForDevicesReady();
    ListDevices(*request, *reply, analytics);
    return grpc::Status::OK;
}

void AutomationServer::ServiceImpl::ListDevices(const api::GetDevicesRequest& request, api::GetDevicesReply& reply,
                                                CallAnalytics& analytics)
{
    bool includeSimulation = request.include_simulation_devices();
    Analytics::SetFlagProperty(analytics.properties, "includeSimulationDevices", includeSimulation);
    // Read on the calling thread: the list needs nothing of the App thread.
    for (const DeviceListEntry& entry : mApp.ListDevices()) {
        if (entry.mIsSimulation && !includeSimulation) {
            continue;
        }
        std::optional<int> type = ApiDeviceType(entry.mDeviceId.mDeviceType);
        if (!type) {
            // Models without an API number are left out of the reply without an error.
            continue;
        }
        bool isMso = entry.mDeviceId.mDeviceType == DeviceType::Mso;
        // Applies to MSO devices only; other models are listed even while they initialize.
        if (isMso && entry.mIsInitializing) {
            continue;
        }
        api::Device* device = reply.add_devices();
        device->set_device_id(FormatDeviceId(entry.mDeviceId.mDeviceId));
        device->set_device_type(static_cast<api::DeviceType>(*type));
        device->set_is_simulation(entry.mIsSimulation);
        if (isMso) {
            api::MsoDeviceInfo* info = device->mutable_mso_device_info();
            for (const auto& [port, instrumentType] : entry.mProbePorts) {
                api::ProbePortInfo* probe = info->add_connected_probe_ports();
                // Ports count from 1 in the app and from 0 in the API: port 1 becomes 0 and port 4
                // becomes 3. Port 0 stays 0, since subtracting from it would wrap around to a huge
                // index.
                probe->set_port_index(port >= 1 ? port - 1u : 0u);
                // A port with another instrument is still listed, with its probe type left at the
                // default.
                if (instrumentType == MsoInstrumentType::DigitalProbe) {
                    probe->set_probe_type(static_cast<api::ProbeType>(kProbeTypeDigitalSingleEnded));
                }
            }
        }
    }
    // Counted from the reply, so devices skipped above are not included.
    Analytics::SetCountProperty(analytics.properties, "deviceCount", static_cast<uint64_t>(reply.devices_size()));
}

} // namespace Varnel::Automation
