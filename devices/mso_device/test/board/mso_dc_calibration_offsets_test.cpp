/*
 * Checks the DC offset corrections of a device from file name to use: the path built from the
 * serial, the JSON text, validation, merging, applying to a calibration profile, and replacing the
 * file on disk, followed by the JSON of the calibration state. An offset is keyed by channel and
 * configuration number, and its volts are subtracted from the translation of that entry. Parsing,
 * validating and applying are separate steps with separate failures: parsing refuses what does not
 * fit the types, validation needs the device's channel count, and applying stops only at array
 * bounds. Code that needs all the rules has to validate before it applies.
 */
#include "mso_device/board/mso_dc_calibration_offsets.h"

#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::ExpectFailures;
using Testing::RuntimeError;

// Binary mode keeps line ends as they are on disk, so the text can be compared byte for byte. A
// file that cannot be opened reads as an empty string, which then fails the comparison.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next call already sees the content.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(MsoDcCalibrationOffsetsTest, SerialBecomesAFileNameUnderTheOffsetsFolder)
{
    struct Case {
        const char* serial;
        const char* fileName;
    };
    // Bytes other than ASCII letters, digits, '-' and '_' become one '_' each. Dots and slashes
    // are among them, so "../.." turns into five underscores and the path stays inside the offsets
    // folder.
    const Case cases[] = {
        {"AB 12/x", "AB_12_x.json"},
        {"Az09-_", "Az09-_.json"},
        {"../..", "_____.json"},
        {"\xC3\xA9", "__.json"},  // one UTF-8 character, two bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(MsoDcCalibrationOffsetsFilePath("/data/root", c.serial),
                  std::filesystem::path("/data/root/mso-dc-offsets") / c.fileName);
    }
    // An empty serial is refused instead of giving a file called ".json", and the path function
    // passes the same error on.
    ExpectFailures({
        {"empty serial", [] { (void)SanitizeMsoDeviceSerial(""); }, RuntimeError("MSO device serial is empty")},
        {"empty serial in a path", [] { (void)MsoDcCalibrationOffsetsFilePath("/data", ""); },
         RuntimeError("MSO device serial is empty")},
    });
}

TEST(MsoDcCalibrationOffsetsTest, FileTextIsCompactAndRoundTrips)
{
    MsoDcCalibrationOffsetsFile file{1, "F0007", {{0, 5, 0.01}, {3, 65, -0.25}}};
    const std::string text = MsoDcCalibrationOffsetsFileToJson(file);
    // The text is fixed down to its spacing: no white space, and members in this order. The write
    // test below compares the file on disk in the same way.
    EXPECT_EQ(text, R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":0,"configNumber":5,)"
                    R"("offsetVolts":0.01},{"channelIndex":3,"configNumber":65,"offsetVolts":-0.25}]})");
    EXPECT_EQ(ParseMsoDcCalibrationOffsetsFile(text), file);
    // As with calibration files, a byte order mark or white space around the document is accepted.
    EXPECT_EQ(ParseMsoDcCalibrationOffsetsFile("\xEF\xBB\xBF" + text), file);
    EXPECT_EQ(ParseMsoDcCalibrationOffsetsFile(" \n" + text + "\r\n"), file);
}

TEST(MsoDcCalibrationOffsetsTest, MalformedFilesFailAsTheJsonTransfer)
{
    const auto parse = [](std::string text) {
        return [text = std::move(text)] { (void)ParseMsoDcCalibrationOffsetsFile(text); };
    };
    // The first member read decides the error. Here that is a number, so truncated text reports a
    // missing uint32_t, not the array error of a calibration file. Channel 257 narrowed to 8 bits
    // would become 257 - 256 = 1, a real channel.
    ExpectFailures({
        // A document that does not parse has no members.
        {"not JSON", parse("{\"formatVersion\":1,"), Testing::MissingValue<uint32_t>()},
        {"no offsets", parse(R"({"formatVersion":1,"deviceSerial":"F0007"})"),
         Testing::VarnelError("json value is not an array")},
        {"serial as number", parse(R"({"formatVersion":1,"deviceSerial":7,"offsets":[]})"),
         Testing::WrongKind<std::string>("Number")},
        // A channel beyond 8 bits is refused, never narrowed onto another one.
        {"channel 257",
         parse(R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":257,"configNumber":5,)"
               R"("offsetVolts":0.01}]})"),
         RuntimeError("MSO DC calibration offset has an invalid channel index")},
    });
    // 255 still fits the member; validation decides whether it is a channel.
    const MsoDcCalibrationOffset highest = Testing::FromJson<MsoDcCalibrationOffset>(
        R"({"channelIndex":255,"configNumber":0,"offsetVolts":0})");
    EXPECT_EQ(highest.mChannelIndex, 255);
}

