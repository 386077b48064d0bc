// Damaged packages and documents: every read ends in a package or a clean
// error, and no temporary folder is left behind.

#include "capture_file/capture_package.h"

#include "capture_test_contents.h"
#include "raw_zip.h"

#include "test_support/result_matchers.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace Varnel::Automation {
namespace {

using Testing::ReadFileText;
using Testing::WriteFileText;
using Varnel::Testing::ScopedEnv;
using Varnel::Testing::TempDir;

// Keeps the files that the tests create apart from the folder that the reader uses for temporary
// data, so anything found in the latter was left behind by the code under test.
class PackageFuzzTest : public ::testing::Test {
protected:
    // Flips one to three bytes, or cuts the text short.
    std::string Damage(const std::string& original)
    {
        std::string damaged = original;
        // One call in four cuts the text to a length from 0 to one less than the original. The
        // input must not be empty, since its size is the divisor here and below.
        if (mRandom() % 4 == 0) {
            damaged.resize(mRandom() % damaged.size());
            return damaged;
        }
        const unsigned flips = 1 + mRandom() % 3;
        for (unsigned i = 0; i < flips; ++i) {
            // The mask lies between 1 and 255, so each flip really changes its byte; a mask of 0
            // would leave it as it was.
            damaged[mRandom() % damaged.size()] ^= static_cast<char>(1 + mRandom() % 255);
        }
        return damaged;
    }

    void ExpectNoTemporaryFolderLeft()
    {
        EXPECT_TRUE(std::filesystem::is_empty(mTemporary.Path()));
    }

    TempDir mSources;
    // Must be declared before mTmpDir, whose initialiser uses its path. Members are destroyed in
    // reverse order, so the folder also outlasts the environment setting.
    TempDir mTemporary;
    // Temporary folders of the reader go to mTemporary.
    ScopedEnv mTmpDir{"TMPDIR", mTemporary.Path().string()};
    // A fixed seed makes the sequence of random numbers the same on each run, so a failing round
    // can be repeated. Changing the number or order of calls changes the damage of later rounds.
    std::mt19937 mRandom{20261217};
};

TEST_F(PackageFuzzTest, DamagedPackagesReadCleanlyOrFail)
{
    const auto original = mSources.Path() / "original.cap";
    VnlCaptureContents contents = Testing::MsoContents(mSources.Path());
    contents.mMarkers = {{0.5, "A", "note", true}};
    ASSERT_OK(WriteCapturePackage(original, contents));
    const std::string bytes = ReadFileText(original);
    // Writing is checked too, and a clean folder here means that a later finding comes from a
    // read.
    ExpectNoTemporaryFolderLeft();

    const auto damagedPath = mSources.Path() / "damaged.cap";
    int failures = 0;
    for (int round = 0; round < 200; ++round) {
        WriteFileText(damagedPath, Damage(bytes));
        {
            // The inner braces destroy the result before the folder is checked, since a package
            // that is still alive may be using its temporary files.
            auto read = ReadCapturePackage(damagedPath);
            if (!read.HasValue()) {
                ++failures;
                EXPECT_FALSE(read.Error().empty());
            }
        }
        ExpectNoTemporaryFolderLeft();
    }
    // Most damage must be noticed (CRCs, headers, the document).
    EXPECT_GT(failures, 100);
}

// An entry whose headers declare other sizes or another CRC than its data has
// is refused as a whole package, whatever the rest of it holds.
TEST_F(PackageFuzzTest, EntriesWhoseDataDisagreesWithTheirHeadersAreRefused)
{
    using Testing::ZipHeaderField;
    const auto original = mSources.Path() / "original.cap";
    ASSERT_OK(WriteCapturePackage(original, Testing::KavroContents(mSources.Path())));
    const std::string bytes = ReadFileText(original);
    const std::string entry = "digital-0.bin";
    const uint32_t size = Testing::EntryHeaderField(bytes, entry, ZipHeaderField::UncompressedSize);
    const uint32_t crc = Testing::EntryHeaderField(bytes, entry, ZipHeaderField::Crc);
    // The name has 13 characters, so the cases below declare 14, 1,000,000, 12 and 0 bytes for 13
    // bytes of data.
    ASSERT_EQ(size, entry.size());  // the file holds its entry name
    const std::string unread = "\"digital-0.bin\" could not be read from the archive: ";
    const std::string lessData = unread + "it holds less data than it declares.";
    const std::string moreData = unread + "it holds more data than it declares.";
    // Too large a size must be reported as too little data and too small a size as too much. XOR
    // with 1 flips the lowest bit, so the patched CRC is certain to differ from the real one.
    const struct {
        const char* mName;
        ZipHeaderField mField;
        uint32_t mValue;
        std::string mReason;
    } cases[] = {
        {"one byte more declared", ZipHeaderField::UncompressedSize, size + 1, lessData},
        {"a megabyte declared", ZipHeaderField::UncompressedSize, 1'000'000, lessData},
        {"one byte less declared", ZipHeaderField::UncompressedSize, size - 1, moreData},
        {"nothing declared", ZipHeaderField::UncompressedSize, 0, moreData},
        {"another CRC", ZipHeaderField::Crc, crc ^ 1U, unread + "CRC error"},
    };
    const auto damaged = mSources.Path() / "damaged.cap";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // Each case starts from the intact bytes, so one header field is wrong at a time.
        std::string patched = bytes;
        Testing::PatchEntryHeaders(patched, entry, c.mField, c.mValue);
        WriteFileText(damaged, patched);
        // The full message is compared: the path of the package, then the entry and the reason.
        EXPECT_THAT(ReadCapturePackage(damaged),
                    Varnel::Testing::HoldsError(fmt::format("\"{}\" could not be read as a capture. {}",
                                                            damaged.string(), c.mReason)));
        ExpectNoTemporaryFolderLeft();
    }
}

// Damages the JSON text itself, without an archive around it, so the damage reaches the document
// parser and no archive check can stop it first.
TEST_F(PackageFuzzTest, DamagedDocumentsReadCleanlyOrFail)
{
    for (const bool mso : {false, true}) {
        VnlCaptureContents contents = mso ? Testing::MsoContents(mSources.Path()) : Testing::KavroContents(mSources.Path());
        contents.mMarkers = {{0.5, "A", "note", true}};
        // Analyzers, high-level analyzers and a marker are added so that the damage can also hit
        // these sections.
        PersistedAnalyzer analyzer;
        analyzer.mConfiguration.mType = "SPI";
        analyzer.mSettings = {{"Clock", std::nullopt, PersistedChannelSetting{true, 1, std::nullopt}},
                              {"Bits", std::nullopt, PersistedIntegerSetting{1, 8, 8}}};
        contents.mAnalyzers = {analyzer};
        PersistedHla hla;
        hla.mConfiguration.mExtensionDirectory = "/ext";
        hla.mConfiguration.mSettings = {{"a", 1.0}, {"b", std::string("x")}};
        contents.mHighLevelAnalyzers = {hla};
        const std::string text = SerializeCaptureMetadata(contents);
        // The text is serialised once per device kind and each round damages a new copy. The
        // generator runs on from one kind to the next.
        for (int round = 0; round < 250; ++round) {
            {
                auto read = Testing::ReadMetadataText(Damage(text));
                // No minimum number of failures is asked for: a flipped byte inside a name, for
                // example, can leave a valid document. A read that does fail must say why.
                if (!read.HasValue()) {
                    EXPECT_FALSE(read.Error().empty());
                }
            }
            ExpectNoTemporaryFolderLeft();
        }
    }
}

} // namespace
} // namespace Varnel::Automation
