/*
 * Tests the capture package format from both ends: the metadata document by itself, and the
 * archive that carries it with the channel data and trigger store. Packages are written, read back
 * and compared, then written again to show that nothing drifts. Hand-made documents and raw
 * archives cover what the writer would not produce: broken input, with the exact sentence each
 * refusal gives, and packages of older format versions. The helpers at the top build small JSON
 * texts and work out the rows a saved package is expected to hold.
 */
#include "capture_file/capture_package.h"

#include "capture_test_contents.h"
#include "raw_zip.h"

#include "automation_app/channel_identity.h"

#include "test_support/json_test_util.h"
#include "test_support/result_matchers.h"
#include "test_support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::ChannelFileTexts;
using Testing::ReadFileText;
using Testing::ReadMetadataText;
using Testing::TestDataText;
using Testing::WriteRawZip;
using Varnel::Testing::Canonical;
using Varnel::Testing::HoldsError;
using Varnel::Testing::ParseJson;
using Varnel::Testing::TempDir;

// The names in `folder` that start with `prefix`, sorted.
std::vector<std::string> NamesStartingWith(const std::filesystem::path& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    // The iterator gives names in no fixed order, so they are sorted below to let ElementsAre
    // compare them one by one.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that does not scan the whole name.
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `count` copies of `item` joined by commas.
std::string Repeated(const std::string& item, size_t count)
{
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
        // The comma goes in front of each item but the first, so "{}" three times gives "{},{},{}"
        // and a count of 0 gives an empty string.
        joined += (i == 0 ? "" : ",") + item;
    }
    return joined;
}

// A version-22 document of one Kavro8 channel with `data` members added.
std::string MinimalDocument(const std::string& extraData = "", const std::string& binData = "")
{
    // `extraData` is placed inside the "data" object behind its last member, so it has to begin
    // with a comma, as in `,"analyzers":"x"`. A non-empty `binData` replaces the default digital
    // channel 0; an empty one selects that default, so a document without channels has to be
    // written out by hand. The closing "}}" ends "data" and then the document.
    return R"({"version":22,"binData":[)" +
           (binData.empty() ? std::string(R"({"category":"legacy","type":"Digital","deviceChannel":0,"file":"./digital-0.bin"})")
                            : binData) +
           R"(],"data":{"legacyDevice":{"deviceId":"1","deviceType":"Kavro8"},"captureStartTime":{"unixTimeMilliseconds":5})" +
           extraData + "}}";
}

// A version-22 MSO document with the given binData entries.
std::string MsoDocument(const std::string& binData)
{
    // No "savedInstruments" or "msoSettings" are given, so a refusal of such a document comes from
    // its channel entries.
    return R"({"version":22,"binData":[)" + binData +
           R"(],"data":{"msoDevice":{"deviceId":"1"},"captureStartTime":{"unixTimeMilliseconds":5}}})";
}

// An MSO binData entry: instrument type, port and channel, digital or analog.
std::string MsoEntry(const std::string& instrumentType, uint32_t port, uint32_t channel, bool digital = true)
{
    // Doubled braces are fmt's escape for a literal brace. MsoEntry("LogicAnalyzer", 5, 3) gives
    // type "Digital" and file "./c5-3.bin", so entries with different ports or channels name
    // different files.
    return fmt::format(R"({{"category":"mso","instrumentType":"{}","instrumentPort":{},"instrumentChannel":{},)"
                       R"("type":"{}","file":"./c{}-{}.bin"}})",
                       instrumentType, port, channel, digital ? "Digital" : "Analog", port, channel);
}

// Reads a document that is expected to be valid. An ASSERT cannot be used in a function that
// returns a value, so a failure is recorded with EXPECT_OK and an empty package is returned;
// callers therefore check sizes before they index into it.
VnlCapturePackage ReadOk(const std::string& text)
{
    auto read = ReadMetadataText(text);
    EXPECT_OK(read);
    if (!read.HasValue()) {
        return VnlCapturePackage{};
    }
    // Moved out because the package holds its extraction folder, which goes away with its owner.
    return std::move(read).Value();
}

// Keeps the order of the channels, so comparing two results also compares the order in which
// channels are listed.
std::vector<ChannelIdentity> IdentitiesOf(const std::vector<VnlChannel>& channels)
{
    std::vector<ChannelIdentity> identities;
    for (const VnlChannel& channel : channels) {
        identities.push_back(channel.mIdentity);
    }
    return identities;
}

// The row names a written package holds: one per channel.
std::vector<ChannelRow> StoredRows(const VnlCaptureContents& contents)
{
    std::vector<ChannelRow> rows;
    for (const VnlChannel& channel : contents.mChannels) {
        // The display name is the default, and the first row with the same identity overrides it.
        // With channels digital 3 and analog 0 and a single row "Data" for digital 3, the result
        // is "Data" followed by the display name of analog 0. Rows of channels that are not in the
        // package are dropped.
        std::string name = ChannelDisplayName(channel.mIdentity);
        for (const ChannelRow& row : contents.mMetadata.mRows) {
            if (row.mIdentity == channel.mIdentity) {
                name = row.mName;
                break;
            }
        }
        rows.push_back(ChannelRow{channel.mIdentity, name});
    }
    return rows;
}

// googletest builds a new fixture object for each test, so each one starts with its own folder and
// file names can be reused between tests.
class CaptureMetadataTest : public ::testing::Test {
protected:
    TempDir mDir;
};

// The whole document of a Kavro capture without a trigger: member order, row
// ids, "t0" and "digitalTriggerTime" -1.
TEST_F(CaptureMetadataTest, KavroDocumentMatchesTheGolden)
{
    const std::string written = SerializeCaptureMetadata(Testing::KavroContents(mDir.Path()));
    // Only the golden text goes through Canonical, so its layout on disk does not matter while the
    // writer's output is compared exactly as written.
    EXPECT_EQ(written, Canonical(TestDataText("kavro_meta_golden.json")));
    EXPECT_EQ(written, Canonical(written));  // compact: no white space
}

