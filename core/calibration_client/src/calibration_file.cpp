/*
 * Turns a calibration document into the device's calibration record in two passes: the XML is read
 * into a ParsedKavroCalibration, then its identity is compared with the wanted device. The readers
 * fill that one record in turn, using small helpers that fetch required elements and convert their
 * text. A fault travels as a CalibrationError through the return values, and the first one met
 * ends the work. Lists are indexed by channel number, so the order of the items does not affect
 * the record unless a channel is repeated.
 */
#include "calibration_client/calibration_file.h"

#include <fmt/core.h>
#include <pugixml.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>
#include <vector>

namespace Varnel::CalibrationClient {
namespace {

constexpr std::size_t kCoefficientCount = 30;
// Inclusive: index 64 is accepted, so a channel list grows to at most 65 entries.
constexpr uint32_t kMaxChannelIndex = 64;

template <typename T>
using ParseResult = Result<T, CalibrationError>;

CalibrationError InvalidFile(std::string message)
{
    return MakeCalibrationError(CalibrationErrorType::InvalidFile, std::move(message));
}

CalibrationError MissingElement(const char* name)
{
    return InvalidFile(fmt::format("Calibration file is missing the <{}> element", name));
}

// The static is initialised once, even when several threads arrive together, and stays until the
// process ends. Passing it to strtod_l keeps the decimal point a '.' whatever locale the process
// has set.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The saturating conversions that turn numbers into integers; NaN gives 0.
template <typename T>
T TruncateSaturating(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    value = std::trunc(value);
    // Both limits are tested before the cast, because converting a double outside T's range is
    // undefined behaviour. For uint64_t, -3.7 becomes 0 and 1e30 becomes 2^64 - 1; for int32_t,
    // 2.9 becomes 2.
    if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    // max() of a 64-bit type rounds up to 2^64 or 2^63 as a double.
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

// The text of an element: its first text or CDATA child, as it stands.
std::string ElementText(const pugi::xml_node& node) { return node.text().get(); }

// Picks the first child of that name. The node returned is a handle into the pugi::xml_document,
// so it may be used only while the document lives.
ParseResult<pugi::xml_node> RequiredChild(const pugi::xml_node& parent, const char* name)
{
    pugi::xml_node child = parent.child(name);
    if (!child) {
        return MissingElement(name);
    }
    return child;
}

ParseResult<std::string> RequiredChildText(const pugi::xml_node& parent, const char* name)
{
    pugi::xml_node child = parent.child(name);
    if (!child) {
        return MissingElement(name);
    }
    return ElementText(child);
}

ParseResult<double> ParseCalibrationNumber(const std::string& text, const char* elementName)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // Leading blanks are skipped, but anything left over stops `end` short: " 1.5" gives 1.5,
    // while "1.5 " and "1,5" are refused. Overflow such as "1e999" gives an infinity and is
    // refused too. Empty text needs its own test, since it leaves nothing over.
    double value = text.empty() ? 0.0 : strtod_l(begin, &end, CLocale());
    // Infinities and NaNs have no place in a calibration: refused with the
    // same message as any other text that is no number.
    if (text.empty() || end != begin + text.size() || !std::isfinite(value)) {
        return InvalidFile(fmt::format("Calibration file element <{}> is not a number: '{}'", elementName, text));
    }
    return value;
}

ParseResult<double> RequiredChildNumber(const pugi::xml_node& parent, const char* name)
{
    auto text = RequiredChildText(parent, name);
    if (!text.HasValue()) {
        return text.Error();
    }
    return ParseCalibrationNumber(text.Value(), name);
}

ParseResult<uint32_t> ReadChannelIndex(const pugi::xml_node& item)
{
    auto channel = RequiredChild(item, "mChannel");
    if (!channel.HasValue()) {
        return channel.Error();
    }
    auto number = RequiredChildNumber(channel.Value(), "mChannelIndex");
    if (!number.HasValue()) {
        return number.Error();
    }
    // A fraction is cut off, so 3.7 selects channel 3. Seen as unsigned, a negative index becomes
    // huge (-1 is 4294967295), so one comparison refuses both ends; the message still shows the
    // signed number.
    int32_t index = TruncateSaturating<int32_t>(number.Value());
    if (static_cast<uint32_t>(index) > kMaxChannelIndex) {
        return InvalidFile(fmt::format("Calibration file contains an invalid channel index: {}", index));
    }
    return static_cast<uint32_t>(index);
}

template <typename T>
T& EntryAt(std::vector<T>& list, uint32_t index)
{
    // Grows the list on demand: index 3 in an empty list makes four entries, with 0 to 2 left
    // value-initialised until their own items arrive. The reference is valid until the list grows
    // again.
    if (index >= list.size()) {
        list.resize(static_cast<std::size_t>(index) + 1);
    }
    return list[index];
}

std::optional<CalibrationError> ReadIdentity(const pugi::xml_node& px, ParsedKavroCalibration& parsed)
{
    auto outer = RequiredChild(px, "mDeviceId");
    if (!outer.HasValue()) {
        return outer.Error();
    }
    auto deviceId = RequiredChildText(outer.Value(), "mDeviceId");
    if (!deviceId.HasValue()) {
        return deviceId.Error();
    }
    // Kept as text, which ValidateCalibrationDevice compares whole; as a double, an id above 2^53
    // could lose digits.
    parsed.calibration.mDeviceId = std::move(deviceId).Value();
    auto deviceType = RequiredChildNumber(outer.Value(), "mDeviceType");
    if (!deviceType.HasValue()) {
        return deviceType.Error();
    }
    parsed.deviceType = TruncateSaturating<uint64_t>(deviceType.Value());
    struct DateField {
        const char* name;
        std::string* target;
    };
    const DateField fields[] = {
        {"mCalibrationDate", &parsed.calibrationDate},
        {"mLastUpdatedDate", &parsed.lastUpdatedDate},
        {"mMinimumSoftwareVersionRequired", &parsed.minimumSoftwareVersion},
    };
    for (const DateField& field : fields) {
        auto text = RequiredChildText(px, field.name);
        if (!text.HasValue()) {
            return text.Error();
        }
        *field.target = std::move(text).Value();
    }
    return std::nullopt;
}

std::optional<CalibrationError> ReadVoltageRanges(const pugi::xml_node& px, ParsedKavroCalibration& parsed)
{
    auto ranges = RequiredChild(px, "mFullScaleVoltageRanges");
    if (!ranges.HasValue()) {
        return ranges.Error();
    }
    for (pugi::xml_node item : ranges.Value().children("item")) {
        auto index = ReadChannelIndex(item);
        if (!index.HasValue()) {
            return index.Error();
        }
        auto minimum = RequiredChildNumber(item, "mFullScaleMinVoltage");
        if (!minimum.HasValue()) {
            return minimum.Error();
        }
        auto maximum = RequiredChildNumber(item, "mFullScaleMaxVoltage");
        if (!maximum.HasValue()) {
            return maximum.Error();
        }
        // Stored once the index and both voltages are valid; a later item for the same channel
        // overwrites this one.
        EntryAt(parsed.calibration.mFullScaleVoltageRanges, index.Value()) = {minimum.Value(), maximum.Value()};
    }
    return std::nullopt;
}

std::optional<CalibrationError> ReadFilters(const pugi::xml_node& px, ParsedKavroCalibration& parsed)
{
    auto data = RequiredChild(px, "mCalibrationData");
    if (!data.HasValue()) {
        return data.Error();
    }
    for (pugi::xml_node item : data.Value().children("item")) {
        auto index = ReadChannelIndex(item);
        if (!index.HasValue()) {
            return index.Error();
        }
        // `names` and `values` run in parallel: 0 is the sample rate, 1 the group delay, 2 the
        // impulse length. The last two are cut to whole int64_t numbers when the set is made.
        double values[3] = {};
        const char* names[3] = {"mSampleRate", "mGroupDelay", "mImpulseLength"};
        for (int i = 0; i < 3; ++i) {
            auto value = RequiredChildNumber(item, names[i]);
            if (!value.HasValue()) {
                return value.Error();
            }
            values[i] = value.Value();
        }
        const double sampleRate = values[0];
        auto coefficientsNode = RequiredChild(item, "mDf1SosCoefficients");
        if (!coefficientsNode.HasValue()) {
            return coefficientsNode.Error();
        }
        std::vector<double> coefficients;
        for (pugi::xml_node coefficient : coefficientsNode.Value().children("item")) {
            auto value = ParseCalibrationNumber(ElementText(coefficient), "mDf1SosCoefficients");
            if (!value.HasValue()) {
                return value.Error();
            }
            coefficients.push_back(value.Value());
        }
        // MakeCalibrationSet gets exactly 30 coefficients, in file order; 29 or 31 refuse the
        // whole document, not just this channel.
        if (coefficients.size() != kCoefficientCount) {
            return InvalidFile(fmt::format("Calibration file channel {} at {} S/s has {} filter coefficients, expected {}",
                                           index.Value(), sampleRate, coefficients.size(), kCoefficientCount));
        }
        // The parsed number itself is the key, so "250000" and "2.5e5" reach the same list. A
        // channel calibrated at two rates has an entry under each.
        EntryAt(parsed.calibration.mCalibrationSets[sampleRate], index.Value()) =
            Graph::Kavro2Device::MakeCalibrationSet(coefficients, TruncateSaturating<int64_t>(values[1]),
                                                    TruncateSaturating<int64_t>(values[2]));
    }
    return std::nullopt;
}

std::string DeviceTypeName(uint64_t value)
{
    // Larger numbers skip the search: as int64_t, 2^64 - 1 would look like -1. The search makes
    // sure that DeviceTypeToString is asked only about numbers the enum defines.
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        auto type = static_cast<DeviceType>(static_cast<int64_t>(value));
        for (std::size_t i = 0; i < EnumReflection<DeviceType>::Count(); ++i) {
            if (EnumReflection<DeviceType>::ValueAt(i) != type) {
                continue;
            }
            // Unknown has no display name; its identifier stands in.
            return std::string(type == DeviceType::Unknown ? EnumReflection<DeviceType>::NameAt(i)
                                                           : DeviceTypeToString(type));
        }
    }
    // A number that names no type is written as the number.
    return std::to_string(value);
}

} // namespace

