/*
 * Checks the JSON form of the frame records: configuration, trigger info, frame start event and
 * rendered frame. Most inputs start from a valid text, kDefaultConfiguration, EventJson or
 * FrameJson, which a test extends with further members or alters through Replaced, so a refusal
 * can be traced to the one member that was changed. Reads happen member by member in a fixed
 * order, and several tests pin down what a target object holds after a read has failed halfway.
 * Others cover optional members, which are left out when empty, and maps, whose entries may be
 * null.
 */
#include "rendering_manager_node/frame_records.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::ExpectRoundTrip;
using Testing::FromJson;
using Testing::InvalidArgument;
using Testing::MissingValue;
using Testing::OutOfRange;
using Testing::ParseJson;
using Testing::ReadJson;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WriteWithConverter;
using Testing::WrongKind;

// Serves both as the golden text of a default FrameConfiguration and as the valid base for altered
// ones, and it is embedded in the frame start event texts as well. A changed default therefore has
// to be changed here too.
constexpr const char* kDefaultConfiguration = R"({
    "followViewMode": "Disabled", "waveformRenderMode": "Single",
    "panLimitMode": "Unlimited", "zoomLimitMode": "Unlimited",
    "minFsrSeconds": 5e-08, "maxFsrSeconds": 500.0, "minAllowedDataWhenDataLimited": 0.4,
    "reservedFsrWhenDataLimited": 500.0, "maxWaitSecondsForDataOnAllChannels": 0.1,
    "minWaveformConfigurationCallIdForNewTriggers": 0,
    "digitalChannelsToRender": [], "analogChannelsToRender": [],
    "waveformChannelsToRender": [], "capturingChannels": []})";

// The names of the members of `text`, or of its member `member`, in order.
std::vector<std::string> MemberNames(const std::string& text, const char* member = "") {
    const rapidjson::Document document = ParseJson(text);
    const rapidjson::Value* value = &document;
    // The default empty name selects the document itself, so one function lists top-level and
    // nested members. A name that is given has to exist, because rapidjson's operator[] asserts on
    // a missing member.
    if (*member != '\0') {
        value = &(*value)[member];
    }
    std::vector<std::string> names;
    for (const auto& entry : value->GetObject()) {
        names.emplace_back(entry.name.GetString());
    }
    return names;
}

// Holds the required members, with `members` appended at the end, so a non-empty string has to
// begin with a comma. FrameWithoutOptionalsLeavesThemOut uses the bare text as its golden text,
// which ties the values here to the frame built in that test.
std::string FrameJson(const std::string& members) {
    return R"({"type": "Varnel::Graph::RenderedFrameData", "id": 1,
        "interval": {"begin": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0},
                     "end": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}},
        "viewState": {"leftEdgeTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0},
                      "timeScaleSeconds": 1.0, "cSSPixelWidth": 2.0},
        "triggerOffset": {"milliseconds": 0, "fractionalMilliseconds": 0.0},
        "followViewMode": "Disabled",
        "displayableInterval": {"begin": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0},
                                "end": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}},
        "currentTrigger": {"triggerTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0},
                           "type": "Placeholder"},
        "implicitTrigger": {"triggerTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0},
                            "type": "Real"},
        "hasNextTrigger": false, "hasPreviousTrigger": false, "hasPreviousMultiStep": false,
        "hasNextMultiStep": false, "deltaFrame": true,
        "digitalRenderers": {}, "analogRenderers": {}, "waveformRenderers": {},
        "analyzerRenderers": {}, "measurementResults": [])" +
           members + "}";
}

// `text` with the value of its top-level `member` replaced by `value`.
std::string Replaced(const std::string& text, const char* member, const std::string& value) {
    rapidjson::Document document = ParseJson(text);
    rapidjson::Document replacement = ParseJson(value);
    // A deep copy into the document's own allocator is needed, because the replacement owns its
    // memory separately. `member` has to exist already; this changes a value and does not add one.
    document[member].CopyFrom(replacement, document.GetAllocator());
    return Testing::ToJsonText(document);
}

TEST(FrameConfigurationTest, DefaultIsWrittenWithEveryMember) {
    FrameConfiguration configuration;
    ExpectRoundTrip(configuration, kDefaultConfiguration);
    // A round trip alone would not show that the text stands for the defaults, so it is also read
    // into a fresh object and compared with one.
    EXPECT_EQ(FromJson<FrameConfiguration>(kDefaultConfiguration), FrameConfiguration());
}

