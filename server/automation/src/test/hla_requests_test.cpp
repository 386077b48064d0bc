/*
 * Checks the conversion of a request's analyzer settings from the protobuf map to a map of text or
 * number values, including the refusal of a setting without a value.
 */
#include "hla_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace Varnel::Automation {
namespace {

namespace api = ::varnel::automation;

TEST(ToHlaSettingsTest, TextAndNumbersAreKeptAndAnEmptyValueIsRefusedByName)
{
    google::protobuf::Map<std::string, api::HighLevelAnalyzerSettingValue> settings;
    settings["word"].set_string_value("");
    settings["limit"].set_number_value(-2.5);
    auto converted = ToHlaSettings(settings);
    ASSERT_TRUE(converted.HasValue()) << converted.Error();
    const std::map<std::string, HlaSettingValue> expected{{"limit", -2.5}, {"word", std::string()}};
    EXPECT_EQ(converted.Value(), expected);

    // Of two settings without a value the one first in byte order is named.
    (void)settings["b"];
    (void)settings["A"];
    // Using operator[] on a missing key inserts it with no value set. "A" (0x41) sorts before "b"
    // (0x62) although it was added second.
    auto refused = ToHlaSettings(settings);
    ASSERT_FALSE(refused.HasValue());
    EXPECT_EQ(refused.Error(), "High level analyzer setting \"A\" has no value.");

    auto empty = ToHlaSettings({});
    ASSERT_TRUE(empty.HasValue());
    EXPECT_TRUE(empty.Value().empty());
}

} // namespace
} // namespace Varnel::Automation