Result<ParsedKavroCalibration, CalibrationError> ParseCalibrationXml(const char* data, std::size_t size)
{
    pugi::xml_document document;
    // load_buffer parses a copy, so `data` is left unchanged. What is kept below is copied out of
    // the nodes, because `document` and its nodes are gone when this function returns.
    pugi::xml_parse_result loaded = document.load_buffer(data, size);
    if (!loaded) {
        return InvalidFile(fmt::format("Failed to parse calibration file XML: {}", loaded.description()));
    }
    auto root = RequiredChild(document, "boost_serialization");
    if (!root.HasValue()) {
        return root.Error();
    }
    auto set = RequiredChild(root.Value(), "DeviceCalibrationSet");
    if (!set.HasValue()) {
        return set.Error();
    }
    auto px = RequiredChild(set.Value(), "px");
    if (!px.HasValue()) {
        return px.Error();
    }
    ParsedKavroCalibration parsed;
    // A file without <mAdcGain> must end up with no gain value, whatever the record starts with.
    parsed.calibration.mHittiteAdcGainRegisterValue.reset();
    // The order decides which fault is reported when there are several: identity, then voltage
    // ranges, then filters. A step returns nothing when it succeeds.
    for (auto* step : {&ReadIdentity, &ReadVoltageRanges, &ReadFilters}) {
        if (auto error = step(px.Value(), parsed)) {
            return *error;
        }
    }
    // May be absent, but when present, a value that is no number refuses the whole document.
    if (px.Value().child("mAdcGain")) {
        auto gain = RequiredChildNumber(px.Value(), "mAdcGain");
        if (!gain.HasValue()) {
            return gain.Error();
        }
        parsed.calibration.mHittiteAdcGainRegisterValue = gain.Value();
    }
    return parsed;
}