TEST(FrameConfigurationTest, ReadsEnumerationsAndChannelsByName) {
    FrameConfiguration configuration;
    configuration.mFollowViewMode = FollowViewMode::LatestTrigger;
    configuration.mWaveformRenderMode = WaveformRenderMode::All;
    configuration.mZoomLimitMode = ViewLimitMode::DataLimited;
    configuration.mMinWaveformConfigurationCallIdForNewTriggers = 12;
    // The repeated d1 and the unsorted order are kept as they are: the list is a sequence, not a
    // set. The check at the end of the test also shows that an id is written as an object with a
    // "value" member, not as a plain string.
    configuration.mDigitalChannelsToRender = {DataId("d1"), DataId("d0"), DataId("d1")};
    configuration.mCapturingChannels = {DataId("w0")};
    const std::string text = WriteJson(configuration);
    EXPECT_EQ(FromJson<FrameConfiguration>(text), configuration);

    const rapidjson::Document document = ParseJson(text);
    EXPECT_STREQ(document["zoomLimitMode"].GetString(), "DataLimited");
    EXPECT_STREQ(document["panLimitMode"].GetString(), "Unlimited");
    EXPECT_STREQ(document["waveformRenderMode"].GetString(), "All");
    EXPECT_EQ(Testing::ToJsonText(document["digitalChannelsToRender"]),
              R"([{"value":"d1"},{"value":"d0"},{"value":"d1"}])");
}

// The configuration with `member` replaced by `value`.
std::string ConfigurationWith(const char* member, const std::string& value) {
    return Replaced(kDefaultConfiguration, member, value);
}

TEST(FrameConfigurationTest, RefusesMalformedMembers) {
    // Wraps the read in a closure that owns its text, so the exception is thrown where
    // ExpectFailures can catch it and not while the table is built.
    const auto reads = [](std::string text) {
        return [text] { (void)FromJson<FrameConfiguration>(text); };
    };
    const auto notAnArray = VarnelError("json value is not an array");
    // The empty object fails on a missing string because followViewMode, the first member read, is
    // an enumeration stored by name. "All" is a valid waveformRenderMode but not a limit mode, so
    // names are looked up per enumeration. Null does not count as an empty list.
    ExpectFailures({
        {"empty object", reads("{}"), MissingValue<std::string>()},
        {"follow mode in lower case", reads(ConfigurationWith("followViewMode", R"("disabled")")),
         RuntimeError("No such value")},
        {"pan limit mode of another table", reads(ConfigurationWith("panLimitMode", R"("All")")),
         RuntimeError("No such value")},
        {"channels null", reads(ConfigurationWith("digitalChannelsToRender", "null")), notAnArray},
        {"channels an object", reads(ConfigurationWith("analogChannelsToRender", "{}")),
         notAnArray},
        {"channel id a number",
         reads(ConfigurationWith("waveformChannelsToRender", R"([{"value": 5}])")),
         WrongKind<std::string>("Number")},
        {"channel without id", reads(ConfigurationWith("capturingChannels", "[{}]")),
         MissingValue<std::string>()},
        {"negative call id",
         reads(ConfigurationWith("minWaveformConfigurationCallIdForNewTriggers", "-1")),
         WrongKind<uint64_t>("Number")},
    });
}

TEST(FrameConfigurationTest, FailedReadKeepsWhatWasReadBefore) {
    FrameConfiguration configuration;
    configuration.mCapturingChannels = {DataId("old")};
    const auto failure = Testing::CaptureFailure([&] {
        ReadJson(configuration,
                 ConfigurationWith("digitalChannelsToRender",
                                   R"([{"value": "a"}, {"value": "b"}, {}, {"value": "c"}])"));
    });
    EXPECT_EQ(failure, MissingValue<std::string>());
    // Elements are stored as they are read, so a and b remain when the third one fails, and c is
    // not reached. The capturing channels come later in the reading order and still hold their old
    // value.
    EXPECT_EQ(configuration.mDigitalChannelsToRender, (std::vector{DataId("a"), DataId("b")}));
    EXPECT_EQ(configuration.mCapturingChannels, std::vector{DataId("old")});

    // Reading into the same object again has to clear the two leftovers from the failed read, not
    // append to them.
    ReadJson(configuration, ConfigurationWith("digitalChannelsToRender", "[]"));
    EXPECT_TRUE(configuration.mDigitalChannelsToRender.empty());
}

