/*
 * Tests the binary file archives, which put a 16-byte header (magic, version, type) before a body
 * written by cereal's rules, and the stream buffers used around them. Archives write to and read
 * from string streams, so the tests can compare exact bytes and sizes. Headers built by hand
 * supply the versions, types and truncations that the output archive does not produce. The last
 * tests cover short writes, byte counting and progress callbacks.
 */
#include "varnel_base/binary_archive.h"

#include "json_test_helpers.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace Varnel {
namespace {

// A body of the kind a collection writes: scalars, a container and a block.
struct Body {
    uint16_t mChannel = 0;
    double mRate = 0.0;
    std::vector<int32_t> mValues;
    std::string mName;

    // Serves both saving and loading, so the order of the arguments is the byte layout; changing
    // it breaks the size sum and the reading of bytes already written.
    template <class Archive>
    void serialize(Archive& archive) {
        archive(mChannel, mRate, mValues, mName);
    }
};

// Copies the integers in the byte order of the host, which matches the little-endian header
// expected below just on a little-endian machine.
std::string Header(uint32_t version, uint32_t type) {
    std::string bytes = "<VARNEL>";
    bytes.append(reinterpret_cast<const char*>(&version), 4);
    bytes.append(reinterpret_cast<const char*>(&type), 4);
    return bytes;
}

TEST(VarnelBinaryArchiveTest, WritesTheSixteenByteHeader) {
    std::ostringstream stream;
    { VarnelBinaryOutputArchive archive(stream, BinaryFileType::Analog); }
    // The length 16 is spelled out because the literal contains NULs and would otherwise be cut at
    // the first one. 0x65 is 101, the type value of Analog.
    EXPECT_EQ(stream.str(), std::string("<VARNEL>\x04\x00\x00\x00\x65\x00\x00\x00", 16));
}

TEST(VarnelBinaryArchiveTest, BodyRoundTripsWithCerealsPlainRules) {
    Body body{7, 1e6, {1, -2, 3}, "D7"};
    std::ostringstream out;
    {
        VarnelBinaryOutputArchive archive(out, BinaryFileType::Digital);
        archive(body);
    }
    // 16 header + 2 + 8 + (8 size + 3 * 4) + (8 size + 2)
    EXPECT_EQ(out.str().size(), 16u + 2 + 8 + 8 + 12 + 8 + 2);

    std::istringstream in(out.str());
    VarnelBinaryInputArchive archive(in, BinaryFileType::Digital);
    // The input archive takes the version from the header, and the output archive wrote 4.
    EXPECT_EQ(archive.mVersion, 4u);
    Body back;
    archive(back);
    EXPECT_EQ(back.mChannel, 7);
    EXPECT_EQ(back.mRate, 1e6);
    EXPECT_EQ(back.mValues, (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(back.mName, "D7");
}

TEST(VarnelBinaryArchiveTest, HeaderChecksHaveFixedMessages) {
    struct Case {
        const char* mName;
        std::string mBytes;
        BinaryFileType mExpected;
        std::string mError;
    };
    // Older versions pass and newer ones fail. The case with the top bit set demands an unsigned
    // comparison, since as a signed number 0x80000004 would be negative and count as old. For type
    // 104 the expected type is 104 as well, so a mismatch cannot be what fails. The short file has
    // 10 bytes: the magic takes 8, and the version then finds 2 of its 4.
    const std::vector<Case> cases = {
        {"older version", Header(3, 101), BinaryFileType::Analog, "<no error>"},
        {"version 0", Header(0, 103), BinaryFileType::Trigger, "<no error>"},
        {"newer version", Header(5, 101), BinaryFileType::Analog,
         "runtime_error: Unknown file version"},
        {"top bit of the version", Header(0x80000004u, 101), BinaryFileType::Analog,
         "runtime_error: Unknown file version"},
        {"digital opened as analog", Header(4, 100), BinaryFileType::Analog,
         "runtime_error: Unexpected file type"},
        {"type outside the table", Header(4, 104), static_cast<BinaryFileType>(104),
         "runtime_error: Unknown file type"},
        {"wrong magic", "<VARNAL>" + Header(4, 100).substr(8), BinaryFileType::Digital,
         "runtime_error: Invalid header"},
        {"short file", Header(4, 100).substr(0, 10), BinaryFileType::Digital,
         "runtime_error: Failed to read 4 bytes from input stream! Read 2 bytes, pos = 10"},
        {"shorter than the magic", "<VAR", BinaryFileType::Digital,
         "runtime_error: Failed to read 8 bytes from input stream! Read 4 bytes, pos = 4"},
        {"empty file", "", BinaryFileType::Digital,
         "runtime_error: Failed to read 8 bytes from input stream! Read 0 bytes, pos = 0"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        std::istringstream in(test.mBytes);
        EXPECT_EQ(Testing::ErrorOf([&] { VarnelBinaryInputArchive archive(in, test.mExpected); }),
                  test.mError);
    }

    // An accepted older file keeps its own version in mVersion, so code that loads a body can tell
    // the layouts apart.
    std::istringstream in(Header(3, 101));
    VarnelBinaryInputArchive archive(in, BinaryFileType::Analog);
    EXPECT_EQ(archive.mVersion, 3u);
}

// A buffer that takes at most `mLimit` bytes in all.
struct LimitedBuf : std::stringbuf {
    explicit LimitedBuf(std::streamsize limit) : mLimit(limit) {}
    // Returns the count really taken, which is how a stream buffer reports a short write; once
    // mLimit reaches 0, further writes take nothing.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const std::streamsize taken = std::min(count, mLimit);
        mLimit -= taken;
        return std::stringbuf::xsputn(data, taken);
    }
    std::streamsize mLimit;
};

TEST(VarnelBinaryArchiveTest, ShortWriteFailsWithTheCountTaken) {
    // The header uses 16 of the 20 bytes, leaving 4 for the 10-byte block.
    LimitedBuf buffer(20);
    uint64_t reportedWritten = 0;
    Graph::CallbackStreamBuf callback(&buffer, [&](uint64_t, uint64_t written) {
        // Overwritten on each report, so it ends with the last total, 16 + 10 = 26, although the
        // buffer took just 20 bytes.
        reportedWritten = written;
    });
    std::ostream stream(&callback);
    VarnelBinaryOutputArchive archive(stream, BinaryFileType::Waveform);
    const std::vector<char> block(10, 'x');
    EXPECT_EQ(Testing::ErrorOf([&] { archive.saveBinary(block.data(), 10); }),
              "VarnelException: Failed to write 10 bytes to output stream! Wrote 4");
    // The callback saw the full requested count before the block went through.
    EXPECT_EQ(reportedWritten, 26u);
}

TEST(StreamBufTest, SizeCounterMeasuresTheExactFileSize) {
    Graph::SizeCounterStreamBuf counter;
    std::ostream measuring(&counter);
    { VarnelBinaryOutputArchive archive(measuring, BinaryFileType::Digital); }
    EXPECT_EQ(counter.mCount, 16u);

    Body body{1, 2.0, {1, 2, 3, 4}, "name"};
    Graph::SizeCounterStreamBuf bodyCounter;
    std::ostream bodyStream(&bodyCounter);
    {
        VarnelBinaryOutputArchive archive(bodyStream, BinaryFileType::Digital);
        archive(body);
    }
    std::ostringstream real;
    {
        VarnelBinaryOutputArchive archive(real, BinaryFileType::Digital);
        archive(body);
    }
    // Both sides should come to 62 bytes: 16 for the header, 2 + 8 for the scalars, 8 + 16 for the
    // four values and 8 + 4 for the name.
    EXPECT_EQ(bodyCounter.mCount, real.str().size());
}

TEST(StreamBufTest, CallbackReportsRunningTotalsOfBothDirections) {
    // A stringbuf keeps separate read and write positions, so writing "abc" overwrites the first
    // three bytes and does not disturb reading, which goes on from byte 6.
    std::stringbuf inner(std::string(16, '\0'));
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    Graph::CallbackStreamBuf callback(&inner, [&](uint64_t read, uint64_t written) {
        reports.emplace_back(read, written);
    });
    char buffer[6];
    EXPECT_EQ(callback.sgetn(buffer, 6), 6);
    EXPECT_EQ(callback.sputn("abc", 3), 3);
    EXPECT_EQ(callback.sgetn(buffer, 4), 4);
    // Totals accumulate separately for the two directions, and a report carries both: the second
    // read of 4 raises 6 to 10 while the written total stays 3.
    EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{6, 0}, {6, 3}, {10, 3}}));

    Graph::CallbackStreamBuf empty(&inner, nullptr);
    // An empty callback is not skipped but throws when called. The buffer is used directly because
    // an std::ostream would catch the exception and just set its badbit.
    EXPECT_THROW(empty.sputn("a", 1), std::bad_function_call);
}

} // namespace
} // namespace Varnel
