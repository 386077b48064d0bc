/*
 * Supplies a device driver factory that can create simulated devices and nothing else. It reports
 * no USB devices, and the methods that would create, connect or load firmware into one throw, so a
 * caller that gets that far sees an error instead of a null device. Operations on an existing
 * device do nothing or answer that there is no result.
 */
#include "stand_in_driver_factory.h"

#include "base_device/generic_device.h"

#include <stdexcept>

namespace Varnel::Automation {

namespace {

// Holds little beyond its id. Initialize moves it straight to the ready state, so anything waiting
// for readiness has to call Initialize first.
class ListedSimulatedDevice : public GenericDevice {
public:
    explicit ListedSimulatedDevice(DeviceId id) : mId(id) {}

    void Initialize() override { SetDeviceState(DSReady{}); }
    void ResetToDefault() override {}
    bool IsSimulation() const override { return true; }
    DeviceId GetDeviceId() const override { return mId; }

private:
    DeviceId mId;
};

class StandInDriverFactory : public DeviceDriverFactory {
public:
    std::vector<UsbDeviceIdentity> GetUsbDeviceIdentities() const override { return {}; }
    std::shared_ptr<UsbDevice> CreateUsbDevice(const std::string&, DeviceType) override { throw Unsupported(); }
    bool IsFirmwareDownloaded(const std::shared_ptr<UsbDevice>&) override { throw Unsupported(); }
    void DownloadFirmware(DependencyInjector, const std::shared_ptr<UsbDevice>&) override { throw Unsupported(); }
    std::shared_ptr<GenericDevice> CreateKavroDevice(DependencyInjector, const std::shared_ptr<UsbDevice>&, DeviceType,
                                                     bool) override
    {
        throw Unsupported();
    }
    DeviceConnectionResult HandleMsoConnection(DependencyInjector, const std::shared_ptr<UsbDevice>&) override
    {
        throw Unsupported();
    }
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector, DeviceId deviceId,
                                                         const SimulationConfig&) override
    {
        // The simulation configuration is ignored; the id is the only input that shapes the
        // device.
        return std::make_shared<ListedSimulatedDevice>(deviceId);
    }
    // These receive a device that already exists, possibly a simulated one, so they answer false
    // or nullopt rather than throw.
    bool StopLogicAnalyzer(GenericDevice&) override { return false; }
    void SetOverrideUsb2PowerLimit(GenericDevice&, bool) override {}
    void ShowConnectedLed(GenericDevice&) override {}
    std::optional<bool> HasLimitedBandwidth(GenericDevice&) override { return std::nullopt; }
    std::optional<std::string> GetBoardRevision(GenericDevice&) override { return std::nullopt; }
    bool StartMsoFirmwareUpdate(GenericDevice&) override { return false; }

private:
    // Returns the exception instead of throwing it, so that each caller has a visible throw and
    // needs no return value.
    static std::runtime_error Unsupported()
    {
        return std::runtime_error("USB devices are not supported by this build of the automation server.");
    }
};

} // namespace

std::shared_ptr<DeviceDriverFactory> MakeStandInDriverFactory() { return std::make_shared<StandInDriverFactory>(); }

} // namespace Varnel::Automation