TEST(FrameConfigurationTest, LimitAndRenderModesReadByName) {
    FrameConfiguration configuration = FromJson<FrameConfiguration>(Replaced(
        ConfigurationWith("zoomLimitMode", R"("DataLimited")"), "waveformRenderMode", R"("All")"));
    EXPECT_EQ(configuration.mZoomLimitMode, ViewLimitMode::DataLimited);
    // The numeric value is pinned as well as the name, so reordering the enumerators would be
    // noticed.
    EXPECT_EQ(static_cast<int32_t>(configuration.mZoomLimitMode), 1);
    EXPECT_EQ(configuration.mPanLimitMode, ViewLimitMode::Unlimited);
    EXPECT_EQ(configuration.mWaveformRenderMode, WaveformRenderMode::All);
    EXPECT_EQ(static_cast<int32_t>(configuration.mWaveformRenderMode), 1);

    // The pan and zoom limits share one enumeration. Setting them in turn, with the other checked
    // as Unlimited, would reveal a read that swapped the two members.
    configuration = FromJson<FrameConfiguration>(
        ConfigurationWith("panLimitMode", R"("DataLimited")"));
    EXPECT_EQ(configuration.mPanLimitMode, ViewLimitMode::DataLimited);
    EXPECT_EQ(configuration.mZoomLimitMode, ViewLimitMode::Unlimited);
}

// A read stops at the first failing member: the members before it hold their
// new values, the failing one and those after it keep their old ones.
TEST(FrameConfigurationTest, FailedMemberAndTheMembersAfterItKeepTheirValues) {
    FrameConfiguration configuration;
    configuration.mFollowViewMode = FollowViewMode::LatestData;
    configuration.mMaxFsrSeconds = 7.0;
    // The very first member is missing here, so nothing at all may change in the object.
    EXPECT_EQ(Testing::CaptureFailure([&] { ReadJson(configuration, "{}"); }),
              MissingValue<std::string>());
    EXPECT_EQ(configuration.mFollowViewMode, FollowViewMode::LatestData);
    EXPECT_EQ(configuration.mMaxFsrSeconds, 7.0);

    // Three members are changed in reading order: a valid followViewMode, a panLimitMode that
    // fails on its lower-case spelling, and a maxFsrSeconds of 9. The first takes effect, the
    // second keeps the DataLimited set below, and the third stays 7 because the read has stopped
    // before it.
    std::string text = Replaced(ConfigurationWith("followViewMode", R"("LatestTrigger")"),
                                "panLimitMode", R"("unlimited")");
    text = Replaced(text, "maxFsrSeconds", "9");
    configuration.mPanLimitMode = ViewLimitMode::DataLimited;
    EXPECT_EQ(Testing::CaptureFailure([&] { ReadJson(configuration, text); }),
              RuntimeError("No such value"));
    EXPECT_EQ(configuration.mFollowViewMode, FollowViewMode::LatestTrigger);
    EXPECT_EQ(configuration.mPanLimitMode, ViewLimitMode::DataLimited);
    EXPECT_EQ(configuration.mMaxFsrSeconds, 7.0);
}

TEST(TriggerInfoTest, LeavesEmptyIdsOut) {
    TriggerInfo trigger{GraphTime(3, 0.5), TriggerInfoType::Placeholder, {}, {}, {}};
    ExpectRoundTrip(trigger, R"({"triggerTime": {"unixTimeMilliseconds": 3,
                                                 "fractionalMilliseconds": 0.5},
                                 "type": "Placeholder"})");

    // Negative times carry the sign in both parts, and the largest uint64_t shows that ids do not
    // pass through a double, which would round it.
    trigger = {GraphTime(-4, -0.75), TriggerInfoType::Real, 7, 8,
               std::numeric_limits<uint64_t>::max()};
    ExpectRoundTrip(trigger, R"({"triggerTime": {"unixTimeMilliseconds": -4,
                                                 "fractionalMilliseconds": -0.75},
                                 "type": "Real", "waveformId": 7, "configurationCallId": 8,
                                 "triggerId": 18446744073709551615})");
    EXPECT_EQ(FromJson<TriggerInfo>(WriteJson(trigger)), trigger);
}

