/*
 * Checks the container around a collection body: header, size measurement, progress reports and
 * the messages returned for failures. A simple counting body stands in for real collection data,
 * written by CountingBody and read back by CollectInto. Both directions report failure as an
 * optional error, so an empty result means success. Expected sizes are spelled out as header plus
 * count plus values, which makes a change of layout visible.
 */
#include "session/collection_file.h"

#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace Varnel {
namespace {

using ::testing::Optional;

std::vector<char> ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, const std::vector<char>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A body of `count` 64-bit values counting up from 0.
CollectionBodyWriter CountingBody(uint64_t count) {
    // The count goes first so that CollectInto knows how many values follow; the body takes 8 + 8
    // * count bytes.
    return [count](VarnelBinaryOutputArchive& archive) {
        archive(count);
        for (uint64_t i = 0; i < count; ++i) {
            archive(i);
        }
    };
}

// Holds a reference, so `values` has to outlive the returned reader. Values are added as they are
// read, which means a failure part way leaves the earlier ones in place.
CollectionBodyReader CollectInto(std::vector<uint64_t>& values) {
    return [&values](VarnelBinaryInputArchive& archive) {
        uint64_t count = 0;
        archive(count);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t value = 0;
            archive(value);
            values.push_back(value);
        }
    };
}

class CollectionFileTest : public ::testing::Test {
protected:
    std::filesystem::path File(const char* name) const { return mDir.Path() / name; }

    Testing::TempDir mDir;
    std::vector<double> mProgress;
    // Appends to the fixture's list on every report. Reports from several operations pile up
    // there, so a test that inspects them for a second operation has to clear the list first.
    CollectionFileProgress mRecord = [this](double fraction) { mProgress.push_back(fraction); };
};

TEST_F(CollectionFileTest, SavedSizeIsKnownFirstAndLoadRestoresBody) {
    const auto path = File("body.bin");
    const uint64_t measured = MeasureCollectionFile(BinaryFileType::Trigger, CountingBody(1000));
    // 16 bytes of header, 8 for the count and 1000 values of 8 bytes. The body writer is run once
    // to measure and again to save, so it must produce the same bytes both times.
    EXPECT_EQ(measured, 16u + 8u + 8000u);

    EXPECT_EQ(WriteCollectionFile(path, BinaryFileType::Trigger, CountingBody(1000), mRecord),
              std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(path), measured);
    ASSERT_FALSE(mProgress.empty());
    // Compared exactly: the last report has to be 1.0 itself, not a rounded fraction close to it.
    EXPECT_EQ(mProgress.back(), 1.0);
    EXPECT_GT(mProgress.size(), 10u) << "progress reported in whole-percent steps";
    for (double fraction : mProgress) {
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
    }

    const auto bytes = ReadAll(path);
    // The header is 8 characters of magic, then two 32-bit numbers at offsets 8 and 12. Copying
    // them out avoids reading an integer through a char pointer that may be misaligned.
    EXPECT_EQ(std::string(bytes.data(), 8), "<VARNEL>");
    uint32_t version = 0;
    uint32_t type = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    std::memcpy(&type, bytes.data() + 12, 4);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(type, 103u);

    mProgress.clear();
    std::vector<uint64_t> values;
    EXPECT_EQ(ReadCollectionFile(path, BinaryFileType::Trigger, CollectInto(values), mRecord),
              std::nullopt);
    ASSERT_EQ(values.size(), 1000u);
    EXPECT_EQ(values[999], 999u);
    ASSERT_FALSE(mProgress.empty());
    EXPECT_EQ(mProgress.back(), 1.0);
}

TEST_F(CollectionFileTest, SavingOverALongerFileTruncatesIt) {
    const auto path = File("shrink.bin");
    ASSERT_EQ(WriteCollectionFile(path, BinaryFileType::Analog, CountingBody(100), mRecord),
              std::nullopt);
    ASSERT_EQ(WriteCollectionFile(path, BinaryFileType::Analog, CountingBody(1), mRecord),
              std::nullopt);
    // The first save made 16 + 8 + 800 = 824 bytes. Had the second one merely overwritten the
    // start, the size would still be 824 and not 32.
    EXPECT_EQ(std::filesystem::file_size(path), 16u + 8u + 8u);
}

TEST_F(CollectionFileTest, SaveIntoMissingDirectoryFails) {
    const auto path = File("missing") / "x.bin";
    EXPECT_THAT(WriteCollectionFile(path, BinaryFileType::Analog, CountingBody(1), mRecord),
                Optional(CollectionFileError{"Unable to open file"}));
    // The save neither creates the missing directory nor leaves a file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(CollectionFileTest, SaveReportsBodyExceptions) {
    const CollectionBodyWriter throwing = [](VarnelBinaryOutputArchive&) {
        throw std::runtime_error("disk gone");
    };
    EXPECT_THAT(WriteCollectionFile(File("t.bin"), BinaryFileType::Analog, throwing, mRecord),
                Optional(CollectionFileError{"Exception: disk gone"}));
    // An int is not a std::exception, so there is no text to pass on and a fixed message is
    // expected.
    const CollectionBodyWriter odd = [](VarnelBinaryOutputArchive&) { throw 42; };
    EXPECT_THAT(WriteCollectionFile(File("t.bin"), BinaryFileType::Analog, odd, mRecord),
                Optional(CollectionFileError{"Unhandled exception"}));
}

TEST_F(CollectionFileTest, LoadErrorsAreReturnedAsMessages) {
    const auto valid = File("valid.bin");
    ASSERT_EQ(WriteCollectionFile(valid, BinaryFileType::Digital, CountingBody(3), mRecord),
              std::nullopt);
    const auto bytes = ReadAll(valid);

    auto badMagic = bytes;
    badMagic[0] = 'X';
    auto version5 = bytes;
    // Offset 8 is the low byte of the version in little-endian order, which turns 4 into 5.
    version5[8] = 5;
    auto truncated = bytes;
    // Three bytes fewer cut into the last 8-byte value, hence "Read 5 bytes" in the expected
    // message. The position is -1 because a stream in a failed state reports no position.
    truncated.resize(bytes.size() - 3);

    struct Case {
        const char* mName;
        std::vector<char> mBytes;
        BinaryFileType mExpected;
        std::string mMessage;
    };
    // The "type" case uses undamaged bytes and only asks for the wrong type. "empty" is a file
    // that exists with no bytes, which has a message of its own, apart from the missing file
    // tested below.
    const Case cases[] = {
        {"empty", {}, BinaryFileType::Digital, "File is empty"},
        {"magic", badMagic, BinaryFileType::Digital, "Exception: Invalid header"},
        {"version", version5, BinaryFileType::Digital, "Exception: Unknown file version"},
        {"type", bytes, BinaryFileType::Analog, "Exception: Unexpected file type"},
        {"truncated", truncated, BinaryFileType::Digital,
         "Exception: Failed to read 8 bytes from input stream! Read 5 bytes, pos = -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        const auto path = File("case.bin");
        WriteAll(path, c.mBytes);
        std::vector<uint64_t> values;
        EXPECT_THAT(ReadCollectionFile(path, c.mExpected, CollectInto(values), mRecord),
                    Optional(CollectionFileError{c.mMessage}));
    }

    std::vector<uint64_t> values;
    EXPECT_THAT(
        ReadCollectionFile(File("nope.bin"), BinaryFileType::Digital, CollectInto(values), mRecord),
        Optional(CollectionFileError{"File not found"}));
    // The body reader did not run for the missing file.
    EXPECT_TRUE(values.empty());
}

} // namespace
} // namespace Varnel
