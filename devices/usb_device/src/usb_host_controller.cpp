#include "usb_device/libusb_device.h"

#include <cctype>
#include <fstream>
#include <string>
#include <system_error>

namespace Varnel {

namespace {

// The file's first line, trailing white space removed; empty when unreadable.
std::string ReadLine(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    return line;
}

// "0x8086" -> "8086".
std::string HexId(const std::string& text)
{
    std::string id = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
    for (char& c : id) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

// Vendor and device names from the PCI id database: vendor lines are
// "<vid>  <name>", their devices follow as "\t<did>  <name>".
std::pair<std::string, std::string> LookUpPciNames(const std::filesystem::path& pciIds, const std::string& vendorId,
                                                   const std::string& deviceId)
{
    std::ifstream file(pciIds);
    std::string line;
    std::string vendorName;
    bool inVendor = false;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] != '\t') {
            if (inVendor) {
                break;
            }
            if (line.size() > 6 && HexId(line.substr(0, 4)) == vendorId) {
                inVendor = true;
                vendorName = line.substr(6);
            }
            continue;
        }
        if (inVendor && line.size() > 7 && line[1] != '\t' && HexId(line.substr(1, 4)) == deviceId) {
            return {vendorName, line.substr(7)};
        }
    }
    return {vendorName, {}};
}

const char* ControllerKind(const std::string& classCode)
{
    // Class 0x0c03 is a USB controller; the programming interface names its kind.
    const std::string interface = classCode.size() >= 8 ? classCode.substr(6, 2) : std::string();
    if (interface == "30") {
        return "USB eXtensible Host Controller";
    }
    if (interface == "20") {
        return "USB2 Enhanced Host Controller";
    }
    if (interface == "10") {
        return "USB Open Host Controller";
    }
    return "USB Universal Host Controller";
}

// The description of a PCI USB controller folder, or empty when the folder is none.
std::string PciControllerDescription(const std::filesystem::path& folder, const std::filesystem::path& pciIds)
{
    const std::string classCode = HexId(ReadLine(folder / "class"));
    if (classCode.rfind("0c03", 0) != 0 || classCode.size() < 6) {
        return {};
    }
    const std::string vendorId = HexId(ReadLine(folder / "vendor"));
    const std::string deviceId = HexId(ReadLine(folder / "device"));
    auto [vendorName, deviceName] = LookUpPciNames(pciIds, vendorId, deviceId);
    if (vendorName.empty()) {
        vendorName = "PCI vendor " + vendorId;
    }
    if (deviceName.empty()) {
        deviceName = std::string(ControllerKind("0x" + classCode)) + " " + deviceId;
    }
    return vendorName + " " + deviceName;
}

} // namespace

bool FindHostControllerInSysfs(const std::filesystem::path& deviceFolder, const std::filesystem::path& pciIds,
                               UsbHostVendor& vendor, std::string& name)
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(deviceFolder, error);
    if (error) {
        return false;
    }
    std::string rootHubProduct;
    while (folder.has_relative_path()) {
        const std::string description = PciControllerDescription(folder, pciIds);
        UsbHostVendor found = UsbHostVendor::UnknownOther;
        if (!description.empty() && UsbHostInfo::ClassifyHostController(description, found)) {
            vendor = found;
            name = description;
            return true;
        }
        if (rootHubProduct.empty() && folder.filename().string().rfind("usb", 0) == 0) {
            rootHubProduct = ReadLine(folder / "product");
        }
        folder = folder.parent_path();
    }
    UsbHostVendor found = UsbHostVendor::UnknownOther;
    if (!rootHubProduct.empty() && UsbHostInfo::ClassifyHostController(rootHubProduct, found)) {
        vendor = found;
        name = rootHubProduct;
        return true;
    }
    return false;
}

} // namespace Varnel