TEST(TriggerInfoTest, NullAndAbsentIdsReadAsEmpty) {
    // Starts with the three ids set, so the read has to clear them actively. The first two are
    // absent from the text and the third is null, and both forms must end as empty.
    TriggerInfo trigger{GraphTime(), TriggerInfoType::Real, 1, 2, 3};
    ReadJson(trigger, R"({"triggerTime": {"unixTimeMilliseconds": 9, "fractionalMilliseconds": 0},
                          "type": "Timeout", "triggerId": null})");
    EXPECT_EQ(trigger, (TriggerInfo{GraphTime(9, 0.0), TriggerInfoType::Timeout, {}, {}, {}}));

    // Time, type and ids are read in that order. The failing "REAL" therefore leaves the new time
    // of 1 in place, the type as Placeholder and the waveform id at 5 instead of 6.
    trigger.mType = TriggerInfoType::Placeholder;
    trigger.mWaveformId = 5;
    EXPECT_EQ(Testing::CaptureFailure([&] {
                  ReadJson(trigger, R"({"triggerTime": {"unixTimeMilliseconds": 1,
                      "fractionalMilliseconds": 0}, "type": "REAL", "waveformId": 6})");
              }),
              RuntimeError("No such value"));
    EXPECT_EQ(trigger.mTriggerTime, GraphTime(1, 0.0));
    EXPECT_EQ(trigger.mType, TriggerInfoType::Placeholder);
    EXPECT_EQ(trigger.mWaveformId, 5U);

    // An optional id may be missing but not malformed: 0.5 is refused and not treated as empty.
    // The type has no default, so leaving it out is a failure.
    ExpectFailures({
        {"type in lower case",
         [] {
             (void)FromJson<TriggerInfo>(R"({"triggerTime": {"unixTimeMilliseconds": 0,
                 "fractionalMilliseconds": 0}, "type": "timeout"})");
         },
         RuntimeError("No such value")},
        {"no type",
         [] {
             (void)FromJson<TriggerInfo>(
                 R"({"triggerTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0}})");
         },
         MissingValue<std::string>()},
        {"fractional waveform id",
         [] {
             (void)FromJson<TriggerInfo>(R"({"triggerTime": {"unixTimeMilliseconds": 0,
                 "fractionalMilliseconds": 0}, "type": "Real", "waveformId": 0.5})");
         },
         WrongKind<uint64_t>("Number")},
        {"type 3 written",
         [] {
             TriggerInfo bad;
             // A value without a name can be produced by a cast alone. It has to stop the write,
             // as a text with such a type could not be read back.
             bad.mType = static_cast<TriggerInfoType>(3);
             (void)WriteJson(bad);
         },
         RuntimeError("No such string")},
    });
}

TEST(FrameStartEventTest, DefaultCarriesTheConfigurationDefaults) {
    FrameStartEvent event;
    EXPECT_EQ(event.GetTypeId(), FrameStartEvent::TypeName());
    EXPECT_EQ(*FrameStartEvent::TypeName(), "Varnel::Graph::FrameStartEvent");
    EXPECT_EQ(event.SizeInBytes(), 0U);
    // The golden text has no lowerBoundOfMaxTimeSecPerCSSPixel, since that optional is empty by
    // default. The nested configuration is written without a type id, unlike the event that
    // contains it.
    ExpectConverterRoundTrip(event, std::string(R"({"type": "Varnel::Graph::FrameStartEvent",
        "id": 0, "startTimestamp": 0.0, "forceDraw": false, "cSSPixelWidth": 0.0,
        "physicalPixelRatio": 0.0, "frameConfiguration": )") + kDefaultConfiguration + "}");
}

// Leaves out startTimestamp and forceDraw, which are both required, so the caller has to supply
// them in `members` with a leading comma. They then follow frameConfiguration in the text, which
// differs from the order used in writing and shows that members are found by name.
std::string EventJson(const std::string& members) {
    return std::string(R"({"type": "Varnel::Graph::FrameStartEvent", "id": 4,
        "cSSPixelWidth": 1024, "physicalPixelRatio": 1.5, "frameConfiguration": )") +
           kDefaultConfiguration + members + "}";
}