TEST(MsoDcCalibrationOffsetsTest, ValidationReportsTheFirstFailure)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto validate = [](MsoDcCalibrationOffsetsFile file, int channels) {
        // File and channel count are captured by value because the case runs after this call has
        // returned.
        return [file = std::move(file), channels] { ValidateMsoDcCalibrationOffsetsFile(file, channels); };
    };
    // The rows fix the order of the checks: version, serial, presence of offsets, then the entries
    // one by one. The version 2 row also lacks a serial and offsets, yet only its version is
    // reported. Channels run from 0 to the count minus 1 and configurations from 0 to 65.
    // Duplicates need not be adjacent, and their voltages do not matter.
    ExpectFailures({
        {"version 2", validate({2, "", {}}, 4), RuntimeError("Unsupported MSO DC calibration offsets format version")},
        {"no serial", validate({1, "", {}}, 4), RuntimeError("MSO DC calibration offsets file has no device serial")},
        {"no offsets", validate({1, "F0007", {}}, 4), RuntimeError("MSO DC calibration offsets file has no offsets")},
        {"channel 2 of 2", validate({1, "F0007", {{0, 1, 0.1}, {2, 0, 0.1}}}, 2),
         RuntimeError("MSO DC calibration offset has an invalid channel index")},
        {"configuration 66", validate({1, "F0007", {{0, 66, 0.1}}}, 4),
         RuntimeError("MSO DC calibration offset has an invalid AFE configuration number")},
        {"infinite", validate({1, "F0007", {{0, 1, inf}}}, 4),
         RuntimeError("MSO DC calibration offset voltage is not finite")},
        {"NaN", validate({1, "F0007", {{0, 1, nan}}}, 4),
         RuntimeError("MSO DC calibration offset voltage is not finite")},
        {"duplicate", validate({1, "F0007", {{0, 1, 0.1}, {1, 1, 0.1}, {0, 1, 0.2}}}, 4),
         RuntimeError("MSO DC calibration offsets file contains a duplicate channel/configuration")},
        // The offset checks come before the duplicate check of the same entry.
        {"duplicate that is not finite", validate({1, "F0007", {{0, 1, 0.1}, {0, 1, inf}}}, 4),
         RuntimeError("MSO DC calibration offset voltage is not finite")},
    });
    // Entries may come in any order, and a tiny negative voltage is as valid as another finite
    // one.
    EXPECT_NO_THROW(ValidateMsoDcCalibrationOffsetsFile({1, "F0007", {{3, 65, 0.1}, {0, 0, -1e-9}}}, 4));
    EXPECT_NO_THROW(ValidateMsoDcCalibrationOffset({3, 65, 0.1}, 4));
    // With no channels even channel 0 is out of range.
    EXPECT_THROW(ValidateMsoDcCalibrationOffset({0, 0, 0.1}, 0), std::runtime_error);
}