TEST_F(CaptureMetadataTest, MsoDocumentMatchesTheGolden)
{
    // The same comparison for the other device family, whose document describes instruments
    // instead of a legacy device.
    EXPECT_EQ(SerializeCaptureMetadata(Testing::MsoContents(mDir.Path())),
              Canonical(TestDataText("mso_meta_golden.json")));
}

// Writing and reading give back what was written, for both device families.
TEST_F(CaptureMetadataTest, PackagesRoundTripThroughTheArchive)
{
    // Both families run through one body, so a rule checked here holds for Kavro and MSO packages
    // alike.
    for (const bool mso : {false, true}) {
        SCOPED_TRACE(mso ? "MSO" : "Kavro");
        VnlCaptureContents contents = mso ? Testing::MsoContents(mDir.Path()) : Testing::KavroContents(mDir.Path());
        // The two markers differ in each field, including an empty and a filled note, so a swapped
        // or dropped field shows up.
        contents.mMarkers = {{0.5, "A", "", true}, {1.5, "B", "note", false}};
        // Neither "not" nor "yet" exists at first, so the writer has to create the missing parent
        // folders.
        const auto target = mDir.Path() / "not" / "yet" / (mso ? "mso.cap" : "kavro.cap");
        ASSERT_OK(WriteCapturePackage(target, contents));
        // Nothing else whose name begins with the target's may remain, which covers a working file
        // written beside it.
        EXPECT_THAT(NamesStartingWith(target.parent_path(), target.filename().string()),
                    ElementsAre(target.filename().string()));

        std::vector<int> methods;
        const Testing::RawEntries entries = Testing::ReadRawZip(target, &methods);
        // The two extra entries are the metadata, which comes first, and the trigger store, which
        // comes last. Channel i is therefore entry i + 1.
        ASSERT_EQ(entries.size(), contents.mChannels.size() + 2);
        EXPECT_EQ(entries.front().first, "meta.json");
        EXPECT_EQ(entries.front().second, SerializeCaptureMetadata(contents));
        for (size_t i = 0; i < contents.mChannels.size(); ++i) {
            EXPECT_EQ(entries[i + 1].first, ChannelDataFileName(contents.mChannels[i].mIdentity));
        }
        EXPECT_EQ(entries.back(), std::make_pair(std::string("trigger-store.bin"), std::string("triggers")));
        // The compression method is checked for all entries, the metadata and trigger store
        // included.
        EXPECT_THAT(methods, ::testing::Each(ZIP_CM_DEFLATE));

        // Declared outside the block so that the path is still known after the package, and with
        // it the folder, is gone.
        std::filesystem::path extraction;
        {
            auto read = ReadCapturePackage(target);
            ASSERT_OK(read);
            const VnlCapturePackage& package = read.Value();
            extraction = package.mDirectory.Path();
            // Markers travel beside the metadata when writing but are part of it when read, and
            // each channel gets a row. The expected value is adjusted for both before the
            // comparison.
            VnlCaptureMetadata expected = contents.mMetadata;
            expected.mMarkers = contents.mMarkers;
            expected.mRows = StoredRows(contents);
            EXPECT_EQ(package.mMetadata, expected);
            EXPECT_EQ(IdentitiesOf(package.mChannels), IdentitiesOf(contents.mChannels));
            for (size_t i = 0; i < contents.mChannels.size(); ++i) {
                EXPECT_EQ(package.mChannels[i].mDataId, contents.mChannels[i].mDataId);
                // The data files sit directly in the extraction folder, without subfolders.
                EXPECT_EQ(package.mChannels[i].mDataFile.parent_path(), extraction);
            }
            // The test contents store each channel's own file name as its data, so a file handed
            // to the wrong channel would give the wrong text. The trigger store's text comes last.
            std::vector<std::string> expectedTexts;
            for (const VnlChannel& channel : contents.mChannels) {
                expectedTexts.push_back(ChannelDataFileName(channel.mIdentity));
            }
            expectedTexts.push_back("triggers");
            // Has to run while `read` is alive, because the files are read from the folder the
            // package owns.
            EXPECT_EQ(ChannelFileTexts(package), expectedTexts);
            EXPECT_EQ(package.mDigitalTriggerSeconds, contents.mDigitalTriggerSeconds);

            // Saving the read package again writes the same document; the view
            // range and row scaling come from the session, not the package.
            VnlCaptureContents again = Testing::ContentsOf(package, mDir.Path());
            again.mDataTimeRange = contents.mDataTimeRange;
            again.mUsesMsoChannelSettings = contents.mUsesMsoChannelSettings;
            EXPECT_EQ(SerializeCaptureMetadata(again), SerializeCaptureMetadata(contents));
        }
        // The block's end destroyed the package, and its extraction folder must have gone with it.
        EXPECT_FALSE(std::filesystem::exists(extraction));
    }
}

// The times of a package read back to the last bit: the loaded capture's
// zero time (start + trigger seconds) and every time exported from it then
// equal the live capture's. GraphTime's == allows 1e-15 s; these compare the
// doubles themselves. The values are ones a parse short of full precision
// reads back a bit off.
TEST_F(CaptureMetadataTest, StartTriggerAndMarkerTimesReadBackToTheLastBit)
{
    for (const double seconds : {0.13387664401253274, 0.0010512114208363515, 0.0037212520035583363,
                                 0.011081683699669817}) {
        // Printed as a hexadecimal float, which shows the exact bits of the value that failed.
        SCOPED_TRACE(fmt::format("{:a}", seconds));
        // The same value is placed in the start time, the digital trigger and a marker, because
        // each of them is a separate member of the document.
        VnlCaptureContents contents = Testing::MsoContents(mDir.Path());
        contents.mMetadata.mCaptureStartTime = GraphTime(1700000000123, seconds);
        contents.mDigitalTriggerSeconds = seconds;
        contents.mMarkers = {{seconds, "0", "Digital Trigger", true}};
        // Goes through the document text alone; the archive stores bytes and has no part in the
        // precision of a number.
        const VnlCapturePackage package = ReadOk(SerializeCaptureMetadata(contents));
        EXPECT_EQ(package.mMetadata.mCaptureStartTime.mUnixTimeMilliseconds, 1700000000123);
        // EXPECT_EQ on doubles is an exact comparison, with no tolerance for the last digits.
        EXPECT_EQ(package.mMetadata.mCaptureStartTime.mFractionalMilliseconds, seconds);
        // Asserted first, since reading an empty optional in the next line would be undefined.
        ASSERT_TRUE(package.mDigitalTriggerSeconds.has_value());
        EXPECT_EQ(*package.mDigitalTriggerSeconds, seconds);
        ASSERT_EQ(package.mMetadata.mMarkers.size(), 1u);
        EXPECT_EQ(package.mMetadata.mMarkers[0].mTimeSeconds, seconds);
    }
}

