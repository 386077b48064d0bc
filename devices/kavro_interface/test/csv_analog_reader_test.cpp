// Recorded analog channels read from CSV files.

#include "kavro_interface/csv_analog_reader.h"

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace Varnel {
namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
}

TEST(CsvAnalogReaderTest, EachLineGivesOneScaledClampedSample)
{
    struct Case {
        const char* line;
        int16_t sample;
    };
    const Case cases[] = {
        {"0.001, 0.25", 680},   // after the space that follows the comma
        {"0.001,0.5", 1361},    // no space: right after the comma
        {"0.75", 2042},         // no comma: the whole line
        {"0, 1.0", 2047},       // clamped from 2723.84
        {"0, -1.0", -2048},     // clamped below
        {"0, -0.5", -1361},     // truncated toward zero
        {"", 0},
        {"time, volts", 0},     // a header is no number
        {"0, nan", 0},
        {"0, inf", 2047},
        {"0, 0.5\r", 1361},     // a Windows line end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CsvAnalogReader::ParseLine(c.line), c.sample);
    }
}

TEST(CsvAnalogReaderTest, LoadFilesReadsTheConfiguredDirectoryPerChannel)
{
    Testing::TempDir directory;
    Testing::ScopedEnv setting("VARNEL_ANALOG_FILES_PATH", directory.Path().string());
    EXPECT_EQ(CsvAnalogReader::AnalogFileDirectory(), directory.Path());
    WriteFile(directory.Path() / "channel1.csv", "0, 0.25\n0, 0.5\n");
    WriteFile(directory.Path() / "channel2.csv", "0.75\n\n1.0");

    ASSERT_TRUE(CsvAnalogReader::LoadFiles(2));
    EXPECT_THAT(CsvAnalogReader::GetChannelSamples(0), ::testing::ElementsAre(680, 1361));
    EXPECT_THAT(CsvAnalogReader::GetChannelSamples(1), ::testing::ElementsAre(2042, 0, 2047));
    EXPECT_TRUE(CsvAnalogReader::GetChannelSamples(2).empty());

    // A reload replaces the channel; a missing file is an error, not an end.
    WriteFile(directory.Path() / "channel1.csv", "0, -0.25\n");
    try {
        (void)CsvAnalogReader::LoadFiles(3);
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("channel3.csv"));
    }
    EXPECT_THAT(CsvAnalogReader::GetChannelSamples(0), ::testing::ElementsAre(-680));
}

TEST(CsvAnalogReaderTest, LoadFileAppendsAndCyclicSamplesWrap)
{
    Testing::TempDir directory;
    const auto path = (directory.Path() / "a.csv").string();
    WriteFile(path, "0, 0.25\n");
    std::vector<int16_t> samples{7};
    CsvAnalogReader::LoadFile(path, samples);
    EXPECT_THAT(samples, ::testing::ElementsAre(7, 680));
    EXPECT_THROW((void)CsvAnalogReader::LoadFile((directory.Path() / "absent.csv").string()), std::runtime_error);

    EXPECT_EQ(CsvAnalogReader::GetCyclicSample({1, 2, 3}, 7), 2u);
    EXPECT_EQ(CsvAnalogReader::GetCyclicSample({-2}, 5), 0xFFFFFFFEu);
    EXPECT_EQ(CsvAnalogReader::GetCyclicSample({}, 5), 0u);
}

} // namespace
} // namespace Varnel