TEST(MsoDcCalibrationOffsetsTest, MergeAddsToTheActiveOffsetsAndDropsZeroSums)
{
    // The active file holds (1, 2) twice, which validation would refuse; merging has to cope with
    // it by itself.
    const MsoDcCalibrationOffsetsFile active{1, "F0007", {{1, 2, 0.5}, {0, 5, 0.010}, {1, 2, 0.003}, {2, 0, 1.0}}};
    const MsoDcCalibrationOffsetsFile merged =
        MergeMsoDcCalibrationOffsets(active, {{0, 5, -0.010}, {0, 9, 0.25}, {1, 2, 0.002}, {2, 0, -1.0}, {3, 1, -0.0}});
    // (1, 2): the later active entry wins, then the sum; (0, 5) and (2, 0)
    // sum to zero and (3, 1) to -0.0: all three left out. Ordered by channel,
    // then configuration.
    EXPECT_EQ(merged.mFormatVersion, 1U);
    EXPECT_EQ(merged.mDeviceSerial, "F0007");
    // Stops the test here if the count is wrong, because the checks below index both entries.
    ASSERT_EQ(merged.mOffsets.size(), 2U);
    EXPECT_EQ(merged.mOffsets[0], (MsoDcCalibrationOffset{0, 9, 0.25}));
    EXPECT_EQ(merged.mOffsets[1].mChannelIndex, 1);
    EXPECT_EQ(merged.mOffsets[1].mConfigNumber, 2U);
    // 0.003 + 0.002 need not give exactly the double nearest to 0.005, so this sum is compared
    // with a tolerance of a few units in the last place.
    EXPECT_DOUBLE_EQ(merged.mOffsets[1].mOffsetVolts, 0.005);
}

TEST(MsoDcCalibrationOffsetsTest, ApplySubtractsFromTheTranslationOnly)
{
    MsoCalibrationProfile profile = GetReferenceCalibrationProfile();
    const MsoCalibrationProfile before = profile;
    ApplyMsoDcCalibrationOffsets(profile, {1, "F0007", {{0, 5, 0.01}, {3, 65, -0.5}}});
    AfeConfigCalibration expected = before.mAfeChannels[0].mAfeConfigCalibrations[5];
    // The expectation repeats the same subtraction on the same double, so the exact comparison
    // holds.
    expected.mAdcToVoltageTransform.mTranslation -= 0.01;
    EXPECT_EQ(profile.mAfeChannels[0].mAfeConfigCalibrations[5], expected);
    // Configuration 65 is a unity entry of the reference with translation 0, so 0 - (-0.5) gives
    // exactly 0.5.
    EXPECT_EQ(profile.mAfeChannels[3].mAfeConfigCalibrations[65].mAdcToVoltageTransform.mTranslation, 0.5);
    // Putting the two changed entries back must restore the whole profile, which shows that no
    // other entry was touched.
    profile.mAfeChannels[0].mAfeConfigCalibrations[5] = before.mAfeChannels[0].mAfeConfigCalibrations[5];
    profile.mAfeChannels[3].mAfeConfigCalibrations[65] = before.mAfeChannels[3].mAfeConfigCalibrations[65];
    EXPECT_EQ(profile, before);

    // Offsets before a bad one are applied.
    MsoCalibrationProfile partial = before;
    // A profile has channels 0 to 3, so channel 4 throws in the middle of the list. Channel 1 has
    // been changed by then and channel 2 has not; a caller that needs all or nothing has to apply
    // to a copy.
    EXPECT_THROW(ApplyMsoDcCalibrationOffsets(partial, {1, "F0007", {{1, 0, 1.0}, {4, 0, 1.0}, {2, 0, 1.0}}}),
                 std::out_of_range);
    EXPECT_NE(partial.mAfeChannels[1], before.mAfeChannels[1]);
    EXPECT_EQ(partial.mAfeChannels[2], before.mAfeChannels[2]);
    try {
        ApplyMsoDcCalibrationOffsets(partial, {1, "F0007", {{0, 66, 1.0}}});
        FAIL() << "configuration 66 was applied";
    } catch (const std::out_of_range& error) {
        // This is the wording of std::array::at in Microsoft's standard library; others phrase it
        // differently, so the text is part of what is kept.
        EXPECT_STREQ(error.what(), "invalid array<T, N> subscript");
    }
}