TEST_F(CaptureMetadataTest, WriterRefusesContentsItCannotPackAndKeepsTheOldFile)
{
    const auto target = mDir.Path() / "run1.cap";
    // Stands for an earlier save; its text shows later whether a failed write touched it.
    Testing::WriteFileText(target, "old");
    VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
    // Each refusal starts from a copy of the complete contents and breaks one part, so the other
    // parts cannot be the cause.
    VnlCaptureContents noChannels = contents;
    noChannels.mChannels.clear();
    EXPECT_THAT(WriteCapturePackage(target, noChannels),
                HoldsError(std::string("The capture has no channel data to save.")));
    VnlCaptureContents noTriggers = contents;
    noTriggers.mTriggerStoreFile.clear();
    EXPECT_THAT(WriteCapturePackage(target, noTriggers),
                HoldsError(std::string("The capture has no trigger data to save.")));
    VnlCaptureContents missingFile = contents;
    // The second channel is the broken one, so the failure comes after a valid first entry has
    // been dealt with.
    missingFile.mChannels[1].mDataFile = mDir.Path() / "gone.bin";
    // Only the start is compared, because the reason behind it is supplied by the archive code.
    EXPECT_THAT(WriteCapturePackage(target, missingFile),
                HoldsError(::testing::StartsWith("The capture could not be written to \"" + target.string() + "\". ")));
    // Checked after all three failures: the old file is intact and no working file was left beside
    // it.
    EXPECT_EQ(ReadFileText(target), "old");
    EXPECT_THAT(NamesStartingWith(mDir.Path(), "run1.cap"), ElementsAre("run1.cap"));

    // The user's own "run1.cap.partial" is kept as it was, and the target then
    // holds the package.
    Testing::WriteFileText(mDir.Path() / "run1.cap.partial", "mine");
    ASSERT_OK(WriteCapturePackage(target, contents));
    EXPECT_EQ(ReadFileText(mDir.Path() / "run1.cap.partial"), "mine");
    // NamesStartingWith sorts its result, and a name sorts ahead of a longer one that begins with
    // it.
    EXPECT_THAT(NamesStartingWith(mDir.Path(), "run1.cap"), ElementsAre("run1.cap", "run1.cap.partial"));
    // The metadata is the first entry, so this shows that the target is now the new package and no
    // longer the text "old".
    EXPECT_EQ(Testing::ReadRawZip(target).front().second, SerializeCaptureMetadata(contents));
}

// A package file that cannot be created beside the target (no file can be
// created in /proc, not even by root) is a failure to write the capture, not
// one to put a finished package in place.
TEST_F(CaptureMetadataTest, WriterThatCannotCreateItsPackageFileSaysSo)
{
    // The message joins two sentences: the writer's, which names the target, and the archive's,
    // which gives the cause in the wording CreateZipArchive uses for a failed zip_open.
    EXPECT_THAT(WriteCapturePackage("/proc/x.cap", Testing::KavroContents(mDir.Path())),
                HoldsError(std::string("The capture could not be written to \"/proc/x.cap\". The archive could not be "
                                       "created: No such file or directory")));
}

