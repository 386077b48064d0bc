#include "usb_device/usb_host_info.h"

#include "base_device/device_error.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace Varnel {

namespace {

std::string Lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool Contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

namespace UsbHostInfo {

std::string VendorName(UsbHostVendor vendor)
{
    static constexpr std::array<std::string_view, 14> kNames = {
        "Unknown/Other", "Intel (other)", "Intel 5 Series", "Intel 6 Series", "Intel 7 Series",
        "Intel 8 Series", "Intel 9 Series", "AMD",            "VIA",            "ASMedia",
        "Renesas/NEC",   "Texas Instruments", "Fresco Logic", "Etron",
    };
    const auto index = static_cast<std::size_t>(vendor);
    if (static_cast<int>(vendor) < 0 || index >= kNames.size()) {
        throw RecoverableException("Invalid USB host controller vendor");
    }
    return std::string(kNames[index]);
}

bool IsHostController(std::string description)
{
    const std::string text = Lowered(std::move(description));
    if (Contains(text, "hub") || Contains(text, "total phase")) {
        return false;
    }
    for (const std::string_view word : {"extensible", "host", "controller", "enhanced", "hci", "universal"}) {
        if (Contains(text, word)) {
            return true;
        }
    }
    return false;
}

bool ClassifyHostController(std::string description, UsbHostVendor& vendor)
{
    vendor = UsbHostVendor::UnknownOther;
    const std::string text = Lowered(std::move(description));
    if (!IsHostController(text)) {
        return false;
    }
    // Every test that matches overwrites the vendor: the last match wins.
    if (Contains(text, "intel")) {
        vendor = UsbHostVendor::IntelOther;
        if (Contains(text, "5 series")) {
            vendor = UsbHostVendor::Intel5Series;
        }
        if (Contains(text, "6 series") || Contains(text, "c600")) {
            vendor = UsbHostVendor::Intel6Series;
        }
        if (Contains(text, "intel(r) serie 7") || Contains(text, "7 series")) {
            vendor = UsbHostVendor::Intel7Series;
        }
        if (Contains(text, "8 series") || Contains(text, "8/c220") || Contains(text, "lynx point")) {
            vendor = UsbHostVendor::Intel8Series;
        }
        if ((Contains(text, "9 series") && !Contains(text, "c600")) || Contains(text, "c610")) {
            vendor = UsbHostVendor::Intel9Series;
        }
    }
    if (Contains(text, "amd")) {
        vendor = UsbHostVendor::Amd;
    }
    if (Contains(text, "via")) {
        vendor = UsbHostVendor::Via;
    }
    if (Contains(text, "asmedia")) {
        vendor = UsbHostVendor::AsMedia;
    }
    if (Contains(text, "renesas") || Contains(text, "upd720200") || Contains(text, "nec electronics usb 3.0")) {
        vendor = UsbHostVendor::RenesasNec;
    }
    if (Contains(text, "texas")) {
        vendor = UsbHostVendor::TexasInstruments;
    }
    if (Contains(text, "fresco")) {
        vendor = UsbHostVendor::Fresco;
    }
    if (Contains(text, "etron")) {
        vendor = UsbHostVendor::Etron;
    }
    return true;
}

} // namespace UsbHostInfo

bool SkipsPipeReset(UsbHostVendor vendor)
{
    return vendor == UsbHostVendor::Etron || vendor == UsbHostVendor::Via;
}

} // namespace Varnel
