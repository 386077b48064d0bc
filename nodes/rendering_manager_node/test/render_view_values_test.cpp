/*
 * Pins the JSON text and the errors of the values that describe a rendered view: view state, left
 * edge, enumerations, active animation and trigger information. Accepted values go through
 * ExpectRoundTrip or are read over an existing object, which shows what a read replaces. Refused
 * input is listed in tables of a case name, a callable and the expected error, so a case with
 * several unusable members also fixes which one is reported.
 */
#include "rendering_manager_node/render_view_values.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::ExpectFailures;
using Testing::ExpectRoundTrip;
using Testing::FromJson;
using Testing::MissingValue;
using Testing::ReadJson;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WrongKind;

TEST(RenderViewStateTest, WritesItsMembersInOrder) {
    // 0.001 has no exact binary form, so the equality check below holds only if it is written with
    // enough digits to read back as the same double.
    RenderViewState state{GraphTime(5, 0.25), 0.001, 800.0};
    ExpectRoundTrip(state, R"({"leftEdgeTime": {"unixTimeMilliseconds": 5,
                                                 "fractionalMilliseconds": 0.25},
                               "timeScaleSeconds": 0.001, "cSSPixelWidth": 800.0})");
    EXPECT_EQ(FromJson<RenderViewState>(WriteJson(state)), state);
}

TEST(RenderViewStateTest, EveryMemberIsRequired) {
    // A missing left edge is expected as a missing int64_t, the type of the time's own millisecond
    // member, not as a missing object. A number in quotes is not converted.
    ExpectFailures({
        {"no left edge",
         [] { (void)FromJson<RenderViewState>(R"({"timeScaleSeconds": 1, "cSSPixelWidth": 2})"); },
         MissingValue<int64_t>()},
        {"no time scale",
         [] {
             (void)FromJson<RenderViewState>(
                 R"({"leftEdgeTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0},
                     "cSSPixelWidth": 2})");
         },
         MissingValue<double>()},
        {"width as text",
         [] {
             (void)FromJson<RenderViewState>(
                 R"({"leftEdgeTime": {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0},
                     "timeScaleSeconds": 1, "cSSPixelWidth": "2"})");
         },
         VarnelError("json value is not a Number. It's a String")},
    });
}

TEST(LeftEdgeTest, WritesItsTagBeforeItsMember) {
    // The tag is the name of the held alternative, and the member beside it differs in name and
    // type between the two.
    LeftEdge time = LeftEdgeTime{GraphTime(12, 0.5)};
    ExpectRoundTrip(time, R"({"type": "LeftEdgeTime",
        "leftEdgeTime": {"unixTimeMilliseconds": 12, "fractionalMilliseconds": 0.5}})");

    LeftEdge offset = LeftEdgeTriggerOffset{GraphTimeDelta{-3, -0.25}};
    ExpectRoundTrip(offset, R"({"type": "LeftEdgeTriggerOffset",
        "triggerOffset": {"milliseconds": -3, "fractionalMilliseconds": -0.25}})");
    EXPECT_EQ(FromJson<LeftEdge>(WriteJson(offset)), offset);
}

TEST(LeftEdgeTest, ReadsTheAlternativeItsTagNames) {
    // Starting from the other alternative shows that a read switches the held type instead of
    // filling in the old one.
    LeftEdge edge = LeftEdgeTime{GraphTime(99, 0.0)};
    ReadJson(edge, R"({"type": "LeftEdgeTriggerOffset",
                       "triggerOffset": {"milliseconds": 4, "fractionalMilliseconds": 0.5}})");
    ASSERT_TRUE(std::holds_alternative<LeftEdgeTriggerOffset>(edge));
    EXPECT_EQ(std::get<LeftEdgeTriggerOffset>(edge),
              (LeftEdgeTriggerOffset{GraphTimeDelta{4, 0.5}}));

    // The other alternative's member is ignored, not read.
    ReadJson(edge, R"({"triggerOffset": "ignored", "type": "LeftEdgeTime",
                       "leftEdgeTime": {"unixTimeMilliseconds": 7, "fractionalMilliseconds": 0}})");
    ASSERT_TRUE(std::holds_alternative<LeftEdgeTime>(edge));
    EXPECT_EQ(std::get<LeftEdgeTime>(edge).mLeftEdgeTime, GraphTime(7, 0.0));
}

