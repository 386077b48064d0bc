/*
 * Checks the byte format in which a digital collection is saved and loaded. Files come either from
 * Save, which runs a collection through an output archive, or from Bytes, which lays them out by
 * hand; Load then reads them into a collection, mostly one made by Fresh. The tests pin exact
 * bytes, read header versions 0 to 4, compare loaded copies with their source, and feed in
 * malformed, cut and bit-flipped files. A refused load has to leave an empty collection not ready
 * and a filled one with its old data. One test saves while a second thread appends.
 */
#include "digital_data/digital_data_collection2.h"

#include "digital_data_testing/digital_test_support.h"

#include "varnel_base/binary_archive.h"
#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

using Digital::BitState;
using Testing::Levels;
using Testing::MakeDigitalData;

constexpr BitState L = BitState::Low;
constexpr BitState H = BitState::High;

// Little-endian byte builder for expected bodies and hand-made files.
class Bytes {
public:
    // Copies the value's bytes as they lie in memory, so the output is little-endian because the
    // host is, and T alone fixes the field width. That is why integer literals are passed with T
    // spelled out: Put(0) would add a four-byte int where the format has a one-byte flag.
    template <typename T>
    Bytes& Put(T value)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        mBytes.insert(mBytes.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes& Raw(const std::vector<uint8_t>& bytes)
    {
        mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Adds 16 bytes: eight characters of magic, the version and a second 32-bit number. The damage
    // test starts at byte 16 to leave this part whole.
    Bytes& Header(uint32_t version)
    {
        const std::string magic = "<VARNEL>";
        mBytes.insert(mBytes.end(), magic.begin(), magic.end());
        return Put<uint32_t>(version).Put<uint32_t>(100);
    }
    // Adds 25 bytes: a presence flag of 1, then three 8-byte fields. A body whose flag is 0 holds
    // nothing after it.
    Bytes& Configuration(const SamplingConfiguration& configuration)
    {
        return Put<uint8_t>(1)
            .Put(configuration.mSampleRate)
            .Put(configuration.mSampleZeroTime.mUnixTimeMilliseconds)
            .Put(configuration.mSampleZeroTime.mFractionalMilliseconds);
    }
    [[nodiscard]] std::string Str() const { return {mBytes.begin(), mBytes.end()}; }
    // Refers into the builder, so a call on a temporary Bytes must be copied within the same
    // expression, as the case tables do.
    [[nodiscard]] const std::vector<uint8_t>& Vec() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
};

// Takes a non-const reference because serialize() serves both directions. The inner block destroys
// the archive before the stream is read, so nothing the archive might still do at its end can be
// missing from the result.
std::string Save(DigitalDataCollection2& collection)
{
    std::ostringstream stream;
    {
        VarnelBinaryOutputArchive archive(stream, BinaryFileType::Digital);
        collection.serialize(archive);
    }
    return stream.str();
}

// Lets exceptions from the archive or from serialize() pass to the caller, which the refusal tests
// rely on. The header in the file, not an argument here, tells which version is read.
void Load(DigitalDataCollection2& collection, const std::string& file)
{
    std::istringstream stream(file);
    VarnelBinaryInputArchive archive(stream, BinaryFileType::Digital);
    collection.serialize(archive);
}

// Gives a collection without a sampling configuration, so IsReady() is false until a load or a
// writer sets one. The memory manager is not shared with other collections, which lets a test
// compare memory use between two of them.
std::shared_ptr<DigitalDataCollection2> Fresh()
{
    return std::make_shared<DigitalDataCollection2>(
        DigitalDataCollection2::Configuration{std::make_shared<Slab::Manager>(4096)});
}

// The bytes a save produces for small collections, the open chunk included.
TEST(DigitalDataCollectionSerializeTest, GoldenBodies)
{
    const SamplingConfiguration configuration = Testing::TestConfiguration();
    struct Case {
        const char* mName;
        std::function<void(DigitalDataCollection2&)> mFill;
        std::vector<uint8_t> mExpected;
    };
    // The two 0 bytes say that neither a left nor a right trim follows. The chain returns a
    // reference to a temporary, and plain auto copies the builder before that temporary dies. The
    // cases below copy it again, since Put changes the object it is called on.
    const auto emptyBody = Bytes().Header(4).Configuration(configuration).Put<uint8_t>(0).Put<uint8_t>(0);
    // A run is stored as its length minus one, high bits first: six bits in the first byte, where
    // 0x40 means more follow, then seven per byte, where 0x80 means more follow. For 65 samples,
    // 64 = 0 * 128 + 64 gives 40 40. For 100,000 samples, 99,999 = 6 * 16384 + 13 * 128 + 31 gives
    // 46 8D 1F. Up to 64 samples fit in one byte.
    const std::vector<Case> cases = {
        {"unconfigured: header and one 0 byte, 17 bytes",
         [](DigitalDataCollection2&) {}, Bytes().Header(4).Put<uint8_t>(0).Vec()},
        {"ready and empty: 35-byte body",
         [&](DigitalDataCollection2& c) { c.GetWriter().SetSamplingConfiguration(configuration); },
         Bytes(emptyBody).Put<int64_t>(0).Vec()},
        {"pending run of 65 ends 40 40",
         [&](DigitalDataCollection2& c) {
             auto writer = c.GetWriter();
             writer.SetSamplingConfiguration(configuration);
             writer.PushBack(MakeDigitalData({3, 65}, H));
         },
         Bytes(emptyBody).Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(68).Put<uint8_t>(1)
             .Put<uint8_t>(0).Put<int64_t>(3).Raw({0x02, 0x40, 0x40}).Vec()},
        {"closed chunk, then a pending run of 100,000 ending 46 8D 1F",
         [&](DigitalDataCollection2& c) {
             auto writer = c.GetWriter();
             writer.SetSamplingConfiguration(configuration);
             writer.SetNextSampleNumber(7);
             writer.PushBack(MakeDigitalData({1}, L));
             writer.PushBack(MakeDigitalData({100000}, H));
         },
         Bytes(emptyBody).Put<int64_t>(2)
             .Put<int64_t>(7).Put<int64_t>(8).Put<uint8_t>(0).Put<uint8_t>(0).Put<int64_t>(1).Raw({0x00})
             .Put<int64_t>(8).Put<int64_t>(100008).Put<uint8_t>(1).Put<uint8_t>(0).Put<int64_t>(3)
             .Raw({0x46, 0x8D, 0x1F}).Vec()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto collection = Fresh();
        c.mFill(*collection);
        const std::string file = Save(*collection);
        // Compared as byte vectors so that a mismatch is printed as numbers instead of unreadable
        // text.
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), c.mExpected);
        // Both passes of a save (count, then write) give the same bytes.
        EXPECT_EQ(Save(*collection), file);
    }
}

// Runs H2 L3 | L3 H4 in two chunks [0, 5) and [5, 12), as every header
// version stores them; left trim 2, right trim 10 (one past the last kept).
std::string VersionFixture(uint32_t version, int64_t storedRightTrim)
{
    Bytes file;
    file.Header(version).Configuration(Testing::TestConfiguration());
    // Version 0 has no trim fields at all, so storedRightTrim has no effect there. Later versions
    // store a flag and a sample number for either side.
    if (version >= 1) {
        file.Put<uint8_t>(1).Put<int64_t>(2).Put<uint8_t>(1).Put<int64_t>(storedRightTrim);
    }
    file.Put<int64_t>(2);
    struct Chunk {
        int64_t mBegin;
        int64_t mEnd;
        int mStart;
        std::vector<uint8_t> mRuns;
    };
    for (const Chunk& chunk : {Chunk{0, 5, 1, {0x01, 0x02}}, Chunk{5, 12, 0, {0x02, 0x03}}}) {
        file.Put(chunk.mBegin).Put(chunk.mEnd);
        // From version 2 on a chunk carries its start level in a byte of its own. Older chunks
        // leave it to the lookup entries that follow the runs.
        if (version >= 2) {
            file.Put<uint8_t>(static_cast<uint8_t>(chunk.mStart)).Put<uint8_t>(0);
            file.Put<int64_t>(2).Raw(chunk.mRuns);
        } else {
            // The negative denominator shows that odd ratios are accepted in old files; a
            // denominator of 0 is refused, as the malformed cases check.
            file.Put<int64_t>(-1).Put<int64_t>(6).Put<int64_t>(-4);  // unused, ratio 6/-4
            // The first of the two lookup entries that follow is a decoy: it sits at sample 3 and
            // carries the opposite level. A loader that took the first entry, rather than the one
            // at sample 0, would invert the whole chunk.
            file.Put<int64_t>(2).Raw(chunk.mRuns);
            // Lookup entries: only the one at sample 0 counts.
            file.Put<int64_t>(2)
                .Put<int64_t>(3).Put<int64_t>(1).Put<int32_t>(1 - chunk.mStart)
                .Put<int64_t>(0).Put<int64_t>(0).Put<int32_t>(chunk.mStart);
        }
    }
    return file.Str();
}

TEST(DigitalDataCollectionSerializeTest, ReadsEveryHeaderVersion)
{
    // Level of each sample in the fixture: H2, then L3 and L3 from both sides of the chunk
    // boundary, then H4.
    const std::vector<int> all = {1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    struct Case {
        uint32_t mVersion;
        int64_t mStoredRightTrim;
        SampleInterval mExpected;
    };
    // Versions 1 to 3 store the last kept sample, so 9 becomes the end 10. In version 3 the stored
    // 1500 becomes 1501 and is then lowered to 12, where the data ends. Version 4 stores the end
    // itself.
    const std::vector<Case> cases = {
        {0, 0, {0, 12}},
        {1, 9, {2, 10}},     // stored as the last kept sample: 9 + 1
        {2, 9, {2, 10}},
        {3, 1500, {2, 12}},  // converted, then held to the data's end
        {4, 10, {2, 10}},    // taken as stored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mVersion);
        auto collection = Fresh();
        Load(*collection, VersionFixture(c.mVersion, c.mStoredRightTrim));
        ASSERT_TRUE(collection->IsReady());
        const auto reader = collection->GetReader();
        EXPECT_EQ(reader.GetSampleInterval(), c.mExpected);
        // The data starts at sample 0, so sample numbers serve directly as offsets into the full
        // list.
        EXPECT_EQ(Levels(reader), std::vector<int>(all.begin() + c.mExpected.mBegin,
                                                   all.begin() + c.mExpected.mEnd));
        EXPECT_EQ(*reader.GetSamplingConfiguration(), Testing::TestConfiguration());
    }
}

// Fills samples [100, 9196): the first record up to 178, the gap up to 182, the long low run up to
// 9182, and an open low run from 9194. The run lengths cover entries of one byte (5), two bytes
// (70) and three bytes (9000, as two bytes end at 8192).
void FillSample(DigitalDataCollection2& collection)
{
    auto writer = collection.GetWriter();
    writer.SetSamplingConfiguration(Testing::TestConfiguration());
    writer.SetNextSampleNumber(100);
    writer.PushBack(MakeDigitalData({5, 1, 70, 2}, H));
    writer.PushBack(MakeDigitalData({4}, L, 2));  // a gap chunk
    writer.PushBack(MakeDigitalData({9000, 3, 1}, L));
    writer.PushBack(MakeDigitalData({8, 2}, H));
}

TEST(DigitalDataCollectionSerializeTest, SaveThenLoadKeepsEverySampleAndTheTrims)
{
    struct Case {
        const char* mName;
        std::optional<int64_t> mLeft;
        std::optional<int64_t> mRight;
    };
    // The trims fall at telling places: 103 inside the first run, 180 inside the gap chunk [178,
    // 182), 9150 inside the 9000-sample run, and 9194 on the first sample of the open run, which
    // drops that run entirely.
    for (const Case& c : {Case{"no trims", {}, {}}, Case{"left trim", 103, {}},
                          Case{"both trims", 180, 9150}, Case{"right trim in the open run", {}, 9194}}) {
        SCOPED_TRACE(c.mName);
        auto source = Fresh();
        FillSample(*source);
        if (c.mLeft) {
            source->ReleaseBeforeThisSampleNumber(*c.mLeft);
        }
        if (c.mRight) {
            source->ReleaseAtAndAfterThisSampleNumber(*c.mRight);
        }
        const std::string file = Save(*source);
        auto copy = Fresh();
        Load(*copy, file);
        // Source and copy are compared through readers, so what counts is the visible samples and
        // the interval, not how either collection divides its chunks.
        const auto expected = source->GetReader();
        const auto loaded = copy->GetReader();
        EXPECT_EQ(loaded.GetSampleInterval(), expected.GetSampleInterval());
        EXPECT_EQ(Levels(loaded), Levels(expected));
        // Saving the copy gives a file that loads the same way again.
        auto again = Fresh();
        Load(*again, Save(*copy));
        EXPECT_EQ(Levels(again->GetReader()), Levels(expected));
        EXPECT_EQ(again->GetReader().GetSampleInterval(), expected.GetSampleInterval());
    }
}

// Loaded chunks are checked many entry bytes at a time where entries are
// short: every mix of one-, two- and longer entries, chunks cut into several
// raw pieces and chunk ends at any byte load back run for run.
TEST(DigitalDataCollectionSerializeTest, LongChunksOfEveryRunMixLoadBack)
{
    struct Case {
        const char* mName;
        // The index runs on across the records of a case instead of starting again at 0.
        std::function<int64_t(uint64_t)> mRun;  // the length of run i
    };
    // The formulas keep to the entry sizes they are named for: i * 7 % 64 + 1 gives 1 to 64, the
    // one-byte range, and 65 + i * 31 % 8000 gives 65 to 8064, below the two-byte limit of 8192.
    // The third case switches between 64 and 65, so entry sizes alternate.
    const Case cases[] = {
        {"one-byte entries", [](uint64_t i) { return static_cast<int64_t>(i * 7 % 64 + 1); }},
        {"one and two bytes", [](uint64_t i) { return static_cast<int64_t>(i * 2654435761u % 200 + 1); }},
        {"the one-byte limit", [](uint64_t i) { return static_cast<int64_t>(64 + i % 2); }},
        {"two-byte entries", [](uint64_t i) { return static_cast<int64_t>(65 + i * 31 % 8000); }},
        {"some three-byte entries",
         [](uint64_t i) { return static_cast<int64_t>(i % 97 == 0 ? 100000 + i : i * 13 % 150 + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto source = std::make_shared<DigitalDataCollection2>(
            DigitalDataCollection2::Configuration{std::make_shared<Slab::Manager>(1 << 20)});
        {
            // The writer lives in its own block so that it is gone before the collection is saved.
            auto writer = source->GetWriter();
            writer.SetSamplingConfiguration(Testing::TestConfiguration());
            uint64_t run = 0;
            // Records of 40001, 37 and 64999 runs: chunks of a few bytes and
            // of more than one raw piece, ends at odd bytes.
            for (const uint64_t count : {uint64_t{40001}, uint64_t{37}, uint64_t{64999}}) {
                std::vector<int64_t> runs;
                for (uint64_t k = 0; k < count; ++k) {
                    runs.push_back(c.mRun(run++));
                }
                // run has already moved past this record, so its parity picks the start level:
                // 40001 gives high, 40038 low, 105037 high. As the counts are odd, a record ends
                // on the level it began with, and the next one begins on the other. No run merges
                // across a record boundary.
                writer.PushBack(MakeDigitalData(runs, run % 2 == 0 ? L : H));
            }
        }
        auto copy = std::make_shared<DigitalDataCollection2>(
            DigitalDataCollection2::Configuration{std::make_shared<Slab::Manager>(1 << 20)});
        Load(*copy, Save(*source));
        // Comparing edges keeps this affordable: the two-byte case holds 105,037 runs of about
        // 4,000 samples on average, far too many samples to list one by one.
        EXPECT_EQ(Testing::Edges(copy->GetReader()), Testing::Edges(source->GetReader()));
    }
}

// Where entries are checked many bytes at a time, a bad entry still gives the
// refusal of the first bad entry, with its byte.
TEST(DigitalDataCollectionSerializeTest, RefusalsNameTheFirstBadEntry)
{
    // Builds a version 4 file with one low-starting chunk [0, samples) whose entry bytes are taken
    // as given, valid or not.
    const auto file = [](const std::vector<uint8_t>& entries, int64_t samples) {
        return Bytes().Header(4).Configuration(Testing::TestConfiguration()).Put<uint8_t>(0).Put<uint8_t>(0)
            .Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(samples).Put<uint8_t>(0).Put<uint8_t>(0)
            .Put<int64_t>(static_cast<int64_t>(entries.size())).Raw(entries).Str();
    };
    // 150 one-byte entries of 2 samples, then the bad part.
    const auto after = [](std::vector<uint8_t> tail) {
        // The 150 good entries cover 300 samples and put the tail at byte 150, well past the point
        // where checking in blocks begins to matter.
        std::vector<uint8_t> entries(150, 0x01);
        entries.insert(entries.end(), tail.begin(), tail.end());
        return entries;
    };
    struct Case {
        const char* mName;
        std::vector<uint8_t> mEntries;
        int64_t mSamples;
        std::string mError;
    };
    // Byte numbers count from the chunk's first entry: in the packed case 0x00 at byte 150 is a
    // valid one-sample run, so the refusal names 151. In the last two cases the runs add up to 300
    // + 1 = 301 samples, one more than the claimed 300 and one less than the claimed 302.
    const std::vector<Case> cases = {
        {"packed entry", after({0x00, 0x85, 0x00}), 303, "Invalid digital chunk 0: packed entry at byte 151"},
        {"entry of nine bytes", after({0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 400,
         "Invalid digital chunk 0: run entry at byte 150 is cut off or too long"},
        {"entry cut off at the end", after({0x41}), 500,
         "Invalid digital chunk 0: run entry at byte 150 is cut off or too long"},
        {"runs beyond the chunk", after({0x00}), 300, "Invalid digital chunk 0: runs cover more than its 300 samples"},
        {"runs short of the chunk", after({0x00}), 302, "Invalid digital chunk 0: runs do not cover samples [0, 302)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto collection = Fresh();
        // EXPECT_THROW could not look at the message, hence the try block. An exception of another
        // type leaves the loop and fails the test.
        try {
            Load(*collection, file(c.mEntries, c.mSamples));
            ADD_FAILURE() << "the load succeeded";
        } catch (const Varnel::SerializationError& error) {
            EXPECT_EQ(error.message(), c.mError);
        }
        EXPECT_FALSE(collection->IsReady());
        // A refused load must also give back whatever memory it took for the chunk.
        EXPECT_EQ(collection->GetMemoryUsageBytes(), Fresh()->GetMemoryUsageBytes());
    }
}

// A save while another thread appends must stay contiguous: whatever it
// holds is a prefix of the final data at the same sample numbers.
TEST(DigitalDataCollectionSerializeTest, SaveWhileAppendingIsAPrefixOfTheData)
{
    auto source = Fresh();
    source->GetWriter().SetSamplingConfiguration(Testing::TestConfiguration());
    std::atomic<bool> stop{false};
    std::thread appender([&] {
        // Records have three runs and start high and low in turn, so the level changes at each
        // record boundary. The upper bound on i keeps the data small if the saves are slow.
        for (int i = 0; !stop.load() && i < 20000; ++i) {
            source->GetWriter().PushBack(MakeDigitalData({1 + i % 7, 2, 1 + i % 3}, i % 2 == 0 ? H : L));
        }
    });
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(Save(*source));
    }
    // The appender has to be joined before the final data is read, since that is what the saved
    // files are measured against. Loading the files is left until then too.
    stop = true;
    appender.join();
    const std::vector<int> all = Levels(source->GetReader());
    for (const std::string& file : files) {
        auto copy = Fresh();
        Load(*copy, file);
        const auto reader = copy->GetReader();
        EXPECT_EQ(reader.GetSampleInterval().mBegin, 0);
        const std::vector<int> levels = Levels(reader);
        // Must stop the test on failure: std::equal below takes its length from the loaded levels
        // and would read past the end of a shorter list.
        ASSERT_LE(levels.size(), all.size());
        EXPECT_TRUE(std::equal(levels.begin(), levels.end(), all.begin()));
    }
}

TEST(DigitalDataCollectionSerializeTest, BodyWithoutConfigurationLeavesTheCollectionAlone)
{
    auto collection = Fresh();
    // A configuration flag of 0 is a valid body, the one an unconfigured collection saves, so this
    // load returns normally.
    Load(*collection, Bytes().Header(4).Put<uint8_t>(0).Str());
    EXPECT_FALSE(collection->IsReady());
}

TEST(DigitalDataCollectionSerializeTest, MalformedBodiesAreRefusedAndChangeNothing)
{
    // Leaves the builder just before the chunk count, which the caller adds. Versions from 1 on
    // get two 0 flags for absent trims.
    const auto body = [](uint32_t version) {
        Bytes file;
        file.Header(version).Configuration(Testing::TestConfiguration());
        if (version >= 1) {
            file.Put<uint8_t>(0).Put<uint8_t>(0);
        }
        return file;
    };
    // Takes the builder by value and returns the extended copy, so calls can be nested to add
    // several chunks. It writes the layout with a start level byte; the version 1 cases therefore
    // spell out their chunks by hand.
    const auto chunk = [](Bytes file, int64_t begin, int64_t end, std::vector<uint8_t> runs) {
        return file.Put(begin).Put(end).Put<uint8_t>(0).Put<uint8_t>(0)
            .Put<int64_t>(static_cast<int64_t>(runs.size())).Raw(runs);
    };
    struct Case {
        const char* mName;
        std::string mFile;
    };
    // Apart from the defect it is named for, a case keeps its other numbers plausible. In the run
    // cases 0x01 stands for two samples: one such entry is short of [0, 5), and two of them
    // overrun [0, 2). The old chunk's single lookup entry is at sample 5, so no entry gives the
    // level at sample 0.
    const std::vector<Case> cases = {
        {"zero ratio denominator",
         body(1).Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(1)
             .Put<int64_t>(0).Put<int64_t>(1).Raw({0x00}).Put<int64_t>(0).Str()},
        {"old chunk without a start level",
         body(1).Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(1)
             .Put<int64_t>(1).Put<int64_t>(1).Raw({0x00}).Put<int64_t>(1)
             .Put<int64_t>(5).Put<int64_t>(0).Put<int32_t>(1).Str()},
        {"runs shorter than the chunk", chunk(body(4).Put<int64_t>(1), 0, 5, {0x01}).Str()},
        {"runs longer than the chunk", chunk(body(4).Put<int64_t>(1), 0, 2, {0x01, 0x01}).Str()},
        {"packed entry", chunk(body(4).Put<int64_t>(1), 0, 7, {0x85}).Str()},
        {"run entry cut off", chunk(body(4).Put<int64_t>(1), 0, 65, {0x40}).Str()},
        {"run entry of 9 bytes",
         chunk(body(4).Put<int64_t>(1), 0, 1, {0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}).Str()},
        {"chunks with a hole",
         chunk(chunk(body(4).Put<int64_t>(2), 0, 1, {0x00}), 2, 3, {0x00}).Str()},
        {"empty chunk", chunk(body(4).Put<int64_t>(1), 4, 4, {}).Str()},
        {"rate not a number",
         Bytes().Header(4).Put<uint8_t>(1).Put(std::nan("")).Put<int64_t>(0).Put(0.0)
             .Put<uint8_t>(0).Put<uint8_t>(0).Put<int64_t>(0).Str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        auto collection = Fresh();
        EXPECT_THROW(Load(*collection, c.mFile), std::exception);
        EXPECT_FALSE(collection->IsReady());
    }

    SCOPED_TRACE("load into a collection that holds data");
    auto full = Testing::MakeCollection();
    full->GetWriter().PushBack(MakeDigitalData({3, 4}, H));
    // The same file loads into an empty collection in ReadsEveryHeaderVersion, so the refusal here
    // comes from the data already held.
    EXPECT_THROW(Load(*full, VersionFixture(4, 10)), std::exception);
    EXPECT_EQ(Levels(full->GetReader()), (std::vector<int>{1, 1, 1, 0, 0, 0, 0}));
}

// Damaged files (any byte flipped, any length cut) fail with an exception or
// load data that reads back; they never crash or hang.
TEST(DigitalDataCollectionSerializeTest, DamagedFilesFailCleanly)
{
    auto source = Fresh();
    FillSample(*source);
    // The left trim puts a set flag and a sample number into the file, so the cuts and flips below
    // reach those bytes as well.
    source->ReleaseBeforeThisSampleNumber(110);
    const std::string file = Save(*source);
    // Starts with a bare header and ends one byte short of the full file. No such prefix may pass
    // as a shorter valid body.
    for (size_t length = 16; length < file.size(); ++length) {
        auto collection = Fresh();
        EXPECT_THROW(Load(*collection, file.substr(0, length)), std::runtime_error) << length;
        EXPECT_FALSE(collection->IsReady());
    }
    for (size_t i = 16; i < file.size(); ++i) {
        // On the first byte of a run entry, 0x40 flips the mark for further bytes and 0x80 the
        // mark for a packed entry. 0x01 makes the smallest change to a number, and 0xFF turns all
        // bits over.
        for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x40}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::string damaged = file;
            damaged[i] = static_cast<char>(damaged[i] ^ mask);
            auto collection = Fresh();
            try {
                Load(*collection, damaged);
            } catch (const std::exception&) {
                continue;
            }
            // Damage may go unnoticed, for example in the sample rate, and a load may also succeed
            // without making the collection ready. Levels are read where there is data, to show
            // that it can be walked.
            if (collection->IsReady()) {
                (void)Levels(collection->GetReader());
            }
        }
    }
}

TEST(DigitalDataCollectionSerializeTest, HugeClaimedChunkFailsFast)
{
    // 2^40 entry bytes for 2^40 samples agree with each other, as an entry covers at least one
    // sample. The file ends right after the claim, so the load has to fail on the missing bytes.
    const int64_t claimed = int64_t{1} << 40;
    const std::string file = Bytes().Header(4).Configuration(Testing::TestConfiguration())
                                 .Put<uint8_t>(0).Put<uint8_t>(0).Put<int64_t>(1)
                                 .Put<int64_t>(0).Put<int64_t>(claimed).Put<uint8_t>(0).Put<uint8_t>(0)
                                 .Put<int64_t>(claimed).Str();
    auto collection = Fresh();
    try {
        Load(*collection, file);
        FAIL() << "the load succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Failed to read "), std::string::npos) << error.what();
    }
    EXPECT_FALSE(collection->IsReady());
}

} // namespace
} // namespace Varnel::Graph