Result<void, CalibrationError> ValidateCalibrationDevice(const ParsedKavroCalibration& parsed, uint64_t deviceId,
                                                         DeviceType deviceType)
{
    // For device 42 the file must say "42"; "042" or "42 " counts as another device.
    const std::string expectedId = std::to_string(deviceId);
    if (parsed.calibration.mDeviceId != expectedId) {
        return MakeCalibrationError(CalibrationErrorType::WrongDevice,
                                    fmt::format("Calibration file is for device id {}, expected {}",
                                                parsed.calibration.mDeviceId, expectedId));
    }
    const auto expectedType = static_cast<uint64_t>(static_cast<int64_t>(deviceType));
    if (parsed.deviceType != expectedType) {
        return MakeCalibrationError(CalibrationErrorType::WrongDevice,
                                    fmt::format("Calibration file is for device type {}, expected {}",
                                                DeviceTypeName(parsed.deviceType), DeviceTypeName(expectedType)));
    }
    return {};
}

// Because parsing comes first, a malformed document of another device gives InvalidFile, not
// WrongDevice.
Result<Graph::Kavro2Device::Calibration, CalibrationError> ParseCalibration(const char* data, std::size_t size,
                                                                          uint64_t deviceId, DeviceType deviceType)
{
    auto parsed = ParseCalibrationXml(data, size);
    if (!parsed.HasValue()) {
        return parsed.Error();
    }
    auto valid = ValidateCalibrationDevice(parsed.Value(), deviceId, deviceType);
    if (!valid.HasValue()) {
        return valid.Error();
    }
    return std::move(std::move(parsed).Value().calibration);
}

} // namespace Varnel::CalibrationClient
