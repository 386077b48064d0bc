/*
 * Writes the metadata of a capture as JSON text and reads the "meta.json" of an extracted package
 * back. Writing produces a single format version, while reading accepts a range of them and looks
 * for each section where that version keeps it. ReadDocument takes the version first, then
 * channels, device and settings, since later steps depend on the earlier ones. The readers report
 * a bad package through FailRead, whose exception ReadExtractedCapturePackage turns into an error
 * result.
 */
#include "metadata_sections.h"

#include "automation_app/channel_identity.h"
#include "capture_file/capture_file_helpers.h"
#include "mso_device/board/afe_config.h"
#include "mso_device/board/mso_firmware_records.h"
#include "mso_device/instruments/mso_logic_analyzer_data.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <variant>

namespace Varnel::Automation::CaptureMetadata {

namespace {

// Also the newest version the reader accepts, so raising it opens the reader to the new layout as
// well.
constexpr int kWrittenVersion = 22;
// Between the two limits the layout changes three times: up to 7 the data sit under
// "rapidDataStore", up to 15 a channel is a plain type and index, and up to 17 the device sits
// inside the capture settings.
constexpr int kOldestVersion = 4;
constexpr size_t kPoolChunkBytes = 64 * 1024;

// The value must already be known to be a string. The view points into the document and must not
// outlive it.
std::string_view StringOf(const JsonValue& value) { return {value.GetString(), value.GetStringLength()}; }

bool WithinChannelBounds(int64_t value) { return value >= 0 && value <= kMaxChannelIndex; }

// A number used as a channel index: finite and within the package's bounds.
std::optional<int32_t> ChannelIndexOf(const JsonValue* value)
{
    if (value == nullptr || !value->IsNumber()) {
        return std::nullopt;
    }
    const double number = value->GetDouble();
    // The negated form also rejects NaN, for which both comparisons are false. It has to come
    // before the cast, since converting a double that int32_t cannot hold is undefined.
    if (!(number >= 0.0 && number <= static_cast<double>(kMaxChannelIndex))) {
        return std::nullopt;
    }
    // A fraction is cut off, so 3.7 is read as index 3.
    return static_cast<int32_t>(number);
}

// The first row of an identity wins. Null makes WriteRow use the channel's default display name.
const ChannelRow* FindRowName(const std::vector<ChannelRow>& rows, const ChannelIdentity& identity)
{
    for (const ChannelRow& row : rows) {
        if (row.mIdentity == identity) {
            return &row;
        }
    }
    return nullptr;
}

// The fixed-range scope channel setting that gives an oscilloscope row its
// analog scale, if any.
const ScopeChannelSettings* AnalogScaleOf(const VnlCaptureContents& contents, const ChannelIdentity& identity)
{
    if (!contents.mUsesMsoChannelSettings) {
        return nullptr;
    }
    const auto* settings = std::get_if<MsoDeviceSettings>(&contents.mMetadata.mDevice);
    const auto* scopeChannel = std::get_if<ScopeChannel>(&identity);
    // The order of these tests matters: settings is checked before mScope is read, and a negative
    // index is ruled out before the cast to size_t would turn it into a huge one.
    if (settings == nullptr || !settings->mScope || scopeChannel == nullptr ||
        scopeChannel->mType != DataSourceType::Analog || scopeChannel->mIndex < 0 ||
        static_cast<size_t>(scopeChannel->mIndex) >= settings->mScope->mChannels.size()) {
        return nullptr;
    }
    const ScopeChannelSettings& channel = settings->mScope->mChannels[static_cast<size_t>(scopeChannel->mIndex)];
    // A range of zero or less counts as no fixed range, as it would give WriteRow a scale of zero
    // or less per pixel.
    return channel.mFixVoltageRange && channel.mFixedVoltageRange > 0.0 ? &channel : nullptr;
}

// Builds the display row that accompanies a channel. The analog members are added just for a scope
// channel with a fixed voltage range; other rows do without them.
JsonValue WriteRow(const VnlCaptureContents& contents, const VnlChannel& channel, uint64_t position,
                   JsonAllocator& allocator)
{
    const ScopeChannelSettings* scale = AnalogScaleOf(contents, channel.mIdentity);
    JsonValue row(rapidjson::kObjectType);
    // The position is padded to twelve digits, so position 7 ends in "000000000007". The ids are
    // unique within a file because the caller raises the position for each channel.
    row.AddMember("id", Text(fmt::format("00000000-0000-0000-0000-{:012}", position), allocator), allocator);
    row.AddMember("type", "channel", allocator);
    // The scale below divides by the same 200, so both must change together. A fixed range of 10 V
    // then gives 0.05 V per pixel and fills the row exactly.
    row.AddMember("height", scale != nullptr ? 200 : 45, allocator);
    row.AddMember("isMarkedHidden", false, allocator);
    const ChannelRow* name = FindRowName(contents.mMetadata.mRows, channel.mIdentity);
    row.AddMember("name", Text(name != nullptr ? name->mName : ChannelDisplayName(channel.mIdentity), allocator),
                  allocator);
    row.AddMember("channel", ChannelJsonObject(channel.mIdentity, allocator), allocator);
    if (scale != nullptr) {
        row.AddMember("analogScalePerPixel", scale->mFixedVoltageRange / 200.0, allocator);
        row.AddMember("analogViewportCenterValue", scale->mFixedOffsetVoltage, allocator);
        row.AddMember("analogUnit", "V", allocator);
    }
    return row;
}

// A marker flagged as time origin takes precedence, the first one if there are several. Without
// one, the origin is the trigger or else the start of the capture.
JsonValue WriteTimeOrigin(const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    JsonValue t0(rapidjson::kObjectType);
    for (size_t i = 0; i < contents.mMarkers.size(); ++i) {
        if (contents.mMarkers[i].mIsTimeOrigin) {
            t0.AddMember("type", "marker", allocator);
            t0.AddMember("value", contents.mMarkers[i].mTimeSeconds, allocator);
            // The id is the marker's position in mMarkers, so it depends on the order of that
            // list.
            t0.AddMember("id", static_cast<uint64_t>(i), allocator);
            return t0;
        }
    }
    // The origin is a trigger only where the capture holds one: a trigger
    // capture stopped before its trigger counts from its start, as
    // "digitalTriggerTime" -1 says. An MSO capture's is a trigger capture's.
    const bool hasTrigger =
        contents.mDigitalTriggerSeconds.has_value() &&
        (IsKavroCapture(contents.mMetadata) || std::holds_alternative<TriggerCapture>(contents.mMetadata.mCaptureMode));
    // StringRef stores the pointer without copying, which is fine for literals as they outlive the
    // document.
    t0.AddMember("type", rapidjson::StringRef(hasTrigger ? "trigger" : "startOfCapture"), allocator);
    return t0;
}

// The data id -> digital channel number map the analyzer writer resolves
// channel settings with.
std::unordered_map<std::string, int32_t> BuildDataIdChannelMap(const VnlCaptureContents& contents)
{
    std::unordered_map<std::string, int32_t> map;
    for (const VnlChannel& channel : contents.mChannels) {
        const auto number = DigitalChannelNumber(channel.mIdentity);
        // Channels without a data id or without a digital number are left out. If a data id occurs
        // twice, emplace keeps the first number.
        if (channel.mDataId && number) {
            map.emplace(*channel.mDataId, *number);
        }
    }
    return map;
}

// Finds a Kavro device where the given version keeps it: up to 7 in the session's capture
// settings, or failing that in its next capture settings; from 8 to 17 in the data's capture
// settings; from 18 as "legacyDevice". Null is no error here, because an MSO capture has no such
// object.
const JsonValue* FindDeviceObject(const JsonValue& document, int version)
{
    if (version <= 7) {
        if (const JsonValue* device = FindJsonPath(&document, {"session", "captureSettings", "connectedDevice"})) {
            return device;
        }
        return FindJsonPath(&document, {"session", "nextCaptureSettings", "connectedDevice"});
    }
    if (version <= 17) {
        return FindJsonPath(&document, {"data", "captureSettings", "connectedDevice"});
    }
    return FindJsonPath(&document, {"data", "legacyDevice"});
}

// The port alone tells an oscilloscope channel from a probe line; an entry
// whose "instrumentType" names another instrument, or none the device has, is
// refused. Entries without one are read by their port.
void CheckInstrumentType(const JsonValue& entry, const ChannelIdentity& identity)
{
    const JsonValue* type = FindJsonMember(&entry, "instrumentType");
    // Legacy channels belong to no instrument, so an "instrumentType" beside one is not looked at.
    if (type == nullptr || std::holds_alternative<LegacyChannel>(identity)) {
        return;
    }
    const std::string_view expected =
        std::holds_alternative<ScopeChannel>(identity) ? "Oscilloscope" : "LogicAnalyzer";
    if (!type->IsString() || StringOf(*type) != expected) {
        FailRead("The capture holds a channel its device cannot have.");
    }
}

// Reads one "binData" entry. Before version 16 the channel is given by a type text and an index,
// from 16 on by a channel object. An unusable entry refuses the whole package, unlike an unusable
// row name, which is skipped.
VnlChannel ReadPackageChannel(const JsonValue& entry, int version, const std::filesystem::path& directory)
{
    const JsonValue* file = FindJsonMember(&entry, "file");
    const std::string noFile = "A channel in the capture does not say which file holds its data.";
    if (file == nullptr || !file->IsString()) {
        FailRead(noFile);
    }
    VnlChannel channel;
    if (version < 16) {
        const JsonValue* type = FindJsonMember(&entry, "type");
        const std::optional<int32_t> index = ChannelIndexOf(FindJsonMember(&entry, "index"));
        if (type == nullptr || !type->IsString() || !index) {
            FailRead(kMalformedChannel);
        }
        const auto kind = DataSourceTypeFromText(StringOf(*type));
        if (!kind) {
            FailRead(fmt::format("The capture contains a channel of an unsupported type \"{}\".",
                                 Utilities::EchoedText(StringOf(*type))));
        }
        channel.mIdentity = LegacyChannel{*kind, *index};
    } else {
        auto identity = ReadChannelObject(entry);
        if (!identity.HasValue()) {
            FailRead(identity.Error());
        }
        channel.mIdentity = identity.Value();
        CheckInstrumentType(entry, channel.mIdentity);
    }
    // The data id is optional; without one the channel is still read.
    const JsonValue* dataId = FindJsonPath(&entry, {"dataId", "value"});
    if (dataId != nullptr && dataId->IsString()) {
        channel.mDataId = std::string(StringOf(*dataId));
    }
    const std::string_view fileText = StringOf(*file);
    // Just the part after the last slash or backslash is kept, so "./digital-0.bin" becomes
    // "digital-0.bin". A text that ends in a separator leaves an empty name, which is refused
    // below.
    const size_t separator = fileText.find_last_of("/\\");
    const std::string_view name = separator == std::string_view::npos ? fileText : fileText.substr(separator + 1);
    // The name must stay a file inside the extraction folder.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
        FailRead(noFile);
    }
    channel.mDataFile = directory / std::string(name);
    return channel;
}

// Row names are a convenience, so rows that cannot be read are passed over instead of failing the
// load. A channel without a row here gets its default name when it is saved again.
std::vector<ChannelRow> ReadRowNames(const JsonValue* rows)
{
    std::vector<ChannelRow> names;
    if (rows == nullptr || !(rows->IsArray() || rows->IsObject())) {
        return names;
    }
    const auto readRow = [&](const JsonValue& row) {
        const JsonValue* name = FindJsonMember(&row, "name");
        if (name == nullptr || !name->IsString()) {
            return;
        }
        // Once a row has a "channel" object, that object decides alone; the older type and index
        // members are not tried, even if it cannot be read.
        if (const JsonValue* channel = FindJsonMember(&row, "channel")) {
            auto identity = ReadChannelObject(*channel);
            if (identity.HasValue()) {
                names.push_back(ChannelRow{identity.Value(), std::string(StringOf(*name))});
            }
            return;
        }
        const JsonValue* type = FindJsonMember(&row, "type");
        const std::optional<int32_t> index = ChannelIndexOf(FindJsonMember(&row, "index"));
        const auto kind = type != nullptr && type->IsString() ? DataSourceTypeFromText(StringOf(*type)) : std::nullopt;
        if (kind && index) {
            names.push_back(ChannelRow{LegacyChannel{*kind, *index}, std::string(StringOf(*name))});
        }
    };
    if (rows->IsArray()) {
        for (const JsonValue& row : rows->GetArray()) {
            readRow(row);
        }
    } else {
        // In the object form the keys are ignored and each member's value is read as a row.
        for (auto member = rows->MemberBegin(); member != rows->MemberEnd(); ++member) {
            readRow(member->value);
        }
    }
    return names;
}

std::optional<GraphTime> ReadStartTime(const JsonValue* value)
{
    // A null value, as passed when the start time is absent, finds no member and ends in nullopt.
    const JsonValue* whole = FindJsonMember(value, "unixTimeMilliseconds");
    if (whole == nullptr || !whole->IsNumber()) {
        return std::nullopt;
    }
    int64_t milliseconds = 0;
    // Integers are taken directly, because going through a double would round values beyond 2^53.
    if (whole->IsInt64()) {
        milliseconds = whole->GetInt64();
    } else {
        const double number = whole->GetDouble();
        // Only numbers an int64 can hold.
        if (!(number >= -9.2e18 && number <= 9.2e18)) {
            return std::nullopt;
        }
        milliseconds = static_cast<int64_t>(number);
    }
    GraphTime time;
    time.mUnixTimeMilliseconds = milliseconds;
    // Optional: an absent or non-numeric member counts as zero.
    time.mFractionalMilliseconds = GetDoubleMember(value, "fractionalMilliseconds", 0.0);
    return time;
}

// Gives nullopt for a file that is absent, not regular, above the size limit or impossible to
// open. The caller treats these alike.
std::optional<std::string> ReadMetadataFile(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    // The size is tested before reading, so an oversized file is not pulled into memory. The error
    // must be tested as well, since it tells a failed query from a real size.
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxMetadataBytes) {
        return std::nullopt;
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The inputs of an MSO: its oscilloscope channels, each with its waveform and
// its digital signal, and the smart-cable lines of its probe ports 1 to 5.
bool MsoHasChannel(const ChannelIdentity& identity)
{
    if (const auto* scope = std::get_if<ScopeChannel>(&identity)) {
        return scope->mIndex >= 0 && scope->mIndex < static_cast<int64_t>(MsoConstants::MaxScopeChannels);
    }
    if (const auto* probe = std::get_if<DigitalProbeChannel>(&identity)) {
        // Ports count from 1 and include the upper limit, while lines count from 0 and exclude it.
        return probe->mPortIndex >= 1 && probe->mPortIndex <= static_cast<int64_t>(kSmartCablePortCount) &&
               probe->mIndex >= 0 && probe->mIndex < static_cast<int64_t>(kSmartCableChannelCount);
    }
    return false;
}

// Each channel is listed once, and a Kavro model's or the MSO's channels are
// ones the device has; a package that breaks either is refused.
void CheckChannelsFitTheDevice(const std::vector<VnlChannel>& channels, DeviceType deviceType)
{
    for (auto channel = channels.begin(); channel != channels.end(); ++channel) {
        // Searches just the entries before the current one, so reaching the current one means
        // there is no duplicate. Two entries of one identity would also share a data file name
        // when saved, as ChannelDataFileName depends on nothing else. The cost grows with the
        // square of the list, which kMaxPackageChannels bounds.
        if (std::find_if(channels.begin(), channel, [&](const VnlChannel& earlier) {
                return earlier.mIdentity == channel->mIdentity;
            }) != channel) {
            FailRead(fmt::format("The capture lists channel \"{}\" more than once.",
                                 DataSourceIdString(channel->mIdentity)));
        }
    }
    if (deviceType == DeviceType::Mso) {
        for (const VnlChannel& channel : channels) {
            // Tested before MsoHasChannel, which would refuse the channel too, so that the wrong
            // kind of channel gets its own message.
            if (std::holds_alternative<LegacyChannel>(channel.mIdentity)) {
                FailRead("The capture holds a channel its device cannot have.");
            }
            if (!MsoHasChannel(channel.mIdentity)) {
                FailRead(fmt::format("The capture holds channel \"{}\", which its device does not have.",
                                     DataSourceIdString(channel.mIdentity)));
            }
        }
        return;
    }
    const auto counts = ChannelCountsForDeviceType(deviceType);
    // For a device type without known counts there is nothing to compare with, so its channels are
    // accepted beyond the duplicate check.
    if (!counts) {
        return;
    }
    for (const VnlChannel& channel : channels) {
        const auto* legacy = std::get_if<LegacyChannel>(&channel.mIdentity);
        if (legacy == nullptr) {
            FailRead("The capture holds a channel its device cannot have.");
        }
        const uint32_t count = legacy->mType == DataSourceType::Digital ? counts->first : counts->second;
        // The negative test must precede the cast to unsigned. With a count of 0, as for analog
        // channels of the plain Kavro, even index 0 is refused.
        if (legacy->mIndex < 0 || static_cast<uint32_t>(legacy->mIndex) >= count) {
            FailRead(fmt::format("The capture holds channel \"{}\", which its device does not have.",
                                 DataSourceIdString(channel.mIdentity)));
        }
    }
}

// Fills the package from the metadata text and throws through FailRead at the first thing it
// cannot accept. The package may then be half filled and must be dropped. Its mDirectory has to be
// set beforehand, because the channel files are resolved against it.
void ReadDocument(VnlCapturePackage& package, const std::string& text)
{
    const std::filesystem::path& directory = package.mDirectory.Path();
    rapidjson::Document document;
    // Iterative parsing: nesting depth cannot exhaust the stack.
    // Text that is not valid UTF-8 is refused as unreadable.
    // Full precision: the writer's shortest digits read back as the very
    // double written (the default parse misses the last bit of some), so a
    // loaded capture's start, trigger and marker times equal the saved ones.
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                   rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        FailRead("The capture's metadata could not be read.");
    }
    const JsonValue* versionValue = FindJsonMember(&document, "version");
    // Everything below depends on the version, so a guess is not an option. IsInt refuses a text
    // and also a number written as 22.0.
    if (versionValue == nullptr || !versionValue->IsInt()) {
        FailRead("The capture does not say what format it is in.");
    }
    const int version = versionValue->GetInt();
    if (version < kOldestVersion) {
        FailRead(fmt::format("The capture is in format version {}, which is too old to open.", version));
    }
    if (version > kWrittenVersion) {
        FailRead(fmt::format("The capture is in format version {}, which is newer than the latest supported version {}.",
                             version, kWrittenVersion));
    }
    // May be null. FindJsonMember accepts that, so optional members simply count as absent and
    // required ones fail with their own message.
    const JsonValue* root = FindJsonMember(&document, version <= 7 ? "rapidDataStore" : "data");

    const std::filesystem::path triggerStore = directory / "trigger-store.bin";
    std::error_code error;
    // The trigger store is optional and recognized by its presence in the folder, not by an entry
    // in the metadata.
    if (std::filesystem::is_regular_file(triggerStore, error)) {
        package.mTriggerStoreFile = triggerStore;
    }

    const JsonValue* binData = FindJsonMember(&document, "binData");
    // IsArray has to come first, since Empty may be asked of an array alone.
    if (binData == nullptr || !binData->IsArray() || binData->Empty()) {
        FailRead("The capture does not contain any channel data.");
    }
    // Checked before any entry is read, which also bounds the pairwise search in
    // CheckChannelsFitTheDevice.
    if (binData->Size() > kMaxPackageChannels) {
        FailRead(kMalformedChannel);
    }
    for (const JsonValue& entry : binData->GetArray()) {
        package.mChannels.push_back(ReadPackageChannel(entry, version, directory));
    }

    VnlCaptureMetadata& metadata = package.mMetadata;
    metadata.mRows = ReadRowNames(version <= 7 ? FindJsonPath(&document, {"session", "channelSettings"})
                                               : FindJsonPath(&document, {"data", "rowsSettings"}));

    const JsonValue* kavroDevice = FindDeviceObject(document, version);
    const JsonValue* msoDevice = FindJsonPath(&document, {"data", "msoDevice"});
    // Exactly one device must be described, because it decides how settings are read and which
    // channels are allowed.
    if (kavroDevice != nullptr && msoDevice != nullptr) {
        FailRead("The capture describes more than one device.");
    }
    if (kavroDevice == nullptr && msoDevice == nullptr) {
        FailRead("The capture does not describe the device that recorded it.");
    }
    const JsonValue* device = kavroDevice != nullptr ? kavroDevice : msoDevice;
    const JsonValue* deviceId = FindJsonMember(device, "deviceId");
    if (deviceId == nullptr || !deviceId->IsString()) {
        FailRead("The capture does not record its device's id.");
    }
    metadata.mDeviceId = std::string(StringOf(*deviceId));
    if (kavroDevice != nullptr) {
        const JsonValue* deviceType = FindJsonMember(device, "deviceType");
        if (deviceType == nullptr || !deviceType->IsString()) {
            FailRead("The capture does not record its device's type.");
        }
        // An unlisted type name becomes Unknown and the capture is still read, without a limit on
        // its channel indices.
        metadata.mDeviceType = ParseSavedDeviceType(StringOf(*deviceType));
        metadata.mIsSimulation = GetBoolMember(device, "isSimulation", false);
        metadata.mDevice = ReadLegacySettings(root);
    } else {
        metadata.mDeviceType = DeviceType::Mso;
        metadata.mIsSimulation = GetBoolMember(device, "isDemoDevice", false);
        metadata.mDevice = ReadMsoDeviceAndSettings(root, *device);
    }

    // Needs both the channel list and the device type, so it cannot run earlier.
    CheckChannelsFitTheDevice(package.mChannels, metadata.mDeviceType);

    metadata.mCaptureMode = ReadCaptureSettings(root);
    const JsonValue* captureSettings = FindJsonMember(root, "captureSettings");
    // The trigger channel is optional, and one that cannot be read is left out without failing the
    // load.
    if (const JsonValue* eventChannel = FindJsonPath(captureSettings, {"triggerSettings", "eventChannel"})) {
        auto identity = ReadChannelObject(*eventChannel);
        if (identity.HasValue()) {
            metadata.mTriggerChannel = identity.Value();
        }
    }
    if (const JsonValue* buffer = FindJsonMember(captureSettings, "bufferSizeMb");
        buffer != nullptr && buffer->IsNumber()) {
        // Converted from units of 1048576 bytes, so 2.5 becomes 2621440 bytes. The range is tested
        // on the double, since casting a negative or too large one to uint64_t is undefined.
        const double bytes = buffer->GetDouble() * 1048576.0;
        // Only sizes an unsigned 64-bit count can hold.
        if (!(bytes >= 0.0 && bytes < 18446744073709551616.0)) {
            FailRead("The capture's metadata could not be read.");
        }
        metadata.mBufferSizeBytes = static_cast<uint64_t>(bytes);
    }
    metadata.mCaptureNotes = GetStringMember(root, "captureNotes", "");
    metadata.mMarkers = ReadTimingMarkers(root);

    const auto start = ReadStartTime(FindJsonMember(root, "captureStartTime"));
    // The start time is required, in contrast to the notes above, which default to an empty text.
    if (!start) {
        FailRead("The capture does not record when it started.");
    }
    metadata.mCaptureStartTime = *start;

    if (const JsonValue* analyzers = FindJsonMember(root, "analyzers")) {
        // Analyzers may be listed in an array or as the members of an object. The limit is applied
        // to either form before an entry is read.
        if ((analyzers->IsArray() && analyzers->Size() > kMaxPackageAnalyzers) ||
            (analyzers->IsObject() && analyzers->MemberCount() > kMaxPackageAnalyzers)) {
            FailRead(fmt::format("The capture lists more than {} analyzers.", kMaxPackageAnalyzers));
        }
        // An entry that cannot be parsed refuses the package. That is stricter than
        // ReAddAnalyzers, which skips an analyzer that parsed but cannot be added.
        const auto readAnalyzer = [&](const JsonValue& entry) {
            auto analyzer = ReadPersistedAnalyzer(entry);
            if (!analyzer.HasValue()) {
                FailRead(analyzer.Error());
            }
            package.mAnalyzers.push_back(std::move(analyzer).Value());
        };
        if (analyzers->IsArray()) {
            for (const JsonValue& entry : analyzers->GetArray()) {
                readAnalyzer(entry);
            }
        } else if (analyzers->IsObject()) {
            for (auto member = analyzers->MemberBegin(); member != analyzers->MemberEnd(); ++member) {
                readAnalyzer(member->value);
            }
        } else {
            FailRead("The capture's analyzer list is malformed.");
        }
    }
    if (const JsonValue* hlas = FindJsonMember(root, "highLevelAnalyzers")) {
        // Only an array is accepted here, unlike the analyzer list. An absent member means there
        // are none.
        if (!hlas->IsArray()) {
            FailRead("The capture's high level analyzer list is malformed.");
        }
        if (hlas->Size() > kMaxPackageAnalyzers) {
            FailRead(fmt::format("The capture lists more than {} high level analyzers.", kMaxPackageAnalyzers));
        }
        for (const JsonValue& entry : hlas->GetArray()) {
            auto hla = ReadPersistedHla(entry);
            if (!hla.HasValue()) {
                FailRead(hla.Error());
            }
            package.mHighLevelAnalyzers.push_back(std::move(hla).Value());
        }
    }

    const JsonValue* triggerTime = FindJsonMember(root, "digitalTriggerTime");
    // A negative time means the capture has no trigger; SerializeCaptureMetadata writes -1 for
    // that, and it comes back as an empty value. A trigger at exactly 0 is kept.
    if (triggerTime != nullptr && triggerTime->IsNumber() && triggerTime->GetDouble() >= 0.0) {
        package.mDigitalTriggerSeconds = triggerTime->GetDouble();
    }
}

} // namespace

