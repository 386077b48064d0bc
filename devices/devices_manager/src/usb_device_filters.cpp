/*
 * Decides from environment variables, and on request from a terminal prompt, which USB devices are
 * left out, and builds and takes apart the path strings that some of these decisions rest on.
 * MakeUsbDevicePath puts the serial between two '#' and the last port after the final '&'; the two
 * parsers search from the end for those marks, so the format and both parsers must change
 * together. The ignored types are read once per process, while the other variables are read
 * whenever their filter runs.
 */
#include "devices_manager/base_usb_manager.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

namespace {

// Succeeds only if the whole text is one number that fits an int: "12" gives 12, while "12a", "
// 12", "+12" and an overflowing value fail. A leading minus is accepted.
bool ParseDecimalInt(std::string_view text, int& value)
{
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    // ptr stops at the first character that is not part of the number, so comparing it with end
    // rejects trailing text.
    return error == std::errc() && ptr == end;
}

// Asks on the controlling terminal; without one the connection is refused.
bool AskUserToAllow(DeviceType type)
{
    const std::optional<std::string> answer = Utilities::AskOnTerminal(fmt::format(
        "Varnel Kavro PID {}: Allow connection to {}? [y/N] ", Utilities::GetCurrentProcessId(),
        DeviceTypeToString(type)));
    // No answer counts as no. For an empty answer, index 0 of a std::string is the terminating
    // null character, which is no 'y' either.
    return answer && ((*answer)[0] == 'y' || (*answer)[0] == 'Y');
}

} // namespace

BaseUsbManager::~BaseUsbManager() = default;

bool BaseUsbManager::ShouldIgnoreDeviceType(DeviceType type)
{
    // Shared by all managers in the process and filled on the first call, so a later change of
    // VARNEL_IGNORE_DEVICE has no effect.
    static std::once_flag once;
    static std::vector<DeviceType> ignoredTypes;
    std::call_once(once, [] {
        const auto setting = Utilities::GetEnvironmentVariable("VARNEL_IGNORE_DEVICE");
        VARNEL_LOG_INFO(Loggers::usb, "VARNEL_IGNORE_DEVICE is set to {}", setting.value_or("NullOpt"));
        if (!setting) {
            return;
        }
        for (const std::string& name : Utilities::Split(*setting, ",")) {
            // A name that is no display name ignores nothing.
            if (const auto ignored = DeviceTypeFromString(name)) {
                ignoredTypes.push_back(*ignored);
            } else {
                VARNEL_LOG_WARN(Loggers::usb, "VARNEL_IGNORE_DEVICE names no device type: '{}'", name);
            }
        }
    });
    // One recognized name is enough to settle every type here, without a prompt. If the variable
    // is unset or none of its names is recognized, the list is empty and the prompt setting
    // decides.
    if (!ignoredTypes.empty()) {
        return std::find(ignoredTypes.begin(), ignoredTypes.end(), type) != ignoredTypes.end();
    }
    if (Utilities::GetEnvironmentVariable("VARNEL_PROMPT_FOR_DEVICE")) {
        VARNEL_LOG_INFO(Loggers::main, "prompting for device connection");
        return !AskUserToAllow(type);
    }
    return false;
}

// Bus 1, ports {2, 3}, ids 0x1234 and 0x00ab and serial ABCDE give
// "usb-1-2.3-vid_1234&pid_00ab#ABCDE#&3". An empty port chain leaves the port part blank and ends
// in "&0".
std::string MakeUsbDevicePath(int bus, const std::vector<int>& portChain, uint16_t vendorId, uint16_t productId,
                              std::string_view serial)
{
    std::string ports = fmt::format("{}", fmt::join(portChain, "."));
    const int lastPort = portChain.empty() ? 0 : portChain.back();
    return fmt::format("usb-{}-{}-vid_{:04x}&pid_{:04x}#{}#&{}", bus, ports, vendorId, productId, serial, lastPort);
}

// Takes the text between the last two '#': "...#ABCDE#&3" gives ABCDE. A path with fewer than two,
// or a serial that is not five characters long, gives nothing.
std::optional<std::string> ExtractSerialNumberFromDevicePath(std::string_view path)
{
    const auto last = path.rfind('#');
    // With last at 0, last - 1 below would wrap around to the largest size and the search would
    // find the same '#' again.
    if (last == std::string_view::npos || last == 0) {
        return std::nullopt;
    }
    const auto previous = path.rfind('#', last - 1);
    if (previous == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view serial = path.substr(previous + 1, last - previous - 1);
    if (serial.size() != 5) {
        VARNEL_LOG_INFO(Loggers::usb, "Unexpected serial length: {}", serial.size());
        return std::nullopt;
    }
    return std::string(serial);
}

// Reads the digits after the last '&', so the one before "pid_" does not matter: "...#&3" gives 3.
// Text after the digits is ignored; no digits, or too many for an int, give nothing.
std::optional<int> GetPortFromDevicePath(std::string_view path)
{
    const auto ampersand = path.rfind('&');
    if (ampersand != std::string_view::npos) {
        std::size_t end = ampersand + 1;
        // std::isdigit is undefined for negative values other than EOF, which a plain char above
        // 127 can be; hence the cast.
        while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end]))) {
            ++end;
        }
        int port = 0;
        if (ParseDecimalInt(path.substr(ampersand + 1, end - ampersand - 1), port)) {
            return port;
        }
    }
    VARNEL_LOG_ERROR(Loggers::device, "failed to parse port from device path '{}'", path);
    return std::nullopt;
}

bool PassesSerialFilter(std::string_view path)
{
    const auto wanted = Utilities::GetEnvironmentVariable("VARNEL_ALLOW_BY_SERIAL");
    if (!wanted) {
        return true;
    }
    const auto serial = ExtractSerialNumberFromDevicePath(path);
    // Only a serial that can be read and differs excludes the device; a path without a usable
    // serial passes.
    return !serial || *serial == *wanted;
}

bool PassesLocationFilter(std::string_view location)
{
    const auto wanted = Utilities::GetEnvironmentVariable("VARNEL_ALLOW_BY_LOCATION");
    // Compared as a whole with the bus and port chain, such as "1-2.3".
    return !wanted || *wanted == location;
}

// Answers the other way round from the two Passes functions: true means leave the device out.
bool ShouldIgnoreDevicePathByDeviceFilter(std::string_view path)
{
    const auto setting = Utilities::GetEnvironmentVariable("VARNEL_ALLOW_BY_PORT");
    if (!setting) {
        return false;
    }
    int wanted = 0;
    if (!ParseDecimalInt(*setting, wanted)) {
        VARNEL_LOG_ERROR(Loggers::device, "VARNEL_ALLOW_BY_PORT is not a decimal port number: '{}'", *setting);
        // A value that is no number matches no port, so every device is left out rather than the
        // filter being dropped.
        return true;
    }
    const auto port = GetPortFromDevicePath(path);
    // A path whose port cannot be read is left out as well, since it cannot match.
    if (port && *port == wanted) {
        return false;
    }
    VARNEL_LOG_INFO(Loggers::device, "Ignoring device because the port number does not match the specified filter: {}",
                    path);
    return true;
}

} // namespace Varnel
