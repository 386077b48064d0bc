// kavro_mso_test_server: the automation server for end-to-end tests of MSO
// captures. Same command line and listening line as kavro_automation_server;
// before listening it adds a simulated MSO "F424C" with a digital probe on
// instrument port 1 and the default signal on every scope channel. Built for
// tests only, never installed.

#include "server_main.h"

#include "automation_app/app.h"
#include "automation_server/automation_server.h"
#include "devices_manager/devices_manager.h"
#include "mso_device/mso_device.h"
#include "mso_device/mso_oscilloscope_instrument.h"
#include "varnel_base/device_type.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

constexpr uint64_t kMsoNumber = 1000012;  // "F424C"
constexpr uint8_t kProbePort = 1;
constexpr int kScopeChannels = 4;

void AddSimulatedMso(Varnel::Automation::AutomationServer& server)
{
    using namespace Varnel;
    Automation::App& app = server.GetApp();
    (void)app.GetDevicesManager()->AddFakeDevice(UsbDeviceId{kMsoNumber}, DeviceType::Mso);
    app.WaitForMsoInitialization(kMsoNumber);
    std::shared_ptr<MsoDevice> mso;
    for (const auto& [instance, device] : app.GetDevicesManager()->GetDevices()) {
        if (device->GetDeviceId().mDeviceId == kMsoNumber) {
            mso = std::dynamic_pointer_cast<MsoDevice>(device);
        }
    }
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

} // namespace

int main(int argc, char** argv) { return Varnel::Automation::RunAutomationServer(argc, argv, AddSimulatedMso); }