// A target that exists and is not a regular file is refused and left alone.
TEST_F(CaptureMetadataTest, WriterRefusesTargetsThatAreNotRegularFiles)
{
    const VnlCaptureContents contents = Testing::KavroContents(mDir.Path());
    const auto fifo = mDir.Path() / "pipe.cap";
    // Opening a pipe for writing blocks until somebody reads from it, so a writer that opened the
    // target before checking its type would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = mDir.Path() / "folder.cap";
    std::filesystem::create_directory(folder);
    for (const auto& target : {fifo, folder}) {
        SCOPED_TRACE(target.string());
        EXPECT_THAT(WriteCapturePackage(target, contents), HoldsError(HasSubstr("is not a regular file")));
        // The refusal comes without a working file left beside the target.
        EXPECT_THAT(NamesStartingWith(mDir.Path(), target.filename().string()),
                    ElementsAre(target.filename().string()));
    }
    // Still a pipe and still a folder: neither was replaced by a package moved onto its name.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(CaptureMetadataTest, DocumentsThatCannotBeReadAreRefusedWithTheirSentence)
{
    // A well-formed channel entry for the cases that go wrong further on, in the device or the
    // start time.
    const std::string channel16 = R"({"category":"legacy","type":"Digital","deviceChannel":0,"file":"./d.bin"})";
    // The documents are cut down to what the check in question needs, which also pins the order of
    // the checks. `{"version":3}` has no channels, yet the version is what gets reported, and an
    // empty "binData" is reported although no device is described. A case that has to fail late
    // must therefore be valid in all that is checked before it.
    const struct {
        // Names the case in a failure message; it has no effect on the reading.
        const char* mName;
        // The whole text of meta.json. Some values sit right at a limit: 4294967296 is 2^32, one
        // more than 32 bits hold, and channel 64 is malformed while 63 is well-formed and fails
        // only because the model lacks it. In the UTF-8 case the byte C3 opens a two-byte sequence
        // that 28 cannot continue. The analyzer cases hold one entry more than the limit; the one
        // by node id repeats the key "1", so members are counted, not distinct ids.
        std::string mText;
        // The complete sentence, compared exactly. For MSO channels it depends on where the entry
        // fails: an instrument type that does not fit the port gives "a channel its device cannot
        // have", while a fitting type with too high a number gives "which its device does not
        // have" together with the channel's name. Port 0 belongs to the oscilloscope and the probe
        // ports follow it.
        std::string mError;
    } cases[] = {
        {"not JSON", "{", "The capture's metadata could not be read."},
        {"root array", "[]", "The capture's metadata could not be read."},
        {"version 3", R"({"version":3})", "The capture is in format version 3, which is too old to open."},
        {"version 23", R"({"version":23})",
         "The capture is in format version 23, which is newer than the latest supported version 22."},
        {"version 22.0", R"({"version":22.0})", "The capture does not say what format it is in."},
        {"version text", R"({"version":"22"})", "The capture does not say what format it is in."},
        {"version too large", R"({"version":4294967296})", "The capture does not say what format it is in."},
        {"empty binData", R"({"version":22,"binData":[]})", "The capture does not contain any channel data."},
        {"binData object", R"({"version":22,"binData":{}})", "The capture does not contain any channel data."},
        {"no file", MinimalDocument("", R"({"category":"legacy","type":"Digital","deviceChannel":0})"),
         "A channel in the capture does not say which file holds its data."},
        {"file dot dot", MinimalDocument("", R"({"category":"legacy","type":"Digital","deviceChannel":0,"file":".."})"),
         "A channel in the capture does not say which file holds its data."},
        {"v16 type and index", R"({"version":16,"binData":[{"type":"Digital","index":3,"file":"./digital-3.bin"}]})",
         "A channel in the capture is malformed."},
        {"v10 unknown type", R"({"version":10,"binData":[{"type":"Sideways","index":3,"file":"./d.bin"}]})",
         "The capture contains a channel of an unsupported type \"Sideways\"."},
        {"v10 index 64", R"({"version":10,"binData":[{"type":"Digital","index":64,"file":"./d.bin"}]})",
         "A channel in the capture is malformed."},
        {"v10 negative index", R"({"version":10,"binData":[{"type":"Digital","index":-1,"file":"./d.bin"}]})",
         "A channel in the capture is malformed."},
        {"deviceChannel 64", MinimalDocument("", R"({"type":"Digital","deviceChannel":64,"file":"./d.bin"})"),
         "A channel in the capture is malformed."},
        {"probe port 64",
         MinimalDocument("", R"({"category":"mso","type":"Digital","instrumentPort":64,"instrumentChannel":0,"file":"./d.bin"})"),
         "A channel in the capture is malformed."},
        {"analog probe",
         MinimalDocument("", R"({"category":"mso","type":"Analog","instrumentPort":2,"instrumentChannel":0,"file":"./d.bin"})"),
         "The capture contains an analog probe channel on port 2, which is not supported."},
        {"two devices", MinimalDocument(R"(,"msoDevice":{"deviceId":"2"})"),
         "The capture describes more than one device."},
        {"no device", R"({"version":22,"binData":[)" + channel16 + R"(],"data":{}})",
         "The capture does not describe the device that recorded it."},
        {"numeric device id",
         R"({"version":22,"binData":[)" + channel16 + R"(],"data":{"legacyDevice":{"deviceId":1,"deviceType":"Kavro"}}})",
         "The capture does not record its device's id."},
        {"no device type",
         R"({"version":22,"binData":[)" + channel16 + R"(],"data":{"legacyDevice":{"deviceId":"1"}}})",
         "The capture does not record its device's type."},
        {"no start time",
         R"({"version":22,"binData":[)" + channel16 +
             R"(],"data":{"legacyDevice":{"deviceId":"1","deviceType":"Kavro"},"captureStartTime":{"unixTimeMilliseconds":"5"}}})",
         "The capture does not record when it started."},
        {"unknown instrument",
         R"({"version":22,"binData":[)" + channel16 +
             R"(],"data":{"msoDevice":{"deviceId":"1","savedInstruments":[{"type":"Scope"}]},"captureStartTime":{"unixTimeMilliseconds":5}}})",
         "No such value"},
        {"instrument without type",
         R"({"version":22,"binData":[)" + channel16 +
             R"(],"data":{"msoDevice":{"deviceId":"1","savedInstruments":[{}]},"captureStartTime":{"unixTimeMilliseconds":5}}})",
         "No such value"},
        {"unknown probe attenuation",
         R"({"version":22,"binData":[)" + channel16 +
             R"(],"data":{"msoDevice":{"deviceId":"1"},"msoSettings":{"instruments":[{"type":"scope","channels":[{"probeAttenuation":{}}]}]},"captureStartTime":{"unixTimeMilliseconds":5}}})",
         "No such value"},
        {"negative buffer", MinimalDocument(R"(,"captureSettings":{"bufferSizeMb":-1})"),
         "The capture's metadata could not be read."},
        {"huge buffer", MinimalDocument(R"(,"captureSettings":{"bufferSizeMb":1e300})"),
         "The capture's metadata could not be read."},
        {"analyzers text", MinimalDocument(R"(,"analyzers":"x")"), "The capture's analyzer list is malformed."},
        {"hlas object", MinimalDocument(R"(,"highLevelAnalyzers":{})"),
         "The capture's high level analyzer list is malformed."},
        {"digital channel the model lacks",
         MinimalDocument("", R"({"category":"legacy","type":"Digital","deviceChannel":8,"file":"./d.bin"})"),
         "The capture holds channel \"digital-8\", which its device does not have."},
        {"analog channel the model lacks",
         MinimalDocument("", R"({"category":"legacy","type":"Analog","deviceChannel":63,"file":"./d.bin"})"),
         "The capture holds channel \"analog-63\", which its device does not have."},
        {"probe channel on a Kavro",
         MinimalDocument("", R"({"category":"mso","type":"Digital","instrumentPort":0,"instrumentChannel":0,"file":"./d.bin"})"),
         "The capture holds a channel its device cannot have."},
        // Every input the MSO has, then one it lacks: the whole package is
        // refused.
        {"MSO scope digital channel 4",
         MsoDocument(MsoEntry("Oscilloscope", 0, 3, false) + "," + MsoEntry("LogicAnalyzer", 5, 3) + "," +
                     MsoEntry("Oscilloscope", 0, 4)),
         "The capture holds channel \"scope-digital-4\", which its device does not have."},
        {"MSO scope analog channel 8", MsoDocument(MsoEntry("Oscilloscope", 0, 8, false)),
         "The capture holds channel \"scope-analog-8\", which its device does not have."},
        {"MSO probe line 4", MsoDocument(MsoEntry("LogicAnalyzer", 1, 4)),
         "The capture holds channel \"probe-1-4\", which its device does not have."},
        {"MSO probe port 6", MsoDocument(MsoEntry("LogicAnalyzer", 6, 0)),
         "The capture holds channel \"probe-6-0\", which its device does not have."},
        {"MSO instrument type Foo", MsoDocument(MsoEntry("Oscilloscope", 0, 0) + "," + MsoEntry("Foo", 0, 1)),
         "The capture holds a channel its device cannot have."},
        {"MSO probe type on port 0", MsoDocument(MsoEntry("LogicAnalyzer", 0, 1)),
         "The capture holds a channel its device cannot have."},
        {"MSO scope type on a probe port", MsoDocument(MsoEntry("Oscilloscope", 2, 1)),
         "The capture holds a channel its device cannot have."},
        {"MSO instrument type not a text",
         MsoDocument(R"({"category":"mso","instrumentType":1,"instrumentPort":1,"instrumentChannel":0,)"
                     R"("type":"Digital","file":"./d.bin"})"),
         "The capture holds a channel its device cannot have."},
        {"Kavro channel in an MSO package",
         MsoDocument(R"({"category":"legacy","type":"Digital","deviceChannel":0,"file":"./d.bin"})"),
         "The capture holds a channel its device cannot have."},
        {"channel twice",
         MinimalDocument("", R"({"category":"legacy","type":"Digital","deviceChannel":1,"file":"./a.bin"},)"
                             R"({"category":"legacy","type":"Digital","deviceChannel":1,"file":"./b.bin"})"),
         "The capture lists channel \"digital-1\" more than once."},
        {"invalid UTF-8", MinimalDocument(std::string(R"(,"captureNotes":")") + "\xC3\x28" + "\""),
         "The capture's metadata could not be read."},
        {"too many analyzers", MinimalDocument(R"(,"analyzers":[)" + Repeated("{}", kMaxPackageAnalyzers + 1) + "]"),
         "The capture lists more than 256 analyzers."},
        {"too many analyzers by node id",
         MinimalDocument(R"(,"analyzers":{)" + Repeated(R"("1":{})", kMaxPackageAnalyzers + 1) + "}"),
         "The capture lists more than 256 analyzers."},
        {"too many hlas", MinimalDocument(R"(,"highLevelAnalyzers":[)" + Repeated("{}", kMaxPackageAnalyzers + 1) + "]"),
         "The capture lists more than 256 high level analyzers."},
    };
    // Goes through ReadMetadataText, so no archive is involved and a refusal can come only from
    // the document.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_THAT(ReadMetadataText(c.mText), HoldsError(c.mError));
    }

    // The first entries of the MSO case above on their own, and an entry
    // without a type, read by its port.
    const VnlCapturePackage mso = ReadOk(MsoDocument(
        MsoEntry("Oscilloscope", 0, 3, false) + "," + MsoEntry("LogicAnalyzer", 5, 3) + "," +
        R"({"category":"mso","instrumentPort":0,"instrumentChannel":0,"type":"Digital","file":"./d.bin"})"));
    // Channels keep the order of their entries. Port 0 leads to a scope channel and port 5 to a
    // probe; the last entry names no instrument type, and its port 0 alone makes it a scope
    // channel.
    EXPECT_THAT(IdentitiesOf(mso.mChannels),
                ElementsAre(ChannelIdentity(ScopeChannel{3, DataSourceType::Analog}),
                            ChannelIdentity(DigitalProbeChannel{5, 3}),
                            ChannelIdentity(ScopeChannel{0, DataSourceType::Digital})));

    std::string manyChannels;
    // The `<=` makes one entry more than the limit.
    for (size_t i = 0; i <= kMaxPackageChannels; ++i) {
        // The entries all name digital channel 0. A reader that looked for duplicates first would
        // report a channel listed more than once, so the sentence expected below shows that the
        // count is checked before that.
        manyChannels += std::string(i == 0 ? "" : ",") + R"({"type":"Digital","deviceChannel":0,"file":"./d.bin"})";
    }
    EXPECT_THAT(ReadMetadataText(MinimalDocument("", manyChannels)),
                HoldsError(std::string("A channel in the capture is malformed.")));
    // Deep nesting is refused as unreadable, not by exhausting the stack.
    EXPECT_THAT(ReadMetadataText(R"({"version":22,"x":)" + std::string(100000, '[') + "}"),
                HoldsError(std::string("The capture's metadata could not be read.")));
}