TEST(LeftEdgeTest, RefusesWhatNamesNoAlternative) {
    // The inner lambda runs after reads has returned. It copies the pointer, which stays valid
    // because string literals live as long as the program.
    const auto reads = [](const char* text) { return [text] { (void)FromJson<LeftEdge>(text); }; };
    const auto parseFailed = VarnelError("all variant options failed to parse");
    // Failures come in three stages: a value that is not an object, or a tag that matches neither
    // name, gives the general variant error; an absent or non-string tag gives a string error;
    // once a tag matches, the member's own error comes through.
    ExpectFailures({
        {"tag in lower case", reads(R"({"type": "leftEdgeTime",
            "leftEdgeTime": {"unixTimeMilliseconds": 7, "fractionalMilliseconds": 0}})"),
         parseFailed},
        {"unknown tag", reads(R"({"type": "LeftEdge"})"), parseFailed},
        {"string", reads(R"("LeftEdgeTime")"), parseFailed},
        {"null", reads("null"), parseFailed},
        {"array", reads("[]"), parseFailed},
        {"no tag", reads(R"({"leftEdgeTime": {"unixTimeMilliseconds": 7,
                                             "fractionalMilliseconds": 0}})"),
         MissingValue<std::string>()},
        {"tag not a string", reads(R"({"type": 0})"), WrongKind<std::string>("Number")},
        // A matched tag whose member is missing fails on that member; the
        // other alternative is not tried.
        {"matched tag without its member",
         reads(R"({"type": "LeftEdgeTime", "triggerOffset": {"milliseconds": 1,
                                                          "fractionalMilliseconds": 0}})"),
         MissingValue<int64_t>()},
    });
}

// Puts quotes around the name without escaping it, so the name must hold no quote or backslash.
template <typename E>
E ReadEnum(const std::string& name) {
    return FromJson<E>("\"" + name + "\"");
}

