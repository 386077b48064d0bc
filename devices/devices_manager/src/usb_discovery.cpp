#include "devices_manager/base_usb_manager.h"
#include "devices_manager/device_driver_factory.h"

#include "base_device/device_error.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>
#include <libusb.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace Varnel {

namespace {

// The serial number the kernel read when the device enumerated; reading it
// here needs no I/O with the device.
std::string ReadSysfsSerial(const std::string& location)
{
    std::ifstream file("/sys/bus/usb/devices/" + location + "/serial");
    std::string serial;
    std::getline(file, serial);
    return serial;
}

class LibusbEnumerator : public UsbBusEnumerator {
public:
    explicit LibusbEnumerator(std::shared_ptr<DeviceDriverFactory> factory) : mFactory(std::move(factory)) {}

    ~LibusbEnumerator() override
    {
        if (mContext != nullptr) {
            libusb_exit(mContext);
        }
    }

    std::vector<FoundUsbDevice> Enumerate() override
    {
        std::vector<FoundUsbDevice> found;
        if (!mFactory) {
            return found;
        }
        if (mContext == nullptr) {
            const int result = libusb_init(&mContext);
            if (result != LIBUSB_SUCCESS) {
                mContext = nullptr;
                throw RecoverableException(fmt::format("libusb_init failed; {}", libusb_error_name(result)));
            }
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(mContext, &list);
        if (count < 0) {
            throw RecoverableException(
                fmt::format("libusb_get_device_list failed; {}", libusb_error_name(static_cast<int>(count))));
        }
        struct Listed {
            uint16_t vendorId;
            uint16_t productId;
            int bus;
            std::vector<int> ports;
        };
        std::vector<Listed> devices;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) {
                continue;
            }
            uint8_t ports[8] = {};
            const int depth = libusb_get_port_numbers(list[i], ports, sizeof(ports));
            Listed listed{descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(list[i]), {}};
            for (int p = 0; p < depth; ++p) {
                listed.ports.push_back(ports[p]);
            }
            devices.push_back(std::move(listed));
        }
        libusb_free_device_list(list, 1);

        // Models in the factory's order; within a model, libusb's order.
        for (const UsbDeviceIdentity& identity : mFactory->GetUsbDeviceIdentities()) {
            for (const Listed& device : devices) {
                if (device.vendorId != identity.vendorId || device.productId != identity.productId) {
                    continue;
                }
                const std::string location = fmt::format("{}-{}", device.bus, fmt::join(device.ports, "."));
                found.push_back(FoundUsbDevice{
                    MakeUsbDevicePath(device.bus, device.ports, device.vendorId, device.productId,
                                      ReadSysfsSerial(location)),
                    identity.type, location});
            }
        }
        return found;
    }

private:
    std::shared_ptr<DeviceDriverFactory> mFactory;
    libusb_context* mContext = nullptr;
};

} // namespace

UsbBusEnumerator::~UsbBusEnumerator() = default;

std::unique_ptr<UsbBusEnumerator> MakeLibusbEnumerator(std::shared_ptr<DeviceDriverFactory> factory)
{
    return std::make_unique<LibusbEnumerator>(std::move(factory));
}

struct ScanningUsbManager::Impl {
    std::unique_ptr<UsbBusEnumerator> enumerator;
    std::shared_ptr<DeviceDriverFactory> factory;
    // Ordered byte-wise by path.
    std::map<std::string, std::shared_ptr<UsbDevice>> knownDevices;
    // Never examined again while this manager lives.
    std::vector<std::string> ignoredPaths;
};

ScanningUsbManager::ScanningUsbManager(std::unique_ptr<UsbBusEnumerator> enumerator,
                                       std::shared_ptr<DeviceDriverFactory> factory)
    : mImpl(std::make_unique<Impl>())
{
    mImpl->enumerator = std::move(enumerator);
    mImpl->factory = std::move(factory);
}

ScanningUsbManager::~ScanningUsbManager() = default;

bool ScanningUsbManager::IsEventDriven()
{
    return false;
}

UsbDeviceChanges ScanningUsbManager::Update()
{
    UsbDeviceChanges changes;
    std::vector<FoundUsbDevice> listed;
    try {
        for (FoundUsbDevice& found : mImpl->enumerator->Enumerate()) {
            // Location and serial filters are checked on every scan; a device
            // they exclude counts as absent.
            if (PassesLocationFilter(found.location) && PassesSerialFilter(found.path)) {
                listed.push_back(std::move(found));
            }
        }
    } catch (const RecoverableException& error) {
        VARNEL_LOG_ERROR(Loggers::usb, "Failed to get connected devices: {}", error.message());
        // TODO: also send the analytics event "updateUsbDevicesFailure" (log
        // upload, at most 10 per process) once the analytics client exists.
        return {};
    }

    auto& known = mImpl->knownDevices;
    auto& ignored = mImpl->ignoredPaths;
    for (const FoundUsbDevice& found : listed) {
        if (known.contains(found.path) || std::find(ignored.begin(), ignored.end(), found.path) != ignored.end()) {
            continue;
        }
        if (ShouldIgnoreDeviceType(found.type) || ShouldIgnoreDevicePathByDeviceFilter(found.path)) {
            ignored.push_back(found.path);
            continue;
        }
        if (!mImpl->factory) {
            continue;
        }
        auto device = mImpl->factory->CreateUsbDevice(found.path, found.type);
        changes.added.push_back(device);
        known.emplace(found.path, std::move(device));
    }
    for (auto it = known.begin(); it != known.end();) {
        const bool present = std::any_of(listed.begin(), listed.end(),
                                         [&](const FoundUsbDevice& found) { return found.path == it->first; });
        if (present) {
            ++it;
        } else {
            changes.removed.push_back(it->second);
            it = known.erase(it);
        }
    }
    return changes;
}

} // namespace Varnel