// Covers the steps ahead of the document: opening the archive, resolving its entry names and
// finding meta.json among the extracted files.
TEST_F(CaptureMetadataTest, PackageFilesAndArchivesAreCheckedBeforeTheDocument)
{
    const auto archive = mDir.Path() / "a.cap";
    const struct {
        const char* mName;
        // Written with WriteRawZip because CreateZipArchive would refuse names such as "../x" and
        // "C:/x". The "drive" archive has no metadata at all, yet its entry name is what gets
        // reported, so the names are checked before meta.json is looked for.
        Testing::RawEntries mEntries;
        // Failures of the archive are prefixed with its path; a missing document is reported by
        // its sentence alone. A folder called "meta.json" counts as missing.
        std::string mError;
    } cases[] = {
        {"no meta.json", {{"digital-0.bin", "x"}}, "The capture is missing its metadata."},
        {"meta.json folder", {{"meta.json/", ""}}, "The capture is missing its metadata."},
        {"outside", {{"meta.json", "{}"}, {"../x", "x"}},
         "\"" + archive.string() +
             "\" could not be read as a capture. The archive contains an entry that points outside it (\"../x\")."},
        {"drive", {{"C:/x", "x"}},
         "\"" + archive.string() +
             "\" could not be read as a capture. The archive contains an entry with an absolute path (\"C:/x\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // The same path is written again for each case, so a case sees only its own entries.
        WriteRawZip(archive, c.mEntries);
        EXPECT_THAT(ReadCapturePackage(archive), HoldsError(c.mError));
    }
    // The end of the message is libzip's own text, so only the part before it is compared.
    EXPECT_THAT(ReadCapturePackage(mDir.Path() / "missing.cap"),
                HoldsError(::testing::StartsWith("\"" + (mDir.Path() / "missing.cap").string() +
                                                 "\" could not be read as a capture. The archive could not be opened: ")));
}

TEST_F(CaptureMetadataTest, ChannelFilesNameTheirLastElementInTheExtractionFolder)
{
    // The paths mix both separators, parent steps and a drive letter. They all have the same last
    // element, so the same result is expected for each.
    for (const char* file : {"./digital-0.bin", "a/b/digital-0.bin", "../../digital-0.bin", "C:\\data\\digital-0.bin",
                             "./sub/digital-0.bin", "digital-0.bin"}) {
        SCOPED_TRACE(file);
        std::string escaped;
        for (const char c : std::string(file)) {
            // A backslash has to be doubled inside a JSON string: the path C:\data\digital-0.bin
            // is written as C:\\data\\digital-0.bin and parses back to single backslashes.
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        const VnlCapturePackage package =
            ReadOk(MinimalDocument("", R"({"type":"Digital","deviceChannel":0,"file":")" + escaped + "\"}"));
        ASSERT_EQ(package.mChannels.size(), 1u);
        // Nothing but the last element survives, so "../../digital-0.bin" cannot lead out of the
        // extraction folder. The file need not exist, since only the path is compared.
        EXPECT_EQ(package.mChannels[0].mDataFile, package.mDirectory.Path() / "digital-0.bin");
    }
}

// One hand-made package per format range, read and saved again.
TEST_F(CaptureMetadataTest, FixturesOfEveryVersionRangeLoadAndSaveAgain)
{
    // Each fixture pairs a stored document with the values it must give, whatever shape its
    // version uses for them. The checks look at the parts that version is there to cover, while
    // the loop below runs the same save and reload on all of them.
    const struct {
        // The test data file that holds the document; its name carries the format version.
        const char* mFile;
        // Tells the loop whether to add "trigger-store.bin" to the archive, and whether the reader
        // must then report one.
        bool mHasTriggerStore;
        // Looks at the package as first read. An ASSERT that fails in here leaves only the check
        // itself, and the loop goes on with the save and reload.
        std::function<void(const VnlCapturePackage&)> mCheck;
    } fixtures[] = {
        {"v5_kavro.json", true,
         [](const VnlCapturePackage& p) {
             // The digital channel is listed first, and the order of the document is kept.
             EXPECT_EQ(IdentitiesOf(p.mChannels),
                       (std::vector<ChannelIdentity>{LegacyChannel{DataSourceType::Digital, 3},
                                                     LegacyChannel{DataSourceType::Analog, 0}}));
             const VnlCaptureMetadata& m = p.mMetadata;
             EXPECT_EQ(m.mDeviceId, "77");
             EXPECT_EQ(m.mDeviceType, DeviceType::Kavro8);
             EXPECT_TRUE(m.mIsSimulation);
             EXPECT_EQ(m.mCaptureStartTime, GraphTime(1500000000000, 0.5));
             // The analog channel has no row in the document, and the reader does not invent one;
             // a default name appears only when the package is saved.
             EXPECT_EQ(m.mRows, (std::vector<ChannelRow>{{LegacyChannel{DataSourceType::Digital, 3}, "Data"}}));
             // Starts from the defaults and sets two members, so comparing the whole struct also
             // checks that the reader left the others at their defaults.
             LegacyDeviceSettings settings;
             settings.mDigitalSampleRate = 24000000.0;
             settings.mDigitalThresholdVolts = 1.8;
             EXPECT_EQ(m.mDevice, CaptureDeviceSettings(settings));
             EXPECT_EQ(m.mCaptureMode, CaptureModeSettings(TimerCapture{2.0, 1.5}));
             // 256 * 1024 * 1024, so the size is held in bytes after reading.
             EXPECT_EQ(m.mBufferSizeBytes, 268435456u);
             EXPECT_EQ(m.mMarkers, (std::vector<CaptureMarker>{{0.25, "A", "first", false}, {0.5, "B", "", true}}));
             // The absence of a trigger time must stay visible as nullopt and not turn into 0.
             EXPECT_EQ(p.mDigitalTriggerSeconds, std::nullopt);
         }},
        {"v10_kavro.json", false,
         [](const VnlCapturePackage& p) {
             ASSERT_EQ(p.mChannels.size(), 1u);
             EXPECT_EQ(p.mChannels[0].mIdentity, ChannelIdentity(LegacyChannel{DataSourceType::Digital, 3}));
             EXPECT_EQ(p.mChannels[0].mDataId, "digital-3");
             const VnlCaptureMetadata& m = p.mMetadata;
             EXPECT_EQ(m.mDeviceType, DeviceType::Kavro16);
             EXPECT_FALSE(m.mIsSimulation);
             // The trigger names channel 3, and the reader has to give the same channel as the
             // package's trigger channel below. The two members at the end are left unset.
             DigitalTriggerDescription trigger{3, "Falling", {{1, true}, {2, false}}, std::nullopt, std::nullopt};
             EXPECT_EQ(m.mCaptureMode, CaptureModeSettings(TriggerCapture{0.5, 0.0, trigger}));
             EXPECT_EQ(m.mTriggerChannel, ChannelIdentity(LegacyChannel{DataSourceType::Digital, 3}));
             EXPECT_EQ(m.mRows, (std::vector<ChannelRow>{{LegacyChannel{DataSourceType::Digital, 3}, "Strobe"}}));
             // std::get throws if the device settings hold the other alternative, so this line
             // also checks that legacy settings were read.
             EXPECT_EQ(std::get<LegacyDeviceSettings>(m.mDevice).mGlitchFilters,
                       (std::vector<LegacyGlitchFilter>{{3, 1e-7}}));
             EXPECT_EQ(m.mCaptureNotes, "bench run");
             EXPECT_EQ(p.mDigitalTriggerSeconds, 0.125);
             // An archive without the store is still readable, although the writer refuses
             // contents that lack one.
             EXPECT_EQ(p.mTriggerStoreFile, std::nullopt);
         }},
        {"v16_kavro.json", true,
         [](const VnlCapturePackage& p) {
             // Digital 1 and analog 1 share an index and are still two channels.
             EXPECT_EQ(IdentitiesOf(p.mChannels),
                       (std::vector<ChannelIdentity>{LegacyChannel{DataSourceType::Digital, 1},
                                                     LegacyChannel{DataSourceType::Analog, 1}}));
             const VnlCaptureMetadata& m = p.mMetadata;
             EXPECT_EQ(m.mDeviceType, DeviceType::KavroPro8);
             EXPECT_EQ(m.mCaptureStartTime, GraphTime(1650000000000, 0.75));
             EXPECT_EQ(m.mRows, (std::vector<ChannelRow>{{LegacyChannel{DataSourceType::Analog, 1}, "Analog One"}}));
             EXPECT_EQ(std::get<LegacyDeviceSettings>(m.mDevice).mFullScaleVoltageRanges,
                       (std::vector<VoltageRange>{{-5.0, 5.0}}));
             EXPECT_EQ(m.mCaptureMode, CaptureModeSettings(FreeRunCapture{0.0}));
             // Asserted so that the element accesses below cannot run on an empty list.
             ASSERT_EQ(p.mAnalyzers.size(), 1u);
             EXPECT_EQ(p.mAnalyzers[0].mNodeId, 7u);
             EXPECT_EQ(p.mAnalyzers[0].mConfiguration.mType, "Async Serial");
             // Records which settings stand for channels. The value of "Input Channel" stays the
             // plain number 1 at this stage; LoadedAnalyzerConfiguration uses the titles later to
             // tell it from an ordinary integer.
             EXPECT_EQ(p.mAnalyzers[0].mChannelSettingTitles, std::vector<std::string>{"Input Channel"});
             // The alternatives are compared as well as the values, so 115200 has to be read as an
             // integer and not as a double.
             const std::map<std::string, AnalyzerSettingValue> settings = {
                 {"Bit Rate (Bits/s)", int64_t{115200}}, {"Input Channel", int64_t{1}}};
             EXPECT_EQ(p.mAnalyzers[0].mConfiguration.mSettings, settings);
         }},
        {"v20_kavro.json", false,
         [](const VnlCapturePackage& p) {
             const VnlCaptureMetadata& m = p.mMetadata;
             EXPECT_EQ(m.mDeviceType, DeviceType::Kavro);
             EXPECT_EQ(std::get<LegacyDeviceSettings>(m.mDevice).mDigitalThresholdVolts, 3.3);
             ASSERT_EQ(p.mAnalyzers.size(), 1u);
             const AnalyzerConfiguration& analyzer = p.mAnalyzers[0].mConfiguration;
             // The display values differ from one another, so a flag read from the wrong member is
             // likely to show.
             EXPECT_EQ(analyzer.mDisplayRadix, DisplayRadix::Ascii);
             EXPECT_EQ(analyzer.mColor, "#112233");
             EXPECT_FALSE(analyzer.mShowInDataTable);
             EXPECT_TRUE(analyzer.mStreamToTerminal);
             ASSERT_EQ(p.mHighLevelAnalyzers.size(), 1u);
             const PersistedHla& hla = p.mHighLevelAnalyzers[0];
             EXPECT_EQ(hla.mLlaNodeId, 3u);
             EXPECT_EQ(hla.mConfiguration.mExtensionDirectory, std::filesystem::path("/ext/dir"));
             EXPECT_EQ(hla.mConfiguration.mCustomName, "mine");
             EXPECT_EQ(hla.mConfiguration.mColor, "#D1B56E");
             // Numbers of a high level analyzer are held as doubles, in contrast to the integers
             // of the analyzer settings above.
             const std::map<std::string, HlaSettingValue> settings = {{"a", 1.0}, {"b", std::string("x")}};
             EXPECT_EQ(hla.mConfiguration.mSettings, settings);
             EXPECT_EQ(p.mDigitalTriggerSeconds, 0.5);
         }},
        {"v21_mso.json", true,
         [](const VnlCapturePackage& p) {
             EXPECT_EQ(IdentitiesOf(p.mChannels), (std::vector<ChannelIdentity>{ScopeChannel{0, DataSourceType::Analog},
                                                                                DigitalProbeChannel{1, 2}}));
             const VnlCaptureMetadata& m = p.mMetadata;
             EXPECT_EQ(m.mDeviceType, DeviceType::Mso);
             EXPECT_TRUE(m.mIsSimulation);
             const auto& settings = std::get<MsoDeviceSettings>(m.mDevice);
             EXPECT_EQ(settings.mDeviceName, "Kavro MSO");
             EXPECT_EQ(settings.mSerial, "A1");
             EXPECT_EQ(settings.mPodPartNumber, 3u);
             // Each instrument type is paired with its port: the oscilloscope with 0 and the probe
             // with 1.
             EXPECT_EQ(settings.mSavedInstruments,
                       (std::vector<SavedInstrument>{{MsoInstrumentType::Oscilloscope, 0},
                                                     {MsoInstrumentType::DigitalProbe, 1}}));
             ASSERT_TRUE(settings.mScope.has_value());
             ASSERT_EQ(settings.mScope->mChannels.size(), 1u);
             const ScopeChannelSettings& channel = settings.mScope->mChannels[0];
             EXPECT_TRUE(channel.mAnalogEnabled);
             // The custom attenuation is spelled out by its two sides, 10 at the input and 1 at
             // the output.
             EXPECT_EQ(channel.mProbeAttenuationType, ProbeAttenuationType::Custom);
             EXPECT_EQ(channel.mProbeInput, 10.0);
             EXPECT_EQ(channel.mProbeOutput, 1.0);
             EXPECT_EQ(channel.mCoupling, "AcCoupling");
             ASSERT_EQ(settings.mSmartCables.size(), 1u);
             // The port matches the saved probe instrument on port 1.
             EXPECT_EQ(settings.mSmartCables[0].mPortIndex, 1u);
             EXPECT_EQ(settings.mSmartCables[0].mDifferentialChannels,
                       (std::vector<DifferentialProbeChannelSettings>{{"Mv200", ""}}));
             // Sets three members and leaves the rest at their defaults, which the reader must do
             // as well for the comparison to hold.
             ScopeTriggerDescription trigger;
             trigger.mEventType = "Falling";
             trigger.mThreshold = 0.2;
             trigger.mHoldOffSeconds = 0.001;
             EXPECT_EQ(m.mCaptureMode, CaptureModeSettings(TriggerCapture{0.0, 0.0, trigger}));
             // The trigger channel is given as a full identity, so analog 0 of the scope cannot be
             // confused with its digital channel 0.
             EXPECT_EQ(m.mTriggerChannel, ChannelIdentity(ScopeChannel{0, DataSourceType::Analog}));
         }},
    };
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.mFile);
        const std::string text = TestDataText(fixture.mFile);
        Testing::RawEntries entries = {{"meta.json", text}};
        // Parsed separately from the code under test, so the archive is filled from what the
        // document says and not from what the reader makes of it.
        const auto document = ParseJson(text);
        for (const auto& channel : document["binData"].GetArray()) {
            std::string file = channel["file"].GetString();
            // Keeps what follows the last separator: "./digital-3.bin" has it at position 1, which
            // leaves "digital-3.bin". Without a separator, npos + 1 wraps to 0 and the name stays
            // whole.
            file = file.substr(file.find_last_of("/\\") + 1);
            // The data repeats the file's name, so each file can be recognised after reading and
            // after saving again.
            entries.emplace_back(file, "data of " + file);
        }
        if (fixture.mHasTriggerStore) {
            entries.emplace_back("trigger-store.bin", "triggers");
        }
        const auto archive = mDir.Path() / "fixture.cap";
        WriteRawZip(archive, entries);
        auto read = ReadCapturePackage(archive);
        ASSERT_OK(read);
        // A reference into `read`, which has to stay alive until the package is saved again,
        // because the channel files being packed lie in the folder it owns.
        const VnlCapturePackage& package = read.Value();
        fixture.mCheck(package);
        EXPECT_EQ(package.mTriggerStoreFile.has_value(), fixture.mHasTriggerStore);
        for (const VnlChannel& channel : package.mChannels) {
            // The path reported for a channel must lead to the data stored under that very name.
            EXPECT_EQ(ReadFileText(channel.mDataFile), "data of " + channel.mDataFile.filename().string());
        }

        const auto saved = mDir.Path() / "saved.cap";
        // Fixtures without a trigger store are saved here too, and the writer refuses contents
        // that lack one, so ContentsOf has to supply a store for them.
        ASSERT_OK(WriteCapturePackage(saved, Testing::ContentsOf(package, mDir.Path())));
        auto again = ReadCapturePackage(saved);
        ASSERT_OK(again);
        // Every channel gets a row name when written.
        VnlCaptureMetadata expected = package.mMetadata;
        // Worked out from the same contents that were written, so the names given to channels
        // without a row are expected as well.
        expected.mRows = StoredRows(Testing::ContentsOf(package, mDir.Path()));
        // A Kavro package always names an event channel: without a trigger
        // channel, its first digital channel.
        if (!expected.mTriggerChannel && expected.mDeviceType != DeviceType::Mso) {
            // The first in package order is taken, not the lowest index. In the version 16
            // fixture, a free-running capture with digital 1 and analog 1, that would be digital
            // 1.
            for (const VnlChannel& channel : package.mChannels) {
                if (DataSourceChannelType(channel.mIdentity) == DataSourceType::Digital) {
                    expected.mTriggerChannel = channel.mIdentity;
                    break;
                }
            }
        }
        // Metadata from an older format has to survive the step through the writer's own format
        // with no other change than the two allowed for above.
        EXPECT_EQ(again.Value().mMetadata, expected);
        EXPECT_EQ(IdentitiesOf(again.Value().mChannels), IdentitiesOf(package.mChannels));
        // A missing trigger time has to come back as missing, although the document stores a
        // number in its place.
        EXPECT_EQ(again.Value().mDigitalTriggerSeconds, package.mDigitalTriggerSeconds);
        EXPECT_EQ(again.Value().mHighLevelAnalyzers.size(), package.mHighLevelAnalyzers.size());
        for (const VnlChannel& channel : again.Value().mChannels) {
            // Saved files are named after the channel's identity. Finding the text of the same
            // name inside shows that each channel kept its own data through both archives.
            EXPECT_EQ(ReadFileText(channel.mDataFile), "data of " + ChannelDataFileName(channel.mIdentity));
        }
    }
}

} // namespace
} // namespace Varnel::Automation
