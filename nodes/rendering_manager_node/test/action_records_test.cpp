/*
 * Checks how action records are written to JSON and read back through their converters, and which
 * inputs the reads refuse. Golden joins a record name and a string of members into one JSON
 * object, which the tests either compare with the written text or feed to a read. Refused inputs
 * are listed as closures beside the failure they must give, so the conversion runs inside the
 * checking helper and not while the table is built. The closing tests treat ConfigureRenders as a
 * keyed container: order of keys, two spellings of one key, copy and move.
 */
#include "rendering_manager_node/action_records.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::InvalidArgument;
using Testing::MissingValue;
using Testing::OutOfRange;
using Testing::ParseJson;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteWithConverter;
using Testing::WrongKind;

// Matches GraphTime(12, 0.5), so a record holding that time can be checked against text that
// embeds this fragment. It is a bare value and has to follow a member name and colon.
constexpr const char* kTime12 = R"({"unixTimeMilliseconds": 12, "fractionalMilliseconds": 0.5})";

// `members` is pasted right after the closing quote of the type name, so a non-empty string has to
// begin with a comma. For example, SetPinnedTrigger with `, "triggerId": 0` gives `{"type":
// "Varnel::Graph::SetPinnedTrigger", "triggerId": 0}`, and an empty string gives an object with
// the type alone.
std::string Golden(const char* record, const std::string& members) {
    return std::string(R"({"type": "Varnel::Graph::)") + record + "\"" + members + "}";
}

// Sets five members and leaves the others at their defaults. The golden text of ConfigureRenders
// spells those defaults out too, for instance 300 for maximumMarkerResults, so a changed default
// breaks that row although nothing here mentions it.
AnalyzerRenderRequestData Template(uint64_t id, std::vector<uint32_t> channels) {
    AnalyzerRenderRequestData request;
    request.mId = id;
    request.mWidthPx = 640;
    request.mSecondsPerPx = 1e-6;
    request.mDisplayRadix = AnalyzerRenderRequestData::DisplayRadix::Hexadecimal;
    request.mChannels = std::move(channels);
    return request;
}

