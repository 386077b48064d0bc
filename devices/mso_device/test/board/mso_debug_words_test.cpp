/*
 * Checks the mapping between debug words and their names in both directions, and that overriding a
 * temperature pokes one word, named after the component, on the fake board. Unknown names and
 * values end in an assertion, not in an error that callers could handle.
 */
#include "mso_device/board/mso_debug_words.h"

#include "usb_device_testing/expect_assertion.h"
#include "board/mso_test_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Varnel {
namespace {

using namespace DebugWordHelpers;

TEST(MsoDebugWordsTest, TheThirtyFiveNamesRoundTrip)
{
    // The loop below casts 0 to 34 directly, so the values have to be contiguous from 0.
    ASSERT_EQ(DebugWord_impl::Count(), 35U);
    std::set<std::string_view> names;
    for (uint32_t value = 0; value < 35; ++value) {
        SCOPED_TRACE(value);
        const auto word = static_cast<DebugWord>(value);
        const std::string_view name = DebugWordToString(word);
        EXPECT_GE(name.size(), 7U);
        EXPECT_LE(name.size(), 21U);
        EXPECT_EQ(StringToDebugWord(name), word);
        names.insert(name);
    }
    // A set of 35 names proves that no two words share one.
    EXPECT_EQ(names.size(), 35U);
    EXPECT_EQ(DebugWordToString(static_cast<DebugWord>(16)), "TempAfe");
    EXPECT_EQ(StringToDebugWord("TempForceReadFailONCE"), 17U);
    // This name is the start of the one before it, so a lookup has to compare whole names.
    EXPECT_EQ(StringToDebugWord("TempForceReadFail"), 18U);
    EXPECT_EQ(DebugWordToString(DebugWord::PmicShutDnSrcOnlyBoot), "PmicShutDnSrcOnlyBoot");
    EXPECT_EQ(TemperatureComponent_impl::ToString(TemperatureComponent::FanCtrl0), "FanCtrl0");
}

TEST(MsoDebugWordsTest, UnknownWordsAreProgrammingErrors)
{
    EXPECT_ASSERTION((void)StringToDebugWord("TempAf"), "Invalid Debug Word: TempAf");
    EXPECT_ASSERTION((void)DebugWordToString(static_cast<DebugWord>(35)), ".*false");
}

using MsoOverrideTemperatureTest = MsoBoardTest;

TEST_F(MsoOverrideTemperatureTest, PokesTheComponentsWord)
{
    const struct {
        TemperatureComponent component;
        const char* word;
    } cases[] = {
        {TemperatureComponent::Afe, "TempAfe"},           {TemperatureComponent::Fpga, "TempFpga"},
        {TemperatureComponent::Adc, "TempAdc"},           {TemperatureComponent::FanCtrl0, "TempFanCtrl0"},
        {TemperatureComponent::FanCtrl1, "TempFanCtrl1"},
    };
    // Each component gets its own value, 45 to 49, so a value left from the row before cannot
    // pass.
    uint32_t value = 45;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        mBoard.mDebugWords.clear();
        OverrideTemperature(*mInterface, c.component, value);
        ASSERT_EQ(mBoard.mDebugWords.size(), 1U);
        EXPECT_EQ(mBoard.mDebugWords.begin()->first, c.word);
        EXPECT_EQ(mBoard.mDebugWords.begin()->second, value);
        ++value;
    }
}

} // namespace
} // namespace Varnel