// Leaves nested readers with an exception, so they need not pass errors up. Callers count on it
// not returning, since they go on to dereference what they have just tested. The readers must
// therefore run inside the try block of ReadExtractedCapturePackage.
void FailRead(std::string message) { throw MetadataReadError{std::move(message)}; }

// This rapidjson constructor copies the characters into the allocator, so temporaries such as
// formatted strings can be passed.
JsonValue Text(std::string_view text, JsonAllocator& allocator)
{
    return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Judged by the kind of settings held, not by the device type, so a capture with legacy settings
// and an Unknown type still counts.
bool IsKavroCapture(const VnlCaptureMetadata& metadata)
{
    return std::holds_alternative<LegacyDeviceSettings>(metadata.mDevice);
}

// Adds the package's index bounds to what ChannelIdentityFromJson accepts. It returns an error
// instead of throwing because its callers differ: a data channel refuses the package, while a row
// name or trigger channel is just left out.
Result<ChannelIdentity, std::string> ReadChannelObject(const JsonValue& value)
{
    auto identity = ChannelIdentityFromJson(value);
    if (!identity.HasValue()) {
        return identity;
    }
    const bool inBounds = std::visit(
        [](const auto& channel) {
            using Channel = std::decay_t<decltype(channel)>;
            // Probe channels are the one kind with a port, which needs the same bounds as the
            // index.
            if constexpr (std::is_same_v<Channel, DigitalProbeChannel>) {
                return WithinChannelBounds(channel.mPortIndex) && WithinChannelBounds(channel.mIndex);
            } else {
                return WithinChannelBounds(channel.mIndex);
            }
        },
        identity.Value());
    if (!inBounds) {
        return std::string(kMalformedChannel);
    }
    return identity;
}

} // namespace Varnel::Automation::CaptureMetadata

