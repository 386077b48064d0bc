/*
 * Checks the reader of text files that hold one label and one number per line and stores the
 * numbers through pointers supplied by the caller. Each test puts a file into the fixture's
 * temporary folder, or names an absent one, and reads it with the same three targets, two integers
 * and one double. It then compares the targets or the text of the error.
 */
#include "varnel_base/utilities.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace Varnel::Utilities {
namespace {

class LabelConfigTest : public ::testing::Test {
protected:
    std::filesystem::path WriteFile(const std::string& content) {
        const std::filesystem::path path = mDir.Path() / "offsets.txt";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it. Binary mode keeps "\r\n" exactly as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The entries point into the fixture, so a successful read shows up directly in its members.
    // The type of the pointer decides how a number is treated: integers are truncated and range
    // checked.
    std::vector<LabelConfigEntry> Entries() {
        return {{"waveform", &mWaveform}, {"la", &mLa}, {"factor", &mFactor}};
    }

    // The text of the runtime_error the reader throws, or "" on success.
    std::string ReadError(const std::string& content) {
        try {
            ReadLabelConfigFile(WriteFile(content), Entries());
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    Testing::TempDir mDir;
    int64_t mWaveform = -1;
    int64_t mLa = -1;
    double mFactor = -1.0;
};

TEST_F(LabelConfigTest, FillsEveryTarget) {
    ASSERT_EQ(ReadError("waveform: 12\nla: -7.9\nfactor: 1.25\n"), "");
    EXPECT_EQ(mWaveform, 12);
    EXPECT_EQ(mLa, -7);  // truncated toward zero
    EXPECT_EQ(mFactor, 1.25);
}

TEST_F(LabelConfigTest, AcceptsAnyOrderNoColonTrailingTextAndNoFinalLineFeed) {
    // The labels come in another order than the entries, so a line is matched by its label and not
    // by its position.
    ASSERT_EQ(ReadError("factor 0.5 trailing words\r\nla: 3\nwaveform 4"), "");
    EXPECT_EQ(mWaveform, 4);
    EXPECT_EQ(mLa, 3);
    EXPECT_EQ(mFactor, 0.5);
}

TEST_F(LabelConfigTest, ReportsEachKindOfFault) {
    struct Case {
        const char* mName;
        std::string mContent;
        std::string mError;
    };
    // Reading stops at the first fault: "waveform: x" reports that line and not the two labels
    // still missing. A repeated label gets the same message as an unknown one, and missing labels
    // are reported only when the file is otherwise readable to its end.
    const Case cases[] = {
        {"blank line in the middle", "waveform: 1\n\nla: 2\nfactor: 3\n", "unable to parse line "},
        {"label without number", "waveform: 1\nla:\nfactor: 3\n", "unable to parse line la:"},
        {"number that is not a number", "waveform: x\n", "unable to parse line waveform: x"},
        {"label listed twice", "waveform: 1\nwaveform: 2\n", "unkown label waveform found in config file"},
        {"unexpected label", "other: 1\n", "unkown label other found in config file"},
        {"missing label", "waveform: 1\nla: 2\n", "not all labels read from config file"},
        {"empty file", "", "not all labels read from config file"},
        // Numbers an integer target cannot hold are refused, not converted.
        {"integer beyond int64", "waveform: 1e19\nla: 2\nfactor: 3\n", "unable to parse line waveform: 1e19"},
        {"integer exactly 2^63", "waveform: 9223372036854775808\n",
         "unable to parse line waveform: 9223372036854775808"},
        {"integer below int64", "la: -1e300\n", "unable to parse line la: -1e300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(ReadError(c.mContent), c.mError);
    }
}

TEST_F(LabelConfigTest, DoubleTargetTakesLargeNumbers) {
    ASSERT_EQ(ReadError("waveform: -9223372036854775808\nla: 0\nfactor: 1e300\n"), "");
    // The lowest int64, -2^63, is exact as a double and fits, while +2^63 is one above the highest
    // and is refused in the table above.
    EXPECT_EQ(mWaveform, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(mFactor, 1e300);
}

TEST_F(LabelConfigTest, MissingFileIsReported) {
    const std::filesystem::path path = mDir.Path() / "absent.txt";
    try {
        ReadLabelConfigFile(path, Entries());
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unable to load file " + path.string());
    }
}

} // namespace
} // namespace Varnel::Utilities