TEST(MsoDcCalibrationOffsetsTest, WriteReplacesTheFileThroughATemporaryBesideIt)
{
    Testing::TempDir root;
    // The folders a and b are not created here, so the write has to create them.
    const std::filesystem::path path = root.Path() / "a" / "b" / "F0007.json";
    const std::filesystem::path temporary = root.Path() / "a" / "b" / "F0007.json.tmp";

    WriteMsoDcCalibrationOffsetsFile(path, {1, "F0007", {{0, 5, 0.01}}});
    EXPECT_EQ(ReadFile(path), R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":0,)"
                              R"("configNumber":5,"offsetVolts":0.01}]})");
    EXPECT_FALSE(std::filesystem::exists(temporary));

    // A second write replaces the content and does not merge: only the new offset is left.
    WriteMsoDcCalibrationOffsetsFile(path, {1, "F0007", {{1, 6, 0.5}}});
    EXPECT_EQ(ParseMsoDcCalibrationOffsetsFile(ReadFile(path)).mOffsets,
              (std::vector<MsoDcCalibrationOffset>{{1, 6, 0.5}}));
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(MsoDcCalibrationOffsetsTest, FailedWriteKeepsTheOldFile)
{
    Testing::TempDir root;
    const std::filesystem::path path = root.Path() / "F0007.json";
    WriteFile(path, "old content");

    // A temporary path that cannot be opened as a file: the write fails and
    // the old file stays.
    const std::filesystem::path temporary = root.Path() / "F0007.json.tmp";
    std::filesystem::create_directory(temporary);
    // std::filesystem::remove cannot delete a folder that is not empty, so the temporary name
    // stays blocked even if a leftover is cleared first.
    WriteFile(temporary / "keep", "x");
    EXPECT_THROW(WriteMsoDcCalibrationOffsetsFile(path, {1, "F0007", {{0, 5, 0.01}}}),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(ReadFile(path), "old content");

    // A folder that cannot be created.
    const std::filesystem::path blocked = root.Path() / "blocked";
    WriteFile(blocked, "a file where a folder should be");
    try {
        WriteMsoDcCalibrationOffsetsFile(blocked / "F0007.json", {1, "F0007", {{0, 5, 0.01}}});
        FAIL() << "wrote below a file";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
        // The error names the folder that could not be created, not the file that was to be
        // written.
        EXPECT_EQ(error.path1(), blocked);
    }

    // A failed replacement names both paths and leaves the target alone.
    try {
        ReplaceMsoDcCalibrationOffsetsFile(root.Path() / "missing.tmp", path);
        FAIL() << "replaced from a missing file";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("Failed to replace MSO DC calibration offsets file"),
                  std::string::npos)
            << error.what();
        EXPECT_EQ(error.path1(), root.Path() / "missing.tmp");
        EXPECT_EQ(error.path2(), path);
        // Comparing with std::errc goes through the portable error condition, so the check does
        // not depend on the system's own error number.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(ReadFile(path), "old content");
}

TEST(MsoDcCalibrationStateTest, JsonUsesNamesAndLeavesAnEmptyErrorOut)
{
    MsoDcCalibrationState none;
    // An empty error is left out of the text altogether, and on reading, an absent or null
    // loadError gives the empty string again.
    Testing::ExpectRoundTrip(none, R"({"activeStatus":"None","pendingChange":"None"})");
    MsoDcCalibrationState failed{MsoDcCalibrationActiveStatus::LoadError, MsoDcCalibrationPendingChange::Cleared,
                                 "MSO DC calibration offsets file has no offsets"};
    Testing::ExpectRoundTrip(failed, R"({"activeStatus":"LoadError","pendingChange":"Cleared",
        "loadError":"MSO DC calibration offsets file has no offsets"})");
    MsoDcCalibrationState updated{MsoDcCalibrationActiveStatus::Loaded, MsoDcCalibrationPendingChange::Updated, {}};
    Testing::ExpectRoundTrip(updated, R"({"activeStatus":"Loaded","pendingChange":"Updated"})");

    EXPECT_EQ(Testing::FromJson<MsoDcCalibrationState>(
                  R"({"activeStatus":"Loaded","pendingChange":"None","loadError":null})"),
              (MsoDcCalibrationState{MsoDcCalibrationActiveStatus::Loaded, MsoDcCalibrationPendingChange::None, {}}));
    // Names are matched with case: "loaded" is not "Loaded".
    ExpectFailures({
        {"unknown name", [] { (void)Testing::FromJson<MsoDcCalibrationState>(R"({"activeStatus":"loaded",
             "pendingChange":"None"})"); },
         RuntimeError("No such value")},
    });
}

} // namespace
} // namespace Varnel