TEST(FrameStartEventTest, ReadsFractionalTimestampsAndTheOptionalBound) {
    auto event = ReadWithConverter<FrameStartEvent>(
        EventJson(R"(, "startTimestamp": 16.6667, "forceDraw": true)"));
    EXPECT_EQ(event->mId, 4U);
    // The fraction has to survive unrounded. A timestamp type counting whole units would give 16
    // here.
    EXPECT_EQ(event->mStartTimestamp.count(), 16.6667);
    EXPECT_TRUE(event->mForceDraw);
    EXPECT_EQ(event->mCSSPixelWidth, 1024.0);
    EXPECT_EQ(event->mPhysicalPixelRatio, 1.5);
    EXPECT_FALSE(event->mLowerBoundOfMaxTimeSecPerCSSPixel.has_value());

    event = ReadWithConverter<FrameStartEvent>(EventJson(
        R"(, "startTimestamp": 20, "forceDraw": false, "lowerBoundOfMaxTimeSecPerCSSPixel": 0.001)"));
    EXPECT_EQ(event->mStartTimestamp.count(), 20.0);
    EXPECT_EQ(event->mLowerBoundOfMaxTimeSecPerCSSPixel, 0.001);

    event->mLowerBoundOfMaxTimeSecPerCSSPixel = 0.25;
    // When set, the optional bound is written before frameConfiguration and not at the end, so its
    // place in the order is pinned here.
    EXPECT_EQ(MemberNames(WriteWithConverter(*event)),
              (std::vector<std::string>{"type", "id", "startTimestamp", "forceDraw", "cSSPixelWidth",
                                        "physicalPixelRatio", "lowerBoundOfMaxTimeSecPerCSSPixel",
                                        "frameConfiguration"}));
}

TEST(FrameStartEventTest, RefusesMissingAndMistypedMembers) {
    const auto reads = [](std::string text) {
        return [text] { (void)ReadWithConverter<FrameStartEvent>(text); };
    };
    // The last row's text lacks most of the event's members too, yet the failure names the type
    // ids. The type is thus checked before any member is read.
    ExpectFailures({
        {"no forceDraw", reads(EventJson(R"(, "startTimestamp": 1)")), MissingValue<bool>()},
        {"timestamp as text", reads(EventJson(R"(, "startTimestamp": "1", "forceDraw": true)")),
         VarnelError("json value is not a Number. It's a String")},
        {"another record's type",
         reads(R"({"type": "Varnel::Graph::RenderedFrameData", "id": 1})"),
         RuntimeError("serialization: incorrect type id. expected: "
                      "Varnel::Graph::FrameStartEvent, actual: Varnel::Graph::RenderedFrameData")},
    });
}

TEST(RenderedFrameDataTest, FrameWithoutOptionalsLeavesThemOut) {
    RenderedFrameData frame;
    frame.mId = 1;
    // These settings mirror the values FrameJson spells out, 1.0 and 2.0 in the view state,
    // Placeholder and deltaFrame true. What is not set here appears there with its default.
    frame.mViewState = RenderViewState{GraphTime(), 1.0, 2.0};
    frame.mCurrentTrigger.mType = TriggerInfoType::Placeholder;
    frame.mDeltaFrame = true;
    EXPECT_EQ(frame.SizeInBytes(), 0U);
    ExpectConverterRoundTrip(frame, FrameJson(""));
    EXPECT_EQ(MemberNames(WriteWithConverter(frame)),
              (std::vector<std::string>{
                  "type", "id", "interval", "viewState", "triggerOffset", "followViewMode",
                  "displayableInterval", "currentTrigger", "implicitTrigger", "hasNextTrigger",
                  "hasPreviousTrigger", "hasPreviousMultiStep", "hasNextMultiStep", "deltaFrame",
                  "digitalRenderers", "analogRenderers", "waveformRenderers", "analyzerRenderers",
                  "measurementResults"}));

    // A set trigger summary without a result is left out too.
    frame.mTriggerSummary = std::shared_ptr<TriggerSummaryResult>();
    // Two levels of emptiness collapse into one: an optional that holds a null pointer is written
    // like an empty optional, so that difference is lost on a round trip.
    EXPECT_EQ(WriteWithConverter(frame), Canonical(FrameJson("")));
}

