#include "usb_device/libusb_device.h"

#include "base_device/device_error.h"
#include "test_support/temp_dir.h"
#include "usb_device_testing/log_lines.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Varnel {
namespace {

TEST(LibUsbDeviceTest, LocationComesFromTheDevicePath)
{
    struct Case {
        const char* path;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"usb-1-2-vid_1234&pid_5678#AB123#&2", "1-2"},
        {"usb-3-1.4.2-vid_1234&pid_5678#AB123#&2", "3-1.4.2"},
        {"usb-12-7", "12-7"},
        {"usb--2-vid", std::nullopt},
        {"usb-1--vid", std::nullopt},
        {"usb-1-1..2-vid", std::nullopt},
        {"usb-x-1-vid", std::nullopt},
        {"\\\\?\\usb#vid_1234&pid_5678#6&1a2b3c&0&2#{a5dcbf10}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        EXPECT_EQ(LibUsbDevice::LocationFromPath(testCase.path), testCase.location);
    }
}

TEST(LibUsbDeviceTest, UnparsablePathHasNoHostController)
{
    Testing::LogLines log;
    LibUsbDevice device("not a usb path", DeviceType::KavroPro8);
    UsbHostVendor vendor = UsbHostVendor::Etron;
    std::string name = "kept";
    EXPECT_FALSE(device.GetHostControllerName(vendor, name));
    EXPECT_EQ(vendor, UsbHostVendor::Etron);
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(log.WaitFor("failed to parse device path"));
}

TEST(LibUsbDeviceTest, UnopenedDeviceRefusesWork)
{
    LibUsbDevice device("usb-250-9-vid_0000&pid_0000#00000#&9", DeviceType::KavroPro8);
    std::string error;
    EXPECT_FALSE(device.TestConnection(&error));
    EXPECT_EQ(device.GetMaxTransferSize(), 0U);
    Testing::UseThreadsafeDeathTests();
    UsbEndpoint endpoint(0x82, 1024, UsbEndpoint::kBulk);
    EXPECT_DEATH((Testing::LogToStderr(), device.ResetEndpoint(endpoint)), "interface handle is required");
}

// A device that is not on the bus cannot be opened. Without USB support in
// the machine libusb itself does not start, which is the other error Init
// may report.
TEST(LibUsbDeviceTest, MissingDeviceCannotBeOpened)
{
    LibUsbDevice device("usb-250-9-vid_0000&pid_0000#00000#&9", DeviceType::KavroPro8);
    try {
        device.Init();
        FAIL() << "no exception";
    } catch (const UsbPermissionsError& error) {
        EXPECT_EQ(error.message(), "USB Permissions");
    } catch (const UsbUnknownError& error) {
        EXPECT_EQ(error.message().rfind("libusb_init failed", 0), 0U) << error.message();
    }
    EXPECT_TRUE(device.GetEndpoints().empty());
}

class HostControllerSysfsTest : public ::testing::Test {
protected:
    static void Write(const std::filesystem::path& path, const std::string& text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }

    // devices/pci0000:00/<pci>/usb1/1-2/1-2.3 with the PCI function's ids.
    std::filesystem::path Device(const std::string& classCode, const std::string& vendor, const std::string& device,
                                 const std::string& rootHubProduct = "xHCI Host Controller")
    {
        const auto pci = mRoot.Path() / "devices" / "pci0000:00" / "0000:00:14.0";
        Write(pci / "class", classCode);
        Write(pci / "vendor", vendor);
        Write(pci / "device", device);
        Write(pci / "usb1" / "product", rootHubProduct);
        Write(pci / "usb1" / "1-2" / "product", "USB2.0 Hub");
        const auto folder = pci / "usb1" / "1-2" / "1-2.3";
        std::filesystem::create_directories(folder);
        return folder;
    }

    Testing::TempDir mRoot;
    std::filesystem::path mPciIds = mRoot.Path() / "pci.ids";
};

TEST_F(HostControllerSysfsTest, NamesThePciControllerAboveTheDevice)
{
    Write(mPciIds, "# comment\n"
                   "1b6f  Etron Technology, Inc.\n"
                   "\t7023  EJ168 USB 3.0 Host Controller\n"
                   "8086  Intel Corporation\n"
                   "\t8c31  8 Series/C220 Series Chipset Family USB xHCI\n"
                   "\t\t1028 05d7  Subsystem line\n"
                   "\t9c31  8 Series USB xHCI HC\n"
                   "8087  Intel Corp.\n");
    struct Case {
        const char* vendorId;
        const char* deviceId;
        UsbHostVendor vendor;
        const char* name;
    };
    const Case cases[] = {
        {"0x8086", "0x8c31", UsbHostVendor::Intel8Series,
         "Intel Corporation 8 Series/C220 Series Chipset Family USB xHCI"},
        {"0x1b6f", "0x7023", UsbHostVendor::Etron, "Etron Technology, Inc. EJ168 USB 3.0 Host Controller"},
        {"0x8086", "0x1234", UsbHostVendor::IntelOther, "Intel Corporation USB eXtensible Host Controller 1234"},
        {"0x4321", "0x0001", UsbHostVendor::UnknownOther, "PCI vendor 4321 USB eXtensible Host Controller 0001"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto folder = Device("0x0c0330", testCase.vendorId, testCase.deviceId);
        UsbHostVendor vendor = UsbHostVendor::Via;
        std::string name;
        ASSERT_TRUE(FindHostControllerInSysfs(folder, mPciIds, vendor, name));
        EXPECT_EQ(vendor, testCase.vendor);
        EXPECT_EQ(name, testCase.name);
    }
}

TEST_F(HostControllerSysfsTest, FallsBackToTheRootHub)
{
    // A function that is no USB controller (class 0x0c0330 missing).
    const auto folder = Device("0x060400", "0x8086", "0x8c31");
    UsbHostVendor vendor = UsbHostVendor::Via;
    std::string name;
    ASSERT_TRUE(FindHostControllerInSysfs(folder, mPciIds, vendor, name));
    EXPECT_EQ(vendor, UsbHostVendor::UnknownOther);
    EXPECT_EQ(name, "xHCI Host Controller");

    const auto noController = Device("0x060400", "0x8086", "0x8c31", "Generic USB Hub");
    EXPECT_FALSE(FindHostControllerInSysfs(noController, mPciIds, vendor, name));
    EXPECT_FALSE(FindHostControllerInSysfs(mRoot.Path() / "absent", mPciIds, vendor, name));
}

} // namespace
} // namespace Varnel