TEST(RenderEnumerationTest, TravelAsTheirNames) {
    struct Case {
        const char* mName;
        std::string mText;
        int32_t mValue;
        // Gives readers of different enumerations one type. The lambdas return the enumeration
        // itself and rely on its implicit conversion to int32_t, which a scoped enum would not
        // offer.
        std::function<int32_t(const std::string&)> mRead;
    };
    // The numbers are written out instead of taken from the enumerators, so renumbering a listed
    // value fails here even when its name still reads and writes correctly.
    const std::vector<Case> cases = {
        {"DestinationPosition", "Left", 0, [](auto& t) { return ReadEnum<DestinationPosition>(t); }},
        {"DestinationPosition", "Right", 2, [](auto& t) { return ReadEnum<DestinationPosition>(t); }},
        {"FollowViewMode", "LatestAnalyzerTrigger", 3,
         [](auto& t) { return ReadEnum<FollowViewMode>(t); }},
        {"NavigateType", "Last", 5, [](auto& t) { return ReadEnum<NavigateType>(t); }},
        {"NavigateType", "PreviousSingleStep", 2, [](auto& t) { return ReadEnum<NavigateType>(t); }},
        {"TriggerInfoType", "Timeout", 2, [](auto& t) { return ReadEnum<TriggerInfoType>(t); }},
        {"ViewLimitMode", "DataLimited", 1, [](auto& t) { return ReadEnum<ViewLimitMode>(t); }},
        {"WaveformRenderMode", "All", 1, [](auto& t) { return ReadEnum<WaveformRenderMode>(t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mName) + " " + c.mText);
        EXPECT_EQ(c.mRead(c.mText), c.mValue);
    }

    NavigateType last = NavigateType::Last;
    EXPECT_EQ(WriteJson(last), R"("Last")");
    DestinationPosition center = DestinationPosition::Center;
    EXPECT_EQ(WriteJson(center), R"("Center")");
}

TEST(RenderEnumerationTest, RefuseNamesAndValuesOutsideTheirTables) {
    // Names must match exactly, including case and blanks. A bare number is refused as the wrong
    // kind, not looked up as a value.
    ExpectFailures({
        {"lower-case name", [] { (void)ReadEnum<DestinationPosition>("left"); },
         RuntimeError("No such value")},
        {"name of another enumeration", [] { (void)ReadEnum<ViewLimitMode>("Single"); },
         RuntimeError("No such value")},
        {"name with a blank", [] { (void)ReadEnum<FollowViewMode>("Disabled "); },
         RuntimeError("No such value")},
        {"number", [] { (void)FromJson<TriggerInfoType>("0"); }, WrongKind<std::string>("Number")},
        {"follow mode 4 written",
         [] {
             // LatestAnalyzerTrigger is 3, so 4 is one past it and has no name to write.
             auto mode = static_cast<FollowViewMode>(4);
             (void)WriteJson(mode);
         },
         RuntimeError("No such string")},
        {"trigger type 3 written",
         [] {
             auto type = static_cast<TriggerInfoType>(3);
             (void)WriteJson(type);
         },
         RuntimeError("No such string")},
    });
}

TEST(ActiveAnimationTest, RoundTripsWithEveryMemberRequired) {
    ActiveAnimation animation{7, 0.5, RenderViewState{GraphTime(1, 0.0), 2.0, 300.0}};
    ExpectRoundTrip(animation, R"({"activeAnimationId": 7, "animationParameter": 0.5,
        "destinationViewState": {"leftEdgeTime": {"unixTimeMilliseconds": 1,
                                                  "fractionalMilliseconds": 0.0},
                                 "timeScaleSeconds": 2.0, "cSSPixelWidth": 300.0}})");
    EXPECT_EQ(FromJson<ActiveAnimation>(WriteJson(animation)), animation);

    // The first and last cases also lack a usable destination, yet expect the error of the
    // parameter and of the id, so both are checked before the destination. An absent destination
    // shows up as the missing int64_t inside its left edge time.
    ExpectFailures({
        {"no parameter",
         [] {
             (void)FromJson<ActiveAnimation>(
                 R"({"activeAnimationId": 7, "destinationViewState": {}})");
         },
         MissingValue<double>()},
        {"no destination",
         [] {
             (void)FromJson<ActiveAnimation>(R"({"activeAnimationId": 7, "animationParameter": 1})");
         },
         MissingValue<int64_t>()},
        {"negative id",
         [] {
             (void)FromJson<ActiveAnimation>(
                 R"({"activeAnimationId": -7, "animationParameter": 1})");
         },
         WrongKind<uint64_t>("Number")},
    });
}

TEST(MaxTriggerInfoTest, LeavesAnEmptyCallIdOutAndReadsNullAsEmpty) {
    // The largest uint64_t does not fit a double exactly, so the id must be written and read as an
    // integer.
    MaxTriggerInfo info{std::numeric_limits<uint64_t>::max(), std::nullopt, true};
    ExpectRoundTrip(info, R"({"maxTriggerId": 18446744073709551615, "isComplete": true})");

    info.mConfigurationCallId = 3;
    ExpectRoundTrip(info, R"({"maxTriggerId": 18446744073709551615, "configurationCallId": 3,
                              "isComplete": true})");

    // The call id starts as 9, so a null must clear it; leaving the member untouched would fail
    // the comparison.
    MaxTriggerInfo read{1, 9, false};
    ReadJson(read, R"({"maxTriggerId": 2, "configurationCallId": null, "isComplete": false})");
    EXPECT_EQ(read, (MaxTriggerInfo{2, std::nullopt, false}));

    // An id of 1.5 is refused, not cut to 1, and unlike the call id, isComplete may not be left
    // out.
    ExpectFailures({
        {"fractional id",
         [] { (void)FromJson<MaxTriggerInfo>(R"({"maxTriggerId": 1.5, "isComplete": true})"); },
         WrongKind<uint64_t>("Number")},
        {"no completeness", [] { (void)FromJson<MaxTriggerInfo>(R"({"maxTriggerId": 1})"); },
         MissingValue<bool>()},
    });
}

} // namespace
} // namespace Varnel::Graph