// Each action with every member set writes its golden text and reads back to
// the same text.
TEST(ActionRecordsTest, EachActionConvertsUnderItsTypeName) {
    // The record's type is hidden inside mCheck, which lets records of unrelated types share one
    // vector. mRecord serves as the label in failure output and takes no part in the comparison.
    struct Case {
        const char* mRecord;
        std::function<void(const std::string&)> mCheck;
        std::string mGolden;
    };
    // Copies the record into the closure, so a row keeps its own record and later changes to the
    // local do not reach it. std::function needs a copyable target, hence a record listed here has
    // to be copyable. `mutable` makes the captured copy non-const inside the call.
    const auto check = [](auto record) {
        return [record](const std::string& golden) mutable {
            ExpectConverterRoundTrip(record, golden);
        };
    };

    // The records are filled in before the table is built because check copies them at that point.
    // A member set after its row exists would be missing from the written text.
    AnimateViewStatePanDecay panDecay;
    panDecay.mId = 1;
    panDecay.mCSSPixelVelocity = -250.5;
    panDecay.mTimeConstant = 0.325;
    AnimateViewStatePanIndefinite panIndefinite;
    panIndefinite.mId = 2;
    panIndefinite.mCSSPixelVelocity = 40.0;
    AnimateViewStatePanPixels panPixels;
    panPixels.mId = 3;
    panPixels.mDuration = DurationSeconds(0.25);
    panPixels.mDeltaCSSPixels = -12.0;
    AnimateViewStateToRange toRange;
    toRange.mId = 4;
    toRange.mDuration = DurationSeconds(0.5);
    toRange.mDestinationInterval = GraphInterval{GraphTime(12, 0.5), GraphTime(20, 0.0)};
    toRange.mTriggerRelative = GraphTime(12, 0.5);
    AnimateViewStateToTime toTime;
    toTime.mId = 5;
    toTime.mDuration = DurationSeconds(1.0);
    toTime.mDestinationTime = GraphTime(12, 0.5);
    toTime.mDestinationPosition = DestinationPosition::Right;
    // The optional trigger is set here to cover the full form.
    // ToTimeWithoutTriggerLeavesItOutInOrder covers the form without it.
    toTime.mTriggerRelative = GraphTime(12, 0.5);
    AnimateViewStateZoom zoom;
    zoom.mId = 6;
    zoom.mDuration = DurationSeconds(0.125);
    zoom.mFixpointCSSPixels = 320.0;
    zoom.mZoomFactor = 0.5;
    AnimateViewStateZoomAbsolute zoomAbsolute;
    zoomAbsolute.mId = 7;
    zoomAbsolute.mDuration = DurationSeconds(0.0);
    zoomAbsolute.mFixpointCSSPixels = 0.0;
    // The golden text spells this 0.002, and both literals name the same double.
    zoomAbsolute.mTimeScaleSeconds = 2e-3;
    ConfigureRenders configure;
    // The map key and the template's own id are independent: the entry is written under the name
    // "3" while its id stays 0.
    configure.mAnalyzerRequestTemplates[3] = Template(0, {1, 2});
    NavigateTrigger navigate;
    navigate.mId = 8;
    navigate.mNavigateType = NavigateType::PreviousMultiStep;
    navigate.mDuration = DurationSeconds(0.3);
    SetMaxTriggerId maxTrigger;
    // The largest uint64_t. It has to travel as an integer, because a double cannot hold it and
    // would round it to 18446744073709551616.
    maxTrigger.mTriggerId = 18446744073709551615ULL;
    SetPinnedTrigger pinned;
    // Zero is a set id, so the member is written as 0. An empty optional would be left out
    // instead, which PinnedTriggerWithoutIdUnpins checks.
    pinned.mTriggerId = 0;
    SetRenderViewState viewState;
    // Switches the variant away from its default alternative, so the nested object has to name
    // LeftEdgeTriggerOffset in a "type" of its own. Both parts of the delta carry the minus sign.
    viewState.mLeftEdge = LeftEdgeTriggerOffset{GraphTimeDelta{-5, -0.5}};
    viewState.mTimeScaleSeconds = 0.01;
    viewState.mIgnoreViewLimits = true;

    // A row gives the record name twice: first as the trace label, then inside the golden text,
    // where a wrong name makes the comparison fail.
    const std::vector<Case> cases = {
        {"AnimateViewStateCancel", check(AnimateViewStateCancel()),
         Golden("AnimateViewStateCancel", "")},
        {"AnimateViewStatePanDecay", check(panDecay),
         Golden("AnimateViewStatePanDecay",
                R"(, "id": 1, "cSSPixelVelocity": -250.5, "timeConstant": 0.325)")},
        {"AnimateViewStatePanIndefinite", check(panIndefinite),
         Golden("AnimateViewStatePanIndefinite", R"(, "id": 2, "cSSPixelVelocity": 40.0)")},
        {"AnimateViewStatePanPixels", check(panPixels),
         Golden("AnimateViewStatePanPixels",
                R"(, "id": 3, "duration": 0.25, "deltaCSSPixels": -12.0)")},
        {"AnimateViewStateToRange", check(toRange),
         Golden("AnimateViewStateToRange",
                std::string(R"(, "id": 4, "duration": 0.5, "destinationInterval": {"begin": )") +
                    kTime12 +
                    R"(, "end": {"unixTimeMilliseconds": 20, "fractionalMilliseconds": 0.0}},
                       "triggerRelative": )" +
                    kTime12)},
        {"AnimateViewStateToTime", check(toTime),
         Golden("AnimateViewStateToTime", std::string(R"(, "id": 5, "duration": 1.0,
                "destinationTime": )") + kTime12 + R"(, "destinationPosition": "Right",
                "triggerRelative": )" + kTime12)},
        {"AnimateViewStateZoom", check(zoom),
         Golden("AnimateViewStateZoom",
                R"(, "id": 6, "duration": 0.125, "fixpointCSSPixels": 320.0, "zoomFactor": 0.5)")},
        {"AnimateViewStateZoomAbsolute", check(zoomAbsolute),
         Golden("AnimateViewStateZoomAbsolute", R"(, "id": 7, "duration": 0.0,
                "fixpointCSSPixels": 0.0, "timeScaleSeconds": 0.002)")},
        {"ConfigureRenders", check(configure),
         Golden("ConfigureRenders", R"(, "analyzerRequestTemplates": {"3": {"id": 0,
                "widthPx": 640, "leftEdgeTime": {"unixTimeMilliseconds": 0,
                "fractionalMilliseconds": 0.0}, "secondsPerPx": 1e-06,
                "maximumMarkerResults": 300, "minimumMarkerGap": 4, "maxMultiBubbleStrings": 0,
                "maxPixelsBetweenMergeableFrames": 2, "maxPixelWidthForMergeableFrames": 20,
                "displayRadix": "Hexadecimal", "channels": [1, 2]}})")},
        {"NavigateTrigger", check(navigate),
         Golden("NavigateTrigger",
                R"(, "id": 8, "navigateType": "PreviousMultiStep", "duration": 0.3)")},
        {"SetMaxTriggerId", check(maxTrigger),
         Golden("SetMaxTriggerId", R"(, "triggerId": 18446744073709551615)")},
        {"SetPinnedTrigger", check(pinned), Golden("SetPinnedTrigger", R"(, "triggerId": 0)")},
        {"SetRenderViewState", check(viewState),
         Golden("SetRenderViewState", R"(, "leftEdge": {"type": "LeftEdgeTriggerOffset",
                "triggerOffset": {"milliseconds": -5, "fractionalMilliseconds": -0.5}},
                "timeScaleSeconds": 0.01, "ignoreViewLimits": true)")},
    };
    for (const Case& c : cases) {
        // The assertions sit in a helper shared by the rows, so without this trace a failure would
        // not tell which record it belongs to.
        SCOPED_TRACE(c.mRecord);
        c.mCheck(c.mGolden);
    }
}

TEST(ActionRecordsTest, DefaultsAreZeroAndTheLeftEdgeIsATime) {
    const SetRenderViewState viewState;
    // Has to be an ASSERT: std::get on the next line throws std::bad_variant_access if the variant
    // holds another alternative.
    ASSERT_TRUE(std::holds_alternative<LeftEdgeTime>(viewState.mLeftEdge));
    EXPECT_EQ(std::get<LeftEdgeTime>(viewState.mLeftEdge).mLeftEdgeTime, GraphTime());
    EXPECT_FALSE(viewState.mIgnoreViewLimits);
    // The type ids are compared as they are returned, while the next line dereferences TypeName to
    // reach the text that appears in JSON.
    EXPECT_EQ(viewState.GetTypeId(), SetRenderViewState::TypeName());
    EXPECT_EQ(*SetRenderViewState::TypeName(), "Varnel::Graph::SetRenderViewState");
    // The reported size is 0 although the record has members.
    EXPECT_EQ(viewState.SizeInBytes(), 0U);

    EXPECT_EQ(AnimateViewStatePanDecay().mId, 0U);
    EXPECT_EQ(AnimateViewStateZoom().mId, 0U);
    EXPECT_EQ(AnimateViewStateToTime().mDestinationTime, GraphTime());
    // Absent has to stay distinct from zero here, since a trigger time of zero and trigger id 0
    // are valid values.
    EXPECT_FALSE(AnimateViewStateToRange().mTriggerRelative.has_value());
    EXPECT_FALSE(SetPinnedTrigger().mTriggerId.has_value());
}

TEST(ActionRecordsTest, CancelIsItsTypeAlone) {
    AnimateViewStateCancel cancel;
    EXPECT_EQ(WriteWithConverter(cancel),
              Canonical(R"({"type": "Varnel::Graph::AnimateViewStateCancel"})"));
    // The record has no member called id, and the surplus one is ignored instead of refused.
    auto read = ReadWithConverter<AnimateViewStateCancel>(
        R"({"type": "Varnel::Graph::AnimateViewStateCancel", "id": 3})");
    EXPECT_EQ(read->GetTypeId(), AnimateViewStateCancel::TypeName());
}

// An unset destination time is still written, as a zero time, whereas the empty optional trigger
// vanishes from the text. A reader of the text can therefore rely on the first being present but
// not on the second.
TEST(ActionRecordsTest, ToTimeWithoutTriggerLeavesItOutInOrder) {
    AnimateViewStateToTime toTime;
    toTime.mId = 9;
    toTime.mDuration = DurationSeconds(0.2);
    toTime.mDestinationPosition = DestinationPosition::Center;
    ExpectConverterRoundTrip(toTime, Golden("AnimateViewStateToTime", R"(, "id": 9,
        "duration": 0.2, "destinationTime": {"unixTimeMilliseconds": 0,
        "fractionalMilliseconds": 0.0}, "destinationPosition": "Center")"));

    // An integer duration reads as seconds; null reads as no trigger.
    auto read = ReadWithConverter<AnimateViewStateToTime>(Golden("AnimateViewStateToTime",
        std::string(R"(, "id": 1, "duration": 1, "destinationTime": )") + kTime12 +
            R"(, "destinationPosition": "Left", "triggerRelative": null)"));
    EXPECT_EQ(read->mDuration.count(), 1.0);
    EXPECT_EQ(read->mDestinationPosition, DestinationPosition::Left);
    EXPECT_FALSE(read->mTriggerRelative.has_value());
}

// Hands the converter for one record an object of another through the common base pointer. The
// mismatch has to surface as an exception, not as a write of the wrong members.
TEST(ActionRecordsTest, ConverterRefusesARecordOfAnotherType) {
    SetMaxTriggerId other;
    const auto failure = Testing::CaptureFailure([&] {
        JsonConverterRegistry registry;
        SerializeConverter<SetPinnedTrigger> converter;
        rapidjson::Document document;
        // Points at the document's allocator, so the document is declared first and, as locals are
        // destroyed in reverse order, outlives it.
        SerializeData data(&document.GetAllocator());
        // Points at a stack object that the unique_ptr must not delete. That is why holder is
        // released on both ways out: in the catch block before rethrowing, as unwinding would
        // otherwise delete a local, and again after a normal return.
        std::unique_ptr<ConvertableObject> holder(&other);
        try {
            converter.Transfer(holder, data, registry);
        } catch (...) {
            (void)holder.release();
            throw;
        }
        (void)holder.release();
    });
    // std::bad_cast has no helper of its own among those used here, so it is recognised by the
    // general kind together with its text.
    EXPECT_EQ(failure.mKind, Testing::Failure::Kind::Other);
    EXPECT_EQ(failure.mText, "std::bad_cast");
}

// An absent id and a null id mean the same on reading. Both are written back by leaving the member
// out, so a null in the input does not survive a round trip.
TEST(ActionRecordsTest, PinnedTriggerWithoutIdUnpins) {
    for (const char* members : {"", R"(, "triggerId": null)"}) {
        SCOPED_TRACE(members);
        auto read = ReadWithConverter<SetPinnedTrigger>(Golden("SetPinnedTrigger", members));
        EXPECT_FALSE(read->mTriggerId.has_value());
        EXPECT_EQ(WriteWithConverter(*read),
                  Canonical(R"({"type": "Varnel::Graph::SetPinnedTrigger"})"));
    }
}

TEST(ActionRecordsTest, RefusesMalformedActions) {
    // The tag carries nothing but the record type, which decltype unpacks, so the type can be
    // passed as an ordinary argument. The text is captured by value because the read runs later,
    // when the string built for the row may be gone.
    const auto reads = [](auto tag, std::string text) {
        using Record = typename decltype(tag)::type;
        return [text] { (void)ReadWithConverter<Record>(text); };
    };
    using MaxId = std::type_identity<SetMaxTriggerId>;
    using Pinned = std::type_identity<SetPinnedTrigger>;
    using ViewState = std::type_identity<SetRenderViewState>;
    using Navigate = std::type_identity<NavigateTrigger>;
    using Configure = std::type_identity<ConfigureRenders>;
    using Zoom = std::type_identity<AnimateViewStateZoom>;
    // -1 and 2.5 are reported as "Number" because their JSON kind is right but the value does not
    // fit uint64_t. An absent templates map fails just like an array, so the map has no default on
    // reading. Template keys pass through a stoull-like parse: 99999999999999999999 exceeds
    // 18446744073709551615 and is out of range, while "-2" is refused outright, although
    // std::stoull itself would accept the sign and wrap the value.
    ExpectFailures({
        {"max trigger without id", reads(MaxId(), Golden("SetMaxTriggerId", "")),
         MissingValue<uint64_t>()},
        {"max trigger id -1", reads(MaxId(), Golden("SetMaxTriggerId", R"(, "triggerId": -1)")),
         WrongKind<uint64_t>("Number")},
        {"max trigger id 2.5", reads(MaxId(), Golden("SetMaxTriggerId", R"(, "triggerId": 2.5)")),
         WrongKind<uint64_t>("Number")},
        {"pinned id as text", reads(Pinned(), Golden("SetPinnedTrigger", R"(, "triggerId": "1")")),
         WrongKind<uint64_t>("String")},
        {"view state typed as pinned trigger",
         reads(ViewState(), R"({"type": "Varnel::Graph::SetPinnedTrigger", "triggerId": 1})"),
         RuntimeError("serialization: incorrect type id. expected: "
                      "Varnel::Graph::SetRenderViewState, "
                      "actual: Varnel::Graph::SetPinnedTrigger")},
        {"view state with a left edge in lower case",
         reads(ViewState(), Golden("SetRenderViewState",
                                   std::string(R"(, "leftEdge": {"type": "leftEdgeTime",
                                       "leftEdgeTime": )") + kTime12 +
                                       R"(}, "timeScaleSeconds": 1, "ignoreViewLimits": false)")),
         VarnelError("all variant options failed to parse")},
        {"view state without ignoreViewLimits",
         reads(ViewState(), Golden("SetRenderViewState", std::string(R"(, "leftEdge": {
               "type": "LeftEdgeTime", "leftEdgeTime": )") + kTime12 +
                                                             R"(}, "timeScaleSeconds": 1)")),
         MissingValue<bool>()},
        {"navigation type in lower case",
         reads(Navigate(), Golden("NavigateTrigger",
                                  R"(, "id": 1, "navigateType": "first", "duration": 0)")),
         RuntimeError("No such value")},
        {"zoom duration as text",
         reads(Zoom(), Golden("AnimateViewStateZoom", R"(, "id": 1, "duration": "1")")),
         VarnelError("json value is not a Number. It's a String")},
        {"templates an array", reads(Configure(), Golden("ConfigureRenders",
                                                         R"(, "analyzerRequestTemplates": [])")),
         VarnelError("json value is not a map")},
        {"templates absent", reads(Configure(), Golden("ConfigureRenders", "")),
         VarnelError("json value is not a map")},
        {"template key not a number",
         reads(Configure(),
               Golden("ConfigureRenders", R"(, "analyzerRequestTemplates": {"a": {}})")),
         InvalidArgument("invalid stoull argument")},
        {"template key beyond 64 bits",
         reads(Configure(),
               Golden("ConfigureRenders",
                      R"(, "analyzerRequestTemplates": {"99999999999999999999": {}})")),
         OutOfRange("stoull argument out of range")},
        {"template key with a minus sign",
         reads(Configure(),
               Golden("ConfigureRenders", R"(, "analyzerRequestTemplates": {"-2": {}})")),
         InvalidArgument("invalid stoull argument")},
        {"navigation type 6 written",
         [] {
             NavigateTrigger navigate;
             // The cast forces a value that has no name. Writing reports "No such string", the
             // counterpart of "No such value" for an unknown name on reading.
             navigate.mNavigateType = static_cast<NavigateType>(6);
             (void)WriteWithConverter(navigate);
         },
         RuntimeError("No such string")},
    });
}

// The member names of the templates object of a written ConfigureRenders.
std::vector<std::string> TemplateKeys(const std::string& text) {
    const rapidjson::Document document = ParseJson(text);
    std::vector<std::string> keys;
    // rapidjson iterates members in document order, so the returned keys show the order in which
    // they were written.
    for (const auto& entry : document["analyzerRequestTemplates"].GetObject()) {
        keys.emplace_back(entry.name.GetString());
        // A template is nested without a type id, unlike the record around it. EXPECT lets the
        // loop go on, so the caller still gets the full list of keys.
        EXPECT_FALSE(entry.value.HasMember("type")) << keys.back();
    }
    return keys;
}

TEST(ConfigureRendersTest, WritesTemplatesInKeyOrderWithoutType) {
    // An empty object is a valid set of templates, in contrast to an absent member.
    auto empty = ReadWithConverter<ConfigureRenders>(
        R"({"type": "Varnel::Graph::ConfigureRenders", "analyzerRequestTemplates": {}})");
    EXPECT_TRUE(empty->mAnalyzerRequestTemplates.empty());

    AnalyzerRenderRequestData request = Template(4, {0});
    const std::string requestText = Testing::WriteJson(request);
    auto read = ReadWithConverter<ConfigureRenders>(
        R"({"type": "Varnel::Graph::ConfigureRenders", "analyzerRequestTemplates": {"10": )" +
        requestText + R"(, "2": )" + requestText + "}}");
    ASSERT_EQ(read->mAnalyzerRequestTemplates.size(), 2U);
    EXPECT_EQ(read->mAnalyzerRequestTemplates.at(2).mDisplayRadix,
              AnalyzerRenderRequestData::DisplayRadix::Hexadecimal);
    // The input lists 10 before 2, and the output has to reverse them. Keys are ordered as
    // numbers; as text, "10" would come before "2".
    EXPECT_EQ(TemplateKeys(WriteWithConverter(*read)), (std::vector<std::string>{"2", "10"}));

    // Of "7" and "07" the later wins.
    AnalyzerRenderRequestData later = Template(5, {1, 2, 3});
    read = ReadWithConverter<ConfigureRenders>(
        R"({"type": "Varnel::Graph::ConfigureRenders", "analyzerRequestTemplates": {"7": )" +
        requestText + R"(, "07": )" + Testing::WriteJson(later) + "}}");
    // Both names parse to 7, so the second entry replaces the first as a whole: id 5 instead of 4,
    // and channels 1, 2, 3 with nothing left of the earlier 0.
    ASSERT_EQ(read->mAnalyzerRequestTemplates.size(), 1U);
    EXPECT_EQ(read->mAnalyzerRequestTemplates.at(7).mId, 5U);
    EXPECT_EQ(read->mAnalyzerRequestTemplates.at(7).mChannels, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(ConfigureRendersTest, CopyOwnsItsTemplatesAndMoveEmptiesTheSource) {
    ConfigureRenders source;
    source.mAnalyzerRequestTemplates[1] = Template(1, {0, 1});
    source.mAnalyzerRequestTemplates[7] = Template(7, {2});

    ConfigureRenders copy = source;
    EXPECT_EQ(copy.GetTypeId(), ConfigureRenders::TypeName());
    ASSERT_EQ(copy.mAnalyzerRequestTemplates.size(), 2U);
    EXPECT_EQ(copy.mAnalyzerRequestTemplates.at(1).mChannels, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(copy.mAnalyzerRequestTemplates.at(7).mId, 7U);
    // Changes the copy in two ways, by a new key and by a longer channel list in an existing
    // entry. Sharing either the map or the channel vectors with the source would show in the two
    // checks that follow.
    copy.mAnalyzerRequestTemplates[9] = Template(9, {});
    copy.mAnalyzerRequestTemplates.at(1).mChannels.push_back(5);
    EXPECT_EQ(source.mAnalyzerRequestTemplates.size(), 2U);
    EXPECT_EQ(source.mAnalyzerRequestTemplates.at(1).mChannels, (std::vector<uint32_t>{0, 1}));

    ConfigureRenders moved = std::move(copy);
    // The three entries are the copied 1 and 7 plus the 9 added above. Looking at copy after the
    // move is intended, because an emptied source is part of what is being checked.
    EXPECT_EQ(moved.mAnalyzerRequestTemplates.size(), 3U);
    EXPECT_TRUE(copy.mAnalyzerRequestTemplates.empty());  // NOLINT(bugprone-use-after-move)
}

} // namespace
} // namespace Varnel::Graph
