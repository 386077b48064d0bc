/*
 * Finds supported USB devices through libusb and turns successive bus listings into added and
 * removed devices. ScanningUsbManager::Update first lets the enumerator wait for a change if it is
 * event driven, then lists the bus, applies the filters and compares the paths with those it
 * already knows. LibusbEnumerator opens its context on first use and falls back to plain polling
 * when hot-plug events are not available. Its changed flag links the event callback, the wait and
 * the scan, and is set again when a scan fails.
 */
#include "devices_manager/base_usb_manager.h"
#include "devices_manager/device_driver_factory.h"

#include "analytics_event/analytics_event.h"
#include "base_device/device_error.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>
#include <libusb.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Varnel {

namespace {

// The serial number the kernel read when the device enumerated; reading it
// here needs no I/O with the device.
std::string ReadSysfsSerial(const std::string& location)
{
    // If the file cannot be opened, getline leaves the string empty. The path then holds "##",
    // from which no serial can be extracted, so the serial filter lets the device through.
    std::ifstream file("/sys/bus/usb/devices/" + location + "/serial");
    std::string serial;
    std::getline(file, serial);
    return serial;
}

// Owns the libusb context and the hot-plug registration. The registration holds a raw pointer to
// this object, so the object must stay at its address until the destructor has deregistered it.
class LibusbEnumerator : public UsbBusEnumerator {
public:
    explicit LibusbEnumerator(std::shared_ptr<DeviceDriverFactory> factory) : mFactory(std::move(factory)) {}

    ~LibusbEnumerator() override
    {
        if (mContext != nullptr) {
            // The callback goes before the context it belongs to; after libusb_exit the context
            // may not be used any more.
            if (mHotplugRegistered) {
                libusb_hotplug_deregister_callback(mContext, mHotplugHandle);
            }
            libusb_exit(mContext);
        }
    }

    // Not a plain getter: the first call opens the context and tries to register for events. The
    // answer can turn from false to true later, because a failed opening is tried again.
    bool IsEventDriven() override
    {
        // Without drivers nothing is looked for: no context is opened.
        if (mFactory && mContext == nullptr) {
            try {
                OpenContext();
            } catch (const RecoverableException&) {
                // Enumerate reports the failure on every scan.
            }
        }
        return mHotplugRegistered;
    }

    bool WaitForChange() override
    {
        // Without events there is nothing to wait for, so every call leads to a scan.
        if (!mHotplugRegistered) {
            return true;
        }
        // 100,000 microseconds, so one call blocks for about 0.1 seconds at most when nothing
        // happens.
        timeval timeout{0, 100'000};
        // Runs OnHotplug on this thread for every event that arrives.
        libusb_handle_events_timeout_completed(mContext, &timeout, nullptr);
        // Takes and clears the flag in one step. Several events handled in one wait thus lead to a
        // single scan, and a timeout gives false unless the flag was already set.
        return std::exchange(mChanged, false);
    }

    // The wait has already cleared the flag when this runs. Setting it again on any exception
    // keeps a failed scan from swallowing the event that caused it.
    std::vector<FoundUsbDevice> Enumerate() override
    {
        try {
            return ListKnownModels();
        } catch (...) {
            // The next wait leads to a scan again.
            mChanged = true;
            throw;
        }
    }

private:
    // Works in two passes: it copies what it needs out of libusb's list and frees that, then
    // matches the copies against the factory's models.
    std::vector<FoundUsbDevice> ListKnownModels()
    {
        std::vector<FoundUsbDevice> found;
        if (!mFactory) {
            return found;
        }
        // Still null if IsEventDriven was not called or its attempt failed. Here the exception
        // reaches the caller.
        if (mContext == nullptr) {
            OpenContext();
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(mContext, &list);
        // A negative count is a libusb error code, and no list was allocated.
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
            // One unreadable device is skipped and the rest of the bus is still listed.
            if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) {
                continue;
            }
            // USB allows port chains of at most seven, so eight entries suffice. A negative depth,
            // which reports an error, skips the loop below and leaves the chain empty.
            uint8_t ports[8] = {};
            const int depth = libusb_get_port_numbers(list[i], ports, sizeof(ports));
            Listed listed{descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(list[i]), {}};
            for (int p = 0; p < depth; ++p) {
                listed.ports.push_back(ports[p]);
            }
            devices.push_back(std::move(listed));
        }
        // The 1 also drops the reference to each device, so no pointer from the list may be used
        // from here on.
        libusb_free_device_list(list, 1);

        // Models in the factory's order; within a model, libusb's order.
        for (const UsbDeviceIdentity& identity : mFactory->GetUsbDeviceIdentities()) {
            for (const Listed& device : devices) {
                if (device.vendorId != identity.vendorId || device.productId != identity.productId) {
                    continue;
                }
                // Bus 1 with ports 2 and 3 gives "1-2.3", the name of the device's directory in
                // sysfs, which ReadSysfsSerial relies on.
                const std::string location = fmt::format("{}-{}", device.bus, fmt::join(device.ports, "."));
                found.push_back(FoundUsbDevice{
                    MakeUsbDevicePath(device.bus, device.ports, device.vendorId, device.productId,
                                      ReadSysfsSerial(location)),
                    identity.type, location});
            }
        }
        return found;
    }