namespace Varnel::Automation {

using namespace CaptureMetadata;

// Builds the complete document in memory and returns it as text. Channels and rows are filled in
// one pass, so both arrays have the same order. The metadata must hold legacy or MSO device
// settings, since whatever is not legacy is fetched as MSO settings and std::get throws on a
// mismatch.
std::string SerializeCaptureMetadata(const VnlCaptureContents& contents)
{
    // Declared before the document so that it outlives it: the document's values live in this
    // pool, which grows in steps of at least 64 KiB.
    rapidjson::MemoryPoolAllocator<> pool(kPoolChunkBytes);
    rapidjson::Document document(rapidjson::kObjectType, &pool);
    JsonAllocator& allocator = document.GetAllocator();
    document.AddMember("version", kWrittenVersion, allocator);

    JsonValue binData(rapidjson::kArrayType);
    JsonValue rows(rapidjson::kArrayType);
    uint64_t position = 0;
    for (const VnlChannel& channel : contents.mChannels) {
        JsonValue entry = ChannelJsonObject(channel.mIdentity, allocator);
        if (channel.mDataId) {
            JsonValue dataId(rapidjson::kObjectType);
            dataId.AddMember("value", Text(*channel.mDataId, allocator), allocator);
            entry.AddMember("dataId", dataId, allocator);
        }
        // The leading "./" is dropped again by ReadPackageChannel, which keeps the last path
        // component.
        entry.AddMember("file", Text("./" + ChannelDataFileName(channel.mIdentity), allocator), allocator);
        // Adding a value to an array or object moves it and leaves the source null, so an entry
        // must be complete before this. The same holds for the sections added to data below.
        binData.PushBack(entry, allocator);
        rows.PushBack(WriteRow(contents, channel, position, allocator), allocator);
        ++position;
    }
    document.AddMember("binData", binData, allocator);

    const bool kavro = IsKavroCapture(contents.mMetadata);
    JsonValue data(rapidjson::kObjectType);
    WriteViewStateSections(data, contents, allocator);
    data.AddMember("analyzers", WriteAnalyzersSection(contents.mAnalyzers, BuildDataIdChannelMap(contents), allocator),
                   allocator);
    data.AddMember("highLevelAnalyzers", WriteHighLevelAnalyzersSection(contents.mHighLevelAnalyzers, allocator),
                   allocator);
    JsonValue start(rapidjson::kObjectType);
    start.AddMember("unixTimeMilliseconds", contents.mMetadata.mCaptureStartTime.mUnixTimeMilliseconds, allocator);
    start.AddMember("fractionalMilliseconds", contents.mMetadata.mCaptureStartTime.mFractionalMilliseconds, allocator);
    data.AddMember("captureStartTime", start, allocator);
    if (kavro) {
        data.AddMember("legacyDevice", WriteLegacyDevice(contents, allocator), allocator);
        data.AddMember("legacySettings", WriteLegacySettings(contents, allocator), allocator);
        JsonValue calibration = WriteLegacyDeviceCalibration(contents, allocator);
        // A null value says there is no calibration to write; the member is then left out instead
        // of being stored as null.
        if (!calibration.IsNull()) {
            data.AddMember("legacyDeviceCalibration", calibration, allocator);
        }
    } else {
        data.AddMember("msoDevice", WriteMsoDevice(contents, allocator), allocator);
        data.AddMember("msoSettings",
                       WriteMsoSettings(std::get<MsoDeviceSettings>(contents.mMetadata.mDevice), allocator), allocator);
    }
    data.AddMember("rowsSettings", rows, allocator);
    JsonValue timeManager(rapidjson::kObjectType);
    timeManager.AddMember("t0", WriteTimeOrigin(contents, allocator), allocator);
    data.AddMember("timeManager", timeManager, allocator);
    // Always written, with -1 for a capture without a trigger. The reader takes any negative time
    // as none.
    data.AddMember("digitalTriggerTime", contents.mDigitalTriggerSeconds.value_or(-1.0), allocator);
    // Added last, because data is null once it has been moved into the document.
    document.AddMember("data", data, allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Takes over the extraction folder. On success the returned package owns it, so the data files
// last as long as the package. On failure the local package is destroyed and deletes the folder
// with it.
Result<VnlCapturePackage, std::string> ReadExtractedCapturePackage(TemporaryDirectory directory)
{
    VnlCapturePackage package;
    package.mDirectory = std::move(directory);
    const auto text = ReadMetadataFile(package.mDirectory.Path() / "meta.json");
    if (!text) {
        return std::string("The capture is missing its metadata.");
    }
    // Just MetadataReadError becomes an error result; other exceptions, such as a failed
    // allocation, pass through to the caller.
    try {
        ReadDocument(package, *text);
    } catch (const MetadataReadError& error) {
        return error.mMessage;
    }
    return package;
}

} // namespace Varnel::Automation
