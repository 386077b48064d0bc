/*
 * Converts between capture contents and the JSON sections that hold a capture's view state.
 * Writing appends fixed defaults, timing markers, optional notes, the visible time window and the
 * capture settings to an object supplied by the caller. Reading goes the other way for markers
 * alone, turning the JSON map back into a list ordered by id. Marker ids exist just in the JSON:
 * they are numbered from the list position on writing and dropped after sorting on reading.
 */
#include "metadata_sections.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <string>

namespace Varnel::Automation::CaptureMetadata {

namespace {

// Lower bound for the written time scale, so an empty, reversed or NaN range still gives a
// positive span.
constexpr double kMinimumSpanSeconds = 0.000001;

bool IsMsoTriggerCapture(const VnlCaptureContents& contents)
{
    return std::holds_alternative<MsoDeviceSettings>(contents.mMetadata.mDevice) &&
           std::holds_alternative<TriggerCapture>(contents.mMetadata.mCaptureMode);
}

JsonValue WriteRenderViewState(const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    double begin = 0.0;
    // Without a data range the view covers one second starting at zero.
    double span = 1.0;
    if (contents.mDataTimeRange) {
        begin = contents.mDataTimeRange->first;
        span = contents.mDataTimeRange->second - begin;
        // Also when the span is not a number.
        if (!(span > kMinimumSpanSeconds)) {
            span = kMinimumSpanSeconds;
        }
    }
    JsonValue state(rapidjson::kObjectType);
    if (IsMsoTriggerCapture(contents)) {
        // The offset is the left edge relative to the trigger: a range starting at 2.0 with the
        // trigger at 2.5 gives -0.5. With no known trigger, minus half the span puts it mid-view,
        // so a span of 4 gives -2. This relies on the span having been clamped already.
        const double offset =
            contents.mDigitalTriggerSeconds ? begin - *contents.mDigitalTriggerSeconds : -span / 2.0;
        state.AddMember("type", "PanAndZoomAndDisplayMode", allocator);
        state.AddMember("displayMode", "Recording", allocator);
        state.AddMember("triggerOffset", offset, allocator);
        state.AddMember("timeScaleSeconds", span, allocator);
        state.AddMember("minWaveformConfigurationCallIdForNewTriggers", 0, allocator);
    } else {
        state.AddMember("type", "PanAndZoom", allocator);
        state.AddMember("timeScaleSeconds", span, allocator);
        state.AddMember("leftEdgeTimeSec", begin, allocator);
    }
    return state;
}

} // namespace

// The data argument must already be a JSON object, and AddMember does not look for duplicate
// names, so call this once per object.
void WriteViewStateSections(JsonValue& data, const VnlCaptureContents& contents, JsonAllocator& allocator)
{
    data.AddMember("measurements", JsonValue(rapidjson::kArrayType), allocator);
    data.AddMember("name", "Capture", allocator);
    JsonValue dataTable(rapidjson::kObjectType);
    dataTable.AddMember("columns", JsonValue(rapidjson::kObjectType), allocator);
    // AddMember moves the value and leaves the source null, so each nested object is filled before
    // it is attached.
    data.AddMember("dataTable", dataTable, allocator);

    JsonValue markers(rapidjson::kObjectType);
    uint64_t id = 0;
    for (const CaptureMarker& marker : contents.mMarkers) {
        JsonValue object(rapidjson::kObjectType);
        object.AddMember("id", id, allocator);
        object.AddMember("label", Text(marker.mLabel, allocator), allocator);
        object.AddMember("isSelected", false, allocator);
        object.AddMember("timeSec", marker.mTimeSeconds, allocator);
        if (!marker.mNote.empty()) {
            object.AddMember("note", Text(marker.mNote, allocator), allocator);
        }
        // The key is the same id as text, so the first marker is stored under "0" with id 0.
        markers.AddMember(Text(std::to_string(id), allocator), object, allocator);
        ++id;
    }
    JsonValue timingMarkers(rapidjson::kObjectType);
    timingMarkers.AddMember("markers", markers, allocator);
    timingMarkers.AddMember("pairs", JsonValue(rapidjson::kObjectType), allocator);
    data.AddMember("timingMarkers", timingMarkers, allocator);

    if (!contents.mMetadata.mCaptureNotes.empty()) {
        data.AddMember("captureNotes", Text(contents.mMetadata.mCaptureNotes, allocator), allocator);
    }
    data.AddMember("renderViewState", WriteRenderViewState(contents, allocator), allocator);
    data.AddMember("captureSettings", WriteCaptureSettings(contents, allocator), allocator);
}

std::vector<CaptureMarker> ReadTimingMarkers(const JsonValue* root)
{
    std::vector<CaptureMarker> result;
    const JsonValue* markers = FindJsonPath(root, {"timingMarkers", "markers"});
    if (markers == nullptr || !markers->IsObject()) {
        return result;
    }
    // Kept optional because 0 is a valid marker id; when it stays empty, no marker is flagged as
    // the time origin.
    std::optional<uint64_t> originId;
    const JsonValue* t0 = FindJsonPath(root, {"timeManager", "t0"});
    if (GetStringMember(t0, "type", "") == "marker") {
        const JsonValue* id = FindJsonMember(t0, "id");
        if (id != nullptr && id->IsUint64()) {
            originId = id->GetUint64();
        }
    }
    std::vector<std::pair<uint64_t, CaptureMarker>> kept;
    for (auto member = markers->MemberBegin(); member != markers->MemberEnd(); ++member) {
        const JsonValue& value = member->value;
        const JsonValue* id = FindJsonMember(&value, "id");
        const JsonValue* time = FindJsonMember(&value, "timeSec");
        // One malformed entry is skipped without rejecting the rest. Negative or fractional ids
        // fail the check, while whole-number times pass and are converted to double.
        if (id == nullptr || !id->IsUint64() || time == nullptr || !time->IsNumber()) {
            continue;
        }
        CaptureMarker marker;
        marker.mTimeSeconds = time->GetDouble();
        marker.mLabel = GetStringMember(&value, "label", "");
        marker.mNote = GetStringMember(&value, "note", "");
        marker.mIsTimeOrigin = originId && *originId == id->GetUint64();
        kept.emplace_back(id->GetUint64(), std::move(marker));
    }
    // Sorts by numeric id because member order in the JSON need not follow it; as text, "10" would
    // come before "2". Entries sharing an id are all kept, in unspecified relative order.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    result.reserve(kept.size());
    for (auto& [id, marker] : kept) {
        result.push_back(std::move(marker));
    }
    return result;
}

} // namespace Varnel::Automation::CaptureMetadata