TEST(RenderedFrameDataTest, NullOptionalsReadAsEmpty) {
    auto frame = ReadWithConverter<RenderedFrameData>(FrameJson(
        R"(, "activeAnimation": null, "maxTrigger": null, "dataViewState": null,
             "triggeringFrameStartEvent": null, "pinnedTriggerId": null, "triggerSummary": null)"));
    EXPECT_FALSE(frame->mActiveAnimation.has_value());
    EXPECT_FALSE(frame->mMaxTrigger.has_value());
    EXPECT_FALSE(frame->mDataViewState.has_value());
    EXPECT_FALSE(frame->mTriggeringFrameStartEvent.has_value());
    EXPECT_FALSE(frame->mPinnedTriggerId.has_value());
    EXPECT_FALSE(frame->mTriggerSummary.has_value());

    frame = ReadWithConverter<RenderedFrameData>(
        FrameJson(R"(, "pinnedTriggerId": 18446744073709551615,
                     "triggerSummary": {"id": -2, "summary": {"reachedTriggerLimit": true,
                                                              "triggers": []}})"));
    EXPECT_EQ(frame->mPinnedTriggerId, std::numeric_limits<uint64_t>::max());
    // The optional and the pointer inside it are checked separately, and with ASSERT, because the
    // lines below dereference both. The summary's id is signed, as -2 shows, unlike the trigger
    // ids.
    ASSERT_TRUE(frame->mTriggerSummary.has_value());
    ASSERT_NE(*frame->mTriggerSummary, nullptr);
    EXPECT_EQ((*frame->mTriggerSummary)->mId, -2);
    EXPECT_TRUE((*frame->mTriggerSummary)->mSummary.mReachedTriggerLimit);
}

TEST(RenderedFrameDataTest, RefusesMalformedMembers) {
    const auto reads = [](std::string members) {
        return [members] { (void)ReadWithConverter<RenderedFrameData>(FrameJson(members)); };
    };
    // FrameJson's members with one of them removed.
    const auto without = [](const char* member) {
        // Removes a member from the parsed document instead of editing the text, so the rest of
        // the frame stays valid and the failure can come from the absence alone. The pointer
        // captured here refers to a string literal, which outlives the closure.
        return [member] {
            rapidjson::Document document = ParseJson(FrameJson(""));
            document.RemoveMember(member);
            (void)ReadWithConverter<RenderedFrameData>(Testing::ToJsonText(document));
        };
    };
    // Takes the value as a std::string and captures it by copy, as the closure runs after the row
    // has been built. The member has to be one that FrameJson already contains.
    const auto replacing = [](const char* member, std::string value) {
        return [member, value] {
            (void)ReadWithConverter<RenderedFrameData>(Replaced(FrameJson(""), member, value));
        };
    };
    // Renderer maps and measurement results are required: leaving them out gives the same failure
    // as a value of the wrong kind. In the key rows the value is null, which is allowed, so the
    // failure comes from the key. 18446744073709551616 is one above the largest uint64_t.
    ExpectFailures({
        {"pinned id -1", reads(R"(, "pinnedTriggerId": -1)"), WrongKind<uint64_t>("Number")},
        {"pinned id 1.5", reads(R"(, "pinnedTriggerId": 1.5)"), WrongKind<uint64_t>("Number")},
        {"animation without parameter",
         reads(R"(, "activeAnimation": {"activeAnimationId": 1, "destinationViewState": {}})"),
         MissingValue<double>()},
        {"measurement results absent", without("measurementResults"),
         VarnelError("json value is not an array")},
        {"measurement results an object", replacing("measurementResults", "{}"),
         VarnelError("json value is not an array")},
        {"analog renderers absent", without("analogRenderers"),
         VarnelError("json value is not a map")},
        {"analog renderers an array", replacing("analogRenderers", "[]"),
         VarnelError("json value is not a map")},
        {"analyzer key not a number", replacing("analyzerRenderers", R"({"x1": null})"),
         InvalidArgument("invalid stoull argument")},
        {"analyzer key beyond 64 bits",
         replacing("analyzerRenderers", R"({"18446744073709551616": null})"),
         OutOfRange("stoull argument out of range")},
        // The standard conversion would wrap "-1" round to the largest key.
        {"analyzer key with a minus sign", replacing("analyzerRenderers", R"({"-1": null})"),
         InvalidArgument("invalid stoull argument")},
        {"no deltaFrame", without("deltaFrame"), MissingValue<bool>()},
        {"follow mode 4 written",
         [] {
             RenderedFrameData frame;
             // The cast gives a mode without a name, so the frame fails on writing and not on
             // reading.
             frame.mFollowViewMode = static_cast<FollowViewMode>(4);
             (void)WriteWithConverter(frame);
         },
         RuntimeError("No such string")},
    });
}

TEST(RenderedFrameDataTest, MapsAreWrittenInKeyOrderWithNullForEmptyResults) {
    RenderedFrameData frame;
    auto nine = std::make_shared<AnalyzerRenderResultData>();
    nine->mId = 9;
    // A null renderer is a valid entry: its key is kept and written with null, not skipped.
    frame.mAnalyzerRenderers[10] = nullptr;
    frame.mAnalyzerRenderers[9] = nine;
    frame.mDigitalRenderers["b"] = std::make_shared<DigitalRenderData>();
    frame.mDigitalRenderers["B"] = nullptr;
    frame.mDigitalRenderers["a"] = std::make_shared<DigitalRenderData>();
    const std::string text = WriteWithConverter(frame);
    // Analyzer keys are ordered as numbers, so 9 precedes 10, which text order would reverse.
    // Digital keys are ordered by character value, which puts the upper-case "B" before "a".
    EXPECT_EQ(MemberNames(text, "analyzerRenderers"), (std::vector<std::string>{"9", "10"}));
    EXPECT_EQ(MemberNames(text, "digitalRenderers"), (std::vector<std::string>{"B", "a", "b"}));
    const rapidjson::Document document = ParseJson(text);
    EXPECT_TRUE(document["analyzerRenderers"]["10"].IsNull());
    EXPECT_TRUE(document["digitalRenderers"]["B"].IsNull());

    auto read = ReadWithConverter<RenderedFrameData>(text);
    // The size is checked first, since a null entry that was dropped on reading would otherwise
    // make at(10) throw.
    ASSERT_EQ(read->mAnalyzerRenderers.size(), 2U);
    EXPECT_EQ(read->mAnalyzerRenderers.at(10), nullptr);
    ASSERT_NE(read->mAnalyzerRenderers.at(9), nullptr);
    EXPECT_EQ(read->mAnalyzerRenderers.at(9)->mId, 9U);
    EXPECT_EQ(read->mDigitalRenderers.at("B"), nullptr);
    // Compares with the text written earlier, which shows that null entries and key order both
    // survive a full cycle.
    EXPECT_EQ(WriteWithConverter(*read), text);
}

TEST(RenderedFrameDataTest, LaterOfTwoEqualKeysWinsAndRecordMembersReadFirstOccurrence) {
    AnalyzerRenderResultData result;
    result.mId = 3;
    const std::string resultText = WriteJson(result);
    // Two kinds of repetition behave in opposite ways. A record member is looked up by name and
    // rapidjson finds the first match, so pinnedTriggerId is 1. A map is filled by walking its
    // entries, so "07" overwrites the null stored under "7", and together with "10" two entries
    // remain.
    auto frame = ReadWithConverter<RenderedFrameData>(
        Replaced(FrameJson(R"(, "pinnedTriggerId": 1, "pinnedTriggerId": 2)"), "analyzerRenderers",
                 R"({"7": null, "07": )" + resultText + R"(, "10": null})"));
    ASSERT_EQ(frame->mAnalyzerRenderers.size(), 2U);
    ASSERT_NE(frame->mAnalyzerRenderers.at(7), nullptr);
    EXPECT_EQ(frame->mAnalyzerRenderers.at(7)->mId, 3U);
    EXPECT_EQ(frame->mAnalyzerRenderers.at(10), nullptr);
    EXPECT_EQ(frame->mPinnedTriggerId, 1U);

    DigitalRenderData digital;
    digital.mStartingPx = 6;
    // Here the two names are identical, not merely equal as numbers. rapidjson keeps both members
    // when parsing, so the map reader sees them in turn and the later value, with a starting pixel
    // of 6, replaces the null.
    frame = ReadWithConverter<RenderedFrameData>(Replaced(
        FrameJson(""), "digitalRenderers", R"({"a": null, "a": )" + WriteJson(digital) + "}"));
    ASSERT_EQ(frame->mDigitalRenderers.size(), 1U);
    ASSERT_NE(frame->mDigitalRenderers.at("a"), nullptr);
    EXPECT_EQ(frame->mDigitalRenderers.at("a")->mStartingPx, 6);
}

} // namespace
} // namespace Varnel::Graph
