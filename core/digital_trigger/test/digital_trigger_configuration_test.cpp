/*
 * Tests the digital trigger configuration in two respects: its JSON form and the check that a
 * runner demands before it is built. The JSON tests write records, read them back and compare,
 * then feed in damaged text and compare the failure. The check test starts from a valid
 * configuration, applies one change per case and compares the error text, where an empty text
 * stands for acceptance. The expected messages are compared in full, so rewording one in the code
 * means changing it here as well.
 */
#include "digital_trigger/digital_trigger_configuration.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace Varnel {
namespace {

using Testing::Canonical;
using Testing::CaptureFailure;
using Testing::Failure;
using Testing::ReadJson;
using Testing::WriteJson;

// Serves both as the expected output for a default record and as the input for reading it back, so
// a changed default or a new key has to be entered here.
constexpr const char* kDefaultJson =
    R"({"enabled":false,"channelSource":{"value":"unset"},)"
    R"("type":{"type":"DigitalTriggerType_Edge","edgeType":"Rising"},"channelConditions":[],)"
    R"("mode":"Auto","holdoffSeconds":0.01,"realTimeoutSeconds":1.0,"autoTimeoutSeconds":1.0})";

// `type` is pasted in as raw JSON without quoting, which lets a case pass a plain string where an
// object belongs.
std::string WithType(const std::string& type)
{
    return R"({"enabled":true,"channelSource":{"value":"d0"},"type":)" + type +
           R"(,"channelConditions":[],"mode":"Normal","holdoffSeconds":0,"realTimeoutSeconds":1,"autoTimeoutSeconds":1})";
}

TEST(DigitalTriggerConfigurationTest, DefaultRecordWritesEveryKeyInOrderAndReadsBack)
{
    DigitalTriggerConfiguration config;
    EXPECT_EQ(WriteJson(config), Canonical(kDefaultJson));
    DigitalTriggerConfiguration read;
    // Starts from values that differ from the defaults; otherwise a read that left these fields
    // alone would still compare equal.
    read.mEnabled = true;
    read.mHoldoffSeconds = 5.0;
    ReadJson(read, kDefaultJson);
    EXPECT_EQ(read, config);
}

TEST(DigitalTriggerConfigurationTest, PulseAndConditionsRoundTrip)
{
    DigitalTriggerConfiguration config;
    config.mEnabled = true;
    config.mChannelSource = DataId("d0");
    // Only the lower bound is set. The expected text below closes the object right after it, which
    // shows that an unset bound is left out instead of being written as null.
    config.mType = DigitalTriggerType_Pulse{DigitalTriggerType_Pulse::DigitalPulseType::EitherPulse, 1e-6, {}};
    config.mChannelConditions = {{DataId("d1"), true}, {DataId("d2"), false}};
    config.mMode = DigitalTriggerMode::OneShot;
    const std::string json = WriteJson(config);
    EXPECT_NE(json.find(R"("type":{"type":"DigitalTriggerType_Pulse","pulseType":"EitherPulse","minPulseWidthSeconds":0.000001})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("channelConditions":[{"dataId":{"value":"d1"},"requiredState":true},)"
                        R"({"dataId":{"value":"d2"},"requiredState":false}])"),
              std::string::npos)
        << json;
    DigitalTriggerConfiguration read;
    ReadJson(read, json);
    EXPECT_EQ(read, config);

    // A null bound reads as unset.
    ReadJson(read, WithType(R"({"type":"DigitalTriggerType_Pulse","pulseType":"NegativePulse",)"
                            R"("minPulseWidthSeconds":0.5,"maxPulseWidthSeconds":null})"));
    // `read` still held the either-polarity pulse from the round trip, so these values must come
    // from the new text. `std::get` throws if another alternative was read.
    const auto& pulse = std::get<DigitalTriggerType_Pulse>(read.mType);
    EXPECT_EQ(pulse.mPulseType, DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse);
    // An empty optional is unequal to 0.5, so this also shows that the bound is set.
    EXPECT_EQ(pulse.mMinPulseWidthSeconds, 0.5);
    EXPECT_FALSE(pulse.mMaxPulseWidthSeconds.has_value());
}

TEST(DigitalTriggerConfigurationTest, RefusesMalformedJson)
{
    struct Case {
        const char* name;
        std::string json;
        Failure failure;
    };
    const std::string base = WithType(R"({"type":"DigitalTriggerType_Edge","edgeType":"Falling"})");
    // Swaps the first match in the valid text, so a case differs from it in one place. `from` must
    // occur there: otherwise `find` returns `npos` and `std::string::replace` throws.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The variant's general message appears when no alternative accepts the tag or the shape. Once
    // the tag matches, the error from inside the alternative comes through, as the lower-case edge
    // type shows. A missing condition list fails just like one of the wrong kind; it is not read
    // as empty.
    const Case cases[] = {
        {"type as a string", WithType(R"("DigitalTriggerType_Edge")"),
         Testing::VarnelError("all variant options failed to parse")},
        {"unknown variant tag", WithType(R"({"type":"Edge","edgeType":"Rising"})"),
         Testing::VarnelError("all variant options failed to parse")},
        {"lower-case edge type", WithType(R"({"type":"DigitalTriggerType_Edge","edgeType":"rising"})"),
         Testing::RuntimeError("No such value")},
        {"unknown mode", replace(R"("mode":"Normal")", R"("mode":"normal")"), Testing::RuntimeError("No such value")},
        {"conditions as an object", replace(R"("channelConditions":[])", R"("channelConditions":{})"),
         Testing::VarnelError("json value is not an array")},
        {"conditions missing", replace(R"("channelConditions":[],)", ""),
         Testing::VarnelError("json value is not an array")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record per case, so that a partly finished read cannot affect the next one.
        DigitalTriggerConfiguration config;
        EXPECT_EQ(CaptureFailure([&] { ReadJson(config, c.json); }), c.failure);
    }

    // Required keys whose absence the scalar transfers report.
    for (const char* json : {R"({"dataId":{"value":"d1"}})", R"({"requiredState":true})"}) {
        SCOPED_TRACE(json);
        DigitalTriggerChannelCondition condition;
        // Checks just that reading fails, not with which message.
        EXPECT_NE(CaptureFailure([&] { ReadJson(condition, json); }).mKind, Failure::Kind::None);
    }
    DigitalTriggerConfiguration config;
    EXPECT_NE(CaptureFailure([&] { ReadJson(config, replace(R"("holdoffSeconds":0,)", "")); }).mKind,
              Failure::Kind::None);
    // An alternative read on its own checks its tag.
    DigitalTriggerType_Edge edge;
    // Read directly, the alternative names the expected and the actual tag, whereas a failed read
    // through the variant gives the general message.
    EXPECT_EQ(CaptureFailure([&] { ReadJson(edge, R"({"type":"DigitalTriggerType_Pulse","edgeType":"Rising"})"); }),
              Testing::VarnelError("serialization: incorrect variant id. expected: DigitalTriggerType_Edge, "
                                   "actual: DigitalTriggerType_Pulse"));
}

// Covers the limits on condition channels, holdoff and time-outs, with accepted values next to
// refused ones where the border matters: 24 conditions pass and 25 do not, a holdoff of zero
// passes and a time-out of zero does not.
TEST(DigitalTriggerConfigurationTest, CheckRefusesWhatARunnerCannotFollow)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(DigitalTriggerConfiguration&)> change;
        std::string error;  // empty: accepted
    };
    auto conditions = [](int count) {
        std::vector<DigitalTriggerChannelCondition> list;
        for (int i = 0; i < count; ++i) {
            // Distinct ids, none of them the trigger channel `d0`, leave the number of conditions
            // as the one thing that can be refused.
            list.push_back({DataId("c" + std::to_string(i)), true});
        }
        return list;
    };
    // The trigger channel stands second in its case, so testing the first condition alone would
    // miss it. The repeated condition asks for opposite levels, which shows that the id alone
    // makes a duplicate. The time-out cases that expect an error set no mode, as the default is
    // already Auto.
    const Case cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"24 conditions", [&](auto& c) { c.mChannelConditions = conditions(24); }, ""},
        {"25 conditions", [&](auto& c) { c.mChannelConditions = conditions(25); },
         "Too many conditional channels, max is 24, got 25"},
        {"trigger channel as condition", [](auto& c) { c.mChannelConditions = {{DataId("c1"), true}, {DataId("d0"), true}}; },
         "The primary trigger channel cannot also be used as a condition channel"},
        {"repeated condition", [](auto& c) { c.mChannelConditions = {{DataId("c1"), true}, {DataId("c1"), false}}; },
         "Condition channel DataId(c1) is listed more than once"},
        {"negative holdoff", [](auto& c) { c.mHoldoffSeconds = -0.001; },
         "The trigger holdoff must be a finite number of seconds, not negative; got -0.001"},
        {"NaN holdoff", [&](auto& c) { c.mHoldoffSeconds = nan; },
         "The trigger holdoff must be a finite number of seconds, not negative; got nan"},
        {"zero holdoff", [](auto& c) { c.mHoldoffSeconds = 0.0; }, ""},
        {"zero real time-out", [](auto& c) { c.mRealTimeoutSeconds = 0.0; },
         "Auto trigger time-outs must be a finite, positive number of seconds; got 0"},
        {"infinite auto time-out", [&](auto& c) { c.mAutoTimeoutSeconds = inf; },
         "Auto trigger time-outs must be a finite, positive number of seconds; got inf"},
        {"negative time-out outside Auto", [](auto& c) {
             // The runner reads the time-outs in Auto mode alone, so a negative one is accepted in
             // another mode.
             c.mMode = DigitalTriggerMode::Normal;
             c.mAutoTimeoutSeconds = -1.0;
         }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DigitalTriggerConfiguration config;
        // The base is valid by itself, as the unchanged first case confirms, so an error in a
        // later case comes from its change.
        config.mEnabled = true;
        config.mChannelSource = DataId("d0");
        c.change(config);
        const auto result = CheckDigitalTriggerConfiguration(config);
        // Maps success to an empty string, so one comparison covers both outcomes and `Error()` is
        // asked for only after a failure.
        EXPECT_EQ(result.HasValue() ? std::string() : result.Error(), c.error);
    }
}

} // namespace
} // namespace Varnel