    // Throws only if libusb itself cannot start. Missing hot-plug support or a failed registration
    // leaves the context open and the enumerator polling.
    void OpenContext()
    {
        const int result = libusb_init(&mContext);
        if (result != LIBUSB_SUCCESS) {
            // Null marks the context as not open, so the next call tries again and the destructor
            // leaves it alone.
            mContext = nullptr;
            throw RecoverableException(fmt::format("libusb_init failed; {}", libusb_error_name(result)));
        }
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
            return;
        }
        // No flag asks for events about devices that are already plugged in; those are found by
        // the first scan, which mChanged starts out requesting.
        const int registered = libusb_hotplug_register_callback(
            mContext,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbEnumerator::OnHotplug, this, &mHotplugHandle);
        if (registered == LIBUSB_SUCCESS) {
            mHotplugRegistered = true;
        } else {
            VARNEL_LOG_INFO(Loggers::usb, "USB hot-plug events unavailable ({}); polling for devices",
                            libusb_error_name(registered));
        }
    }

    // Only raises the flag; the listing is left to Enumerate, outside the callback.
    static int LIBUSB_CALL OnHotplug(libusb_context* /*context*/, libusb_device* /*device*/,
                                     libusb_hotplug_event /*event*/, void* self)
    {
        static_cast<LibusbEnumerator*>(self)->mChanged = true;
        return 0;  // stay registered
    }

    // May be null, in which case no context is opened and every listing is empty.
    std::shared_ptr<DeviceDriverFactory> mFactory;
    libusb_context* mContext = nullptr;
    // Meaningful only while mHotplugRegistered is true.
    libusb_hotplug_callback_handle mHotplugHandle = 0;
    bool mHotplugRegistered = false;
    // Set by OnHotplug, which runs on the scanning thread inside
    // libusb_handle_events_timeout_completed. True at first: the first wait
    // leads to a scan.
    bool mChanged = true;
};

} // namespace

UsbBusEnumerator::~UsbBusEnumerator() = default;

// The defaults of this and WaitForChange describe a polled bus: Update then lists it on every
// call.
bool UsbBusEnumerator::IsEventDriven()
{
    return false;
}

bool UsbBusEnumerator::WaitForChange()
{
    return true;
}

std::unique_ptr<UsbBusEnumerator> MakeLibusbEnumerator(std::shared_ptr<DeviceDriverFactory> factory)
{
    return std::make_unique<LibusbEnumerator>(std::move(factory));
}

// A path is in knownDevices or in ignoredPaths, never in both, because Update looks in both before
// it adds to either.
struct ScanningUsbManager::Impl {
    std::unique_ptr<UsbBusEnumerator> enumerator;
    std::shared_ptr<DeviceDriverFactory> factory;
    // Ordered byte-wise by path.
    std::map<std::string, std::shared_ptr<UsbDevice>> knownDevices;
    // Never examined again while this manager lives.
    std::vector<std::string> ignoredPaths;
};

// The enumerator must not be null, since it is used without a check. The factory may be null; then
// no device is ever added.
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
    return mImpl->enumerator->IsEventDriven();
}

// Reports the difference from the previous scan. A device unplugged and plugged back into the same
// port between two scans keeps its path and goes unnoticed, while another port gives a new path
// and so a removal and an addition.
UsbDeviceChanges ScanningUsbManager::Update()
{
    UsbDeviceChanges changes;
    std::vector<FoundUsbDevice> listed;
    try {
        if (mImpl->enumerator->IsEventDriven() && !mImpl->enumerator->WaitForChange()) {
            return changes;
        }
        for (FoundUsbDevice& found : mImpl->enumerator->Enumerate()) {
            // Location and serial filters are checked on every scan; a device
            // they exclude counts as absent.
            if (PassesLocationFilter(found.location) && PassesSerialFilter(found.path)) {
                listed.push_back(std::move(found));
            }
        }
    } catch (const RecoverableException& error) {
        VARNEL_LOG_ERROR(Loggers::usb, "Failed to get connected devices: {}", error.message());
        Analytics::SendEvent("updateUsbDevicesFailure", {},
                             Analytics::SendEventOptions{.shouldUploadLogs = true, .maxSendsPerName = 10});
        // The known devices stay as they were, so a failed scan never reports them as removed.
        return {};
    }

    auto& known = mImpl->knownDevices;
    auto& ignored = mImpl->ignoredPaths;
    for (const FoundUsbDevice& found : listed) {
        if (known.contains(found.path) || std::find(ignored.begin(), ignored.end(), found.path) != ignored.end()) {
            continue;
        }
        // The path filter is asked only if the type is allowed. The type check may prompt the
        // user, and the lookup above keeps a refused path from being asked about again.
        if (ShouldIgnoreDeviceType(found.type) || ShouldIgnoreDevicePathByDeviceFilter(found.path)) {
            ignored.push_back(found.path);
            continue;
        }
        // Nothing is recorded here, so the path is looked at again on the next scan.
        if (!mImpl->factory) {
            continue;
        }
        auto device = mImpl->factory->CreateUsbDevice(found.path, found.type);
        // Copied here before the pointer is moved into the map below.
        changes.added.push_back(device);
        known.emplace(found.path, std::move(device));
    }
    for (auto it = known.begin(); it != known.end();) {
        const bool present = std::any_of(listed.begin(), listed.end(),
                                         [&](const FoundUsbDevice& found) { return found.path == it->first; });
        if (present) {
            ++it;
        } else {
            // Must come before the erase, which invalidates the iterator.
            changes.removed.push_back(it->second);
            it = known.erase(it);
        }
    }
    return changes;
}

} // namespace Varnel
