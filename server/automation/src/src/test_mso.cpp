/*
 * Adds a simulated MSO to a server's App and prepares it for captures: create the device, wait for
 * initialization, find it by number, then attach the probe and set the scope signals. Either check
 * that fails throws and leaves the device added.
 */
#include "test_mso.h"

#include "automation_app/app.h"
#include "automation_server/automation_server.h"
#include "devices_manager/devices_manager.h"
#include "mso_device/device/mso_device.h"
#include "mso_device/instruments/mso_oscilloscope_instrument.h"
#include "varnel_base/device_type.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace Varnel::Automation {

namespace {

constexpr uint8_t kProbePort = 1;
constexpr int kScopeChannels = 4;

} // namespace

void AddTestMso(AutomationServer& server)
{
    App& app = server.GetApp();
    (void)app.GetDevicesManager()->AddFakeDevice(UsbDeviceId{kTestMsoNumber}, DeviceType::Mso);
    app.WaitForMsoInitialization(kTestMsoNumber);
    std::shared_ptr<MsoDevice> mso;
    for (const auto& [instance, device] : app.GetDevicesManager()->GetDevices()) {
        // If the number belongs to another kind of device, the cast yields null, and the check
        // below reports it like a missing one.
        if (device->GetDeviceId().mDeviceId == kTestMsoNumber) {
            mso = std::dynamic_pointer_cast<MsoDevice>(device);
        }
    }
    // The wait returns no verdict that is used here, so the state is tested explicitly.
    if (!mso || !std::holds_alternative<DSReady>(mso->GetDeviceState())) {
        throw std::runtime_error("The simulated MSO did not become ready.");
    }
    (void)mso->AddFakeInstrument(kProbePort, MsoInstrumentType::DigitalProbe);
    auto scope = std::dynamic_pointer_cast<MsoOscilloscopeInstrument>(mso->GetInstrument(0));
    if (!scope) {
        throw std::runtime_error("The simulated MSO has no oscilloscope.");
    }
    for (int channel = 0; channel < kScopeChannels; ++channel) {
        scope->SetChannelSimulatorConfiguration(channel, {std::filesystem::path("default.csv")});
    }
}

} // namespace Varnel::Automation
