#include "base_device/device_state.h"

#include "test_support/json_test_util.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace Varnel {
namespace {

TEST(DeviceStateTest, TextForms)
{
    struct Case {
        const char* mName;
        DeviceState mState;
        const char* mText;
    };
    const Case cases[] = {
        {"default", DeviceState{}, "DSInitializing(msg=, progress=0%)"},
        {"half with message", DSInitializing{0.5, "Loading device calibration"},
         "DSInitializing(msg=Loading device calibration, progress=50%)"},
        {"fractional percent", DSInitializing{0.125, std::nullopt},
         "DSInitializing(msg=, progress=12.5%)"},
        {"ready", DSReady{}, "DSReady()"},
        {"error", DSError{"cable pulled"}, "DSError(cable pulled)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(fmt::format("{}", c.mState), c.mText);
    }
}

TEST(DeviceStateTest, JsonTaggedByAlternativeName)
{
    struct Case {
        const char* mName;
        DeviceState mState;
        const char* mJson;
    };
    const Case cases[] = {
        {"initializing without message", DSInitializing{0.25, std::nullopt},
         R"({"type":"DSInitializing","progress":0.25})"},
        {"initializing with message", DSInitializing{1.0, "x"},
         R"({"type":"DSInitializing","progress":1.0,"message":"x"})"},
        {"ready", DSReady{}, R"({"type":"DSReady"})"},
        {"error", DSError{"bad"}, R"({"type":"DSError","errorMessage":"bad"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        DeviceState state = c.mState;
        EXPECT_EQ(Testing::WriteJson(state), Testing::Canonical(c.mJson));
        EXPECT_EQ(Testing::FromJson<DeviceState>(c.mJson), c.mState);
    }
}

TEST(DeviceStateTest, NullMessageReadsAsNone)
{
    const auto state =
        Testing::FromJson<DeviceState>(R"({"type":"DSInitializing","progress":0.5,"message":null})");
    EXPECT_EQ(state, DeviceState(DSInitializing{0.5, std::nullopt}));
}

} // namespace
} // namespace Varnel
