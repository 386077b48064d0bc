/*
 * Creates the device object for a Kavro model or an MSO, real or simulated, and gives callers who
 * hold just a GenericDevice a way to reach model-specific functions. The creation methods switch
 * on the device type; the others find the concrete class with dynamic_cast and answer false,
 * nullopt or nothing when the device is of another kind. No state is kept between calls.
 */
#include "kavro_interface/kavro_driver_factory.h"

#include "kavro_interface/kavro16_device.h"
#include "kavro_interface/kavro_device.h"
#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/kavro_professional_device.h"
#include "kavro_interface/kavro_student_device.h"

#include "base_device/device_error.h"
#include "mso_device/device/mso_device.h"
#include "firmware/firmware_download.h"
#include "usb_device/libusb_device.h"

#include <stdexcept>

namespace Varnel {

std::vector<UsbDeviceIdentity> KavroDriverFactory::GetUsbDeviceIdentities() const
{
    return {};
}

std::shared_ptr<UsbDevice> KavroDriverFactory::CreateUsbDevice(const std::string& path, DeviceType type)
{
    return std::make_shared<LibUsbDevice>(path, type);
}

bool KavroDriverFactory::IsFirmwareDownloaded(const std::shared_ptr<UsbDevice>& usbDevice)
{
    // The Varnel:: qualifier picks the free function; without it the name would resolve to this
    // member. DownloadFirmware() below needs it for the same reason.
    return Varnel::IsFirmwareDownloaded(*usbDevice, &LogicAnalyzerDevice::IsDeviceResponsive);
}

void KavroDriverFactory::DownloadFirmware(DependencyInjector injector, const std::shared_ptr<UsbDevice>& usbDevice)
{
    Varnel::DownloadFirmware(injector, *usbDevice);
}

std::shared_ptr<GenericDevice> KavroDriverFactory::CreateKavroDevice(DependencyInjector injector,
                                                                     const std::shared_ptr<UsbDevice>& usbDevice,
                                                                     DeviceType type, bool overrideUsb2PowerLimit)
{
    switch (type) {
    case DeviceType::Kavro: return std::make_shared<KavroDevice>(usbDevice);
    case DeviceType::Kavro16: return std::make_shared<Kavro16Device>(usbDevice);
    case DeviceType::Kavro4: return std::make_shared<KavroStudentDevice>(usbDevice);
    case DeviceType::Kavro8: return std::make_shared<KavroGraduateDevice>(std::move(injector), usbDevice);
    case DeviceType::KavroPro8: return std::make_shared<KavroProfessional8Device>(std::move(injector), usbDevice);
    case DeviceType::KavroPro16:
        return std::make_shared<KavroProfessional16Device>(std::move(injector), usbDevice, overrideUsb2PowerLimit);
    // DeviceType::Mso also ends here, since a connected MSO is set up through
    // HandleMsoConnection() instead.
    default: throw std::invalid_argument("invalid device type");
    }
}

DeviceConnectionResult KavroDriverFactory::HandleMsoConnection(DependencyInjector injector,
                                                               const std::shared_ptr<UsbDevice>& usbDevice)
{
    return HandleUsbDeviceConnectionForMsoDevice(std::move(injector), usbDevice);
}

std::shared_ptr<GenericDevice> KavroDriverFactory::CreateSimulatedDevice(DependencyInjector injector,
                                                                         DeviceId deviceId,
                                                                         const SimulationConfig& config)
{
    const uint64_t serial = deviceId.mDeviceId;
    // The type comes from the config, not from deviceId, whose serial is all the analyzers
    // receive. The MSO takes the full id and its own config alternative; std::get throws if the
    // variant holds another one. A simulated Pro 16 starts without the power limit override.
    switch (SimulationDeviceConfig::GetDeviceType(config)) {
    case DeviceType::Kavro: return std::make_shared<KavroDevice>(serial);
    case DeviceType::Kavro16: return std::make_shared<Kavro16Device>(serial);
    case DeviceType::Kavro4: return std::make_shared<KavroStudentDevice>(serial);
    case DeviceType::Kavro8: return std::make_shared<KavroGraduateDevice>(std::move(injector), serial);
    case DeviceType::KavroPro8: return std::make_shared<KavroProfessional8Device>(std::move(injector), serial);
    case DeviceType::KavroPro16: return std::make_shared<KavroProfessional16Device>(std::move(injector), serial);
    case DeviceType::Mso:
        return std::make_shared<MsoDevice>(std::move(injector), deviceId, std::get<SimulationDeviceConfig::Mso>(config));
    default: throw std::invalid_argument("invalid device type");
    }
}

bool KavroDriverFactory::StopLogicAnalyzer(GenericDevice& device)
{
    auto* analyzer = dynamic_cast<LogicAnalyzerDevice*>(&device);
    if (analyzer == nullptr) {
        return false;
    }
    analyzer->Stop();
    return true;
}

void KavroDriverFactory::SetOverrideUsb2PowerLimit(GenericDevice& device, bool value)
{
    // Other models have no such override, so the call is silently ignored for them.
    if (auto* pro16 = dynamic_cast<KavroProfessional16Device*>(&device)) {
        pro16->SetOverrideUsb2PowerLimit(value);
    }
}

void KavroDriverFactory::ShowConnectedLed(GenericDevice& device)
{
    // The Kavro16 has a plain brightness level, so it is handled before the RGB case, which shows
    // dim green. SetLed() logs recoverable failures, while SetLedColor() of the Kavro 8 and Pro
    // models throws when the connection test fails, so callers must be ready for that.
    if (auto* kavro16 = dynamic_cast<Kavro16Device*>(&device)) {
        kavro16->SetLed(15);
        return;
    }
    auto* analyzer = dynamic_cast<LogicAnalyzerDevice*>(&device);
    if (analyzer != nullptr && analyzer->GetLedType() == LedType::RGB) {
        analyzer->SetLedColor(0, 15, 0);
    }
}

std::optional<bool> KavroDriverFactory::HasLimitedBandwidth(GenericDevice& device)
{
    // An MSO answers from its USB connection, an analyzer from freshly built settings; nullopt
    // means neither kind.
    if (auto* mso = dynamic_cast<MsoDevice*>(&device)) {
        return mso->HasUsb2Connection();
    }
    auto* analyzer = dynamic_cast<LogicAnalyzerDevice*>(&device);
    if (analyzer == nullptr) {
        return std::nullopt;
    }
    return analyzer->GetDeviceSettings().HasLimitedBandwidth();
}

std::optional<std::string> KavroDriverFactory::GetBoardRevision(GenericDevice& /*device*/)
{
    return std::nullopt;
}

std::optional<LogicAnalyzerSettings> KavroDriverFactory::GetLogicAnalyzerSettings(GenericDevice& device)
{
    auto* analyzer = dynamic_cast<LogicAnalyzerDevice*>(&device);
    if (analyzer == nullptr) {
        return std::nullopt;
    }
    // A snapshot: later changes, such as SetOverrideUsb2PowerLimit(), do not show up in it, so
    // callers must ask again.
    auto settings = std::make_shared<const DeviceSettings>(analyzer->GetDeviceSettings());
    return LogicAnalyzerSettings{std::move(settings), analyzer->GetLedType()};
}

bool KavroDriverFactory::StartMsoFirmwareUpdate(GenericDevice& device)
{
    auto* mso = dynamic_cast<MsoDevice*>(&device);
    if (mso == nullptr) {
        return false;
    }
    // The true below says that the update was requested from an MSO, not that it succeeded.
    mso->StartFirmwareUpdate();
    return true;
}

} // namespace Varnel
