#include "usb_device/usb_host_info.h"

#include "base_device/device_error.h"

#include <gtest/gtest.h>

namespace Varnel {
namespace {

TEST(UsbHostInfoTest, ClassifiesDescriptions)
{
    struct Case {
        const char* description;
        bool host;
        UsbHostVendor vendor;
    };
    const Case cases[] = {
        {"Intel(R) USB 3.0 eXtensible Host Controller", true, UsbHostVendor::IntelOther},
        {"Intel(R) 8 Series/C220 Series USB EHCI", true, UsbHostVendor::Intel8Series},
        // Contains "9 series" (in x79 series) but also "c600".
        {"Intel(R) C600/X79 series chipset USB2 Enhanced Host Controller", true, UsbHostVendor::Intel6Series},
        {"Intel(R) 9 Series Chipset Family USB xHCI", true, UsbHostVendor::Intel9Series},
        {"Intel(R) 5 Series/3400 Series Chipset Family USB Universal Host Controller", true,
         UsbHostVendor::Intel5Series},
        {"Intel(R) 7 Series/C216 Chipset Family USB Enhanced Host Controller", true, UsbHostVendor::Intel7Series},
        {"Renesas USB 3.0 eXtensible Host Controller", true, UsbHostVendor::RenesasNec},
        {"ASMedia USB3.1 eXtensible Host Controller", true, UsbHostVendor::AsMedia},
        {"AMD USB 3.10 eXtensible Host Controller", true, UsbHostVendor::Amd},
        // The later tests win over Intel.
        {"Intel VIA Host Controller", true, UsbHostVendor::Via},
        {"Etron USB 3.0 Extensible Host Controller", true, UsbHostVendor::Etron},
        {"Fresco Logic xHCI (USB3) Controller", true, UsbHostVendor::Fresco},
        {"Texas Instruments USB 3.0 xHCI Host Controller", true, UsbHostVendor::TexasInstruments},
        {"Some Universal Controller", true, UsbHostVendor::UnknownOther},
        {"Generic USB Hub", false, UsbHostVendor::UnknownOther},
        {"USB Root Hub (USB 3.0) Host Controller", false, UsbHostVendor::UnknownOther},
        {"Total Phase host adapter", false, UsbHostVendor::UnknownOther},
        {"USB Composite Device", false, UsbHostVendor::UnknownOther},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        UsbHostVendor vendor = UsbHostVendor::Etron;
        EXPECT_EQ(UsbHostInfo::IsHostController(testCase.description), testCase.host);
        EXPECT_EQ(UsbHostInfo::ClassifyHostController(testCase.description, vendor), testCase.host);
        EXPECT_EQ(vendor, testCase.vendor);
    }
}

TEST(UsbHostInfoTest, VendorNames)
{
    EXPECT_EQ(UsbHostInfo::VendorName(UsbHostVendor::UnknownOther), "Unknown/Other");
    EXPECT_EQ(UsbHostInfo::VendorName(UsbHostVendor::RenesasNec), "Renesas/NEC");
    EXPECT_EQ(UsbHostInfo::VendorName(UsbHostVendor::Etron), "Etron");
    try {
        (void)UsbHostInfo::VendorName(static_cast<UsbHostVendor>(14));
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        EXPECT_EQ(error.message(), "Invalid USB host controller vendor");
    }
}

} // namespace
} // namespace Varnel
