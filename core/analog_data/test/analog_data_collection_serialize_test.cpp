/*
 * Exercises how an AnalogDataCollection is written to and read from its binary body. A small byte
 * builder spells out expected and deliberately broken files by hand, while two helpers run a real
 * collection through in-memory streams. Saved bytes are compared exactly, loaded collections are
 * compared by readable sample numbers and codes, and damaged input must end in a standard
 * exception or a collection that can still be walked. One test saves while another thread appends,
 * relying on each save working from a single reader.
 */
#include "analog_data/analog_data_collection.h"

#include "varnel_base/binary_archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Varnel::Graph {
namespace {

// Both doubles have exact binary forms, so the round trip can be compared with plain equality. The
// rate is positive and the fraction lies below 1 in magnitude, as the load requires.
const SamplingConfiguration kConfiguration{2000.0, GraphTime(1'700'000'000'000, 0.25)};

// Little-endian byte builder for expected bodies and hand-made files.
class Bytes {
public:
    // Appends the object's own memory, so the result is little-endian only on a little-endian
    // host. T decides the width in the file: a bare Put(0) would write a four-byte int where the
    // format wants a one-byte flag or an eight-byte count, hence the explicit template arguments.
    template <typename T>
    Bytes& Put(T value)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        mBytes.insert(mBytes.end(), p, p + sizeof(T));
        return *this;
    }
    // Emits 16 bytes: 8 of magic and two 32-bit numbers. Tests that cut or flip bytes start at
    // offset 16 to leave this part intact.
    Bytes& Header(uint32_t version)
    {
        const std::string magic = "<VARNEL>";
        mBytes.insert(mBytes.end(), magic.begin(), magic.end());
        return Put<uint32_t>(version).Put<uint32_t>(101);
    }
    // Writes the ready flag of 1 followed by three 8-byte fields, 25 bytes in all. What comes next
    // depends on the version: the two optional bounds from version 1 on, or directly the item
    // count in version 0.
    Bytes& Configuration()
    {
        return Put<uint8_t>(1)
            .Put(kConfiguration.mSampleRate)
            .Put(kConfiguration.mSampleZeroTime.mUnixTimeMilliseconds)
            .Put(kConfiguration.mSampleZeroTime.mFractionalMilliseconds);
    }
    // An item of `count` samples valued 0, 1, 2, ... with no levels.
    Bytes& Item(int64_t begin, int64_t end, int64_t count)
    {
        // The extent and the count are written as given, without a check, so a caller can make
        // them disagree. The zero block count, size and level count at the end are enough for a
        // load, which rebuilds the pyramid from the samples.
        Put(begin).Put(end).Put(count);
        for (int64_t i = 0; i < count; ++i) {
            Put(static_cast<int16_t>(i));
        }
        return Put<int32_t>(0).Put<int64_t>(0).Put<int64_t>(0);
    }
    [[nodiscard]] std::string Str() const { return {mBytes.begin(), mBytes.end()}; }
    // The reference points into this builder. With a temporary builder it must be copied within
    // the same expression, as the case tables do when they initialise a vector from it.
    [[nodiscard]] const std::vector<uint8_t>& Vec() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
};

std::shared_ptr<const AnalogData> Chunk(std::vector<int16_t> codes)
{
    return std::make_shared<const AnalogData>(
        std::make_shared<const std::vector<int16_t>>(std::move(codes)));
}

// Codes climb by 37 and wrap at 3000, staying within -1500 to 1499 for a start that isn't
// negative. Ramp(3, 9) gives -1491, -1454, -1417. Different starts make chunks distinguishable, so
// swapped or repeated chunks show up in a comparison.
std::vector<int16_t> Ramp(int count, int start)
{
    std::vector<int16_t> codes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        codes[static_cast<size_t>(i)] = static_cast<int16_t>((start + i * 37) % 3000 - 1500);
    }
    return codes;
}

std::string Save(AnalogDataCollection& collection)
{
    // The inner scope destroys the archive before the string is taken, so anything it might still
    // write on destruction is included.
    std::ostringstream stream;
    {
        VarnelBinaryOutputArchive archive(stream, BinaryFileType::Analog);
        collection.serialize(archive);
    }
    return stream.str();
}

void Load(AnalogDataCollection& collection, const std::string& file)
{
    std::istringstream stream(file);
    VarnelBinaryInputArchive archive(stream, BinaryFileType::Analog);
    collection.serialize(archive);
}

// Every readable sample as (sample number, code).
std::vector<std::pair<int64_t, int16_t>> Samples(AnalogDataCollection& collection)
{
    std::vector<std::pair<int64_t, int16_t>> samples;
    const auto reader = collection.GetReader();
    for (auto it = reader.Begin(); !it.AtEnd(); ++it) {
        samples.emplace_back(it.GetSampleNumber(), *it);
    }
    return samples;
}

TEST(AnalogDataCollectionSerializeTest, GoldenBodies)
{
    std::vector<int16_t> twenty(20);
    // Signs alternate: 0, -1, 2, -3 and so on. The first sixteen codes end with 14 and -15, which
    // are the extremes of the one full block. Codes 16, -17, 18 and -19 belong to no full block
    // and must not appear in the level.
    for (int i = 0; i < 20; ++i) {
        twenty[static_cast<size_t>(i)] = static_cast<int16_t>(i * (i % 2 == 0 ? 1 : -1));
    }
    struct Case {
        const char* mName;
        std::function<void(AnalogDataCollection&)> mFill;
        std::vector<uint8_t> mExpected;
    };
    const std::vector<Case> cases = {
        {"unconfigured: header and one 0 byte, 17 bytes", [](AnalogDataCollection&) {},
         Bytes().Header(4).Put<uint8_t>(0).Vec()},
        {"ready and empty: 35-byte body",
         [](AnalogDataCollection& c) { c.SetSamplingConfiguration(kConfiguration); },
         Bytes().Header(4).Configuration().Put<uint8_t>(0).Put<uint8_t>(0).Put<int64_t>(0).Vec()},
        {"one item of 20 samples with its two levels and the kept bounds",
         [&](AnalogDataCollection& c) {
             c.SetSamplingConfiguration(kConfiguration);
             ASSERT_TRUE(c.PushBack(Chunk(twenty)));
             c.ReleaseBefore(3);
             c.ReleaseAtAndAfter(17);
         },
         [&] {
             // Bounds 3 and 17 are stored beside the item, which still covers 0 to 20 with all its
             // codes: trimming doesn't cut a chunk in the file. The expected size comes from a
             // real AnalogData rather than a literal.
             Bytes file;
             file.Header(4).Configuration().Put<uint8_t>(1).Put<int64_t>(3).Put<uint8_t>(1)
                 .Put<int64_t>(17).Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(20).Put<int64_t>(20);
             for (int16_t code : twenty) {
                 file.Put(code);
             }
             // One block of 16: level 0 holds its (min, max), level 1 is empty.
             file.Put<int32_t>(1).Put<int64_t>(static_cast<int64_t>(Chunk(twenty)->SizeInBytes()))
                 .Put<int64_t>(2).Put<int64_t>(1).Put<int16_t>(-15).Put<int16_t>(14).Put<int64_t>(0);
             return file.Vec();
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        AnalogDataCollection collection;
        c.mFill(collection);
        const std::string file = Save(collection);
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), c.mExpected);
    }
}

TEST(AnalogDataCollectionSerializeTest, SaveThenLoadKeepsSamplesNumbersAndBounds)
{
    struct Case {
        const char* mName;
        std::optional<int64_t> mFirst;
        std::optional<int64_t> mLast;
    };
    for (const Case& c : {Case{"no bounds", {}, {}}, Case{"first kept", 130, {}},
                          Case{"both bounds", 40, 301}}) {
        SCOPED_TRACE(c.mName);
        AnalogDataCollection source;
        source.SetSamplingConfiguration(kConfiguration);
        // The sizes cover a chunk of exactly one 16-sample block, one too short for a block, and
        // others with a remainder. Chunks begin at 0, 100, 116, 117 and 367, so bounds 40, 130 and
        // 301 all fall inside a chunk.
        for (int count : {100, 16, 1, 250, 33}) {
            ASSERT_TRUE(source.PushBack(Chunk(Ramp(count, count))));
        }
        if (c.mFirst) {
            source.ReleaseBefore(*c.mFirst);
        }
        if (c.mLast) {
            source.ReleaseAtAndAfter(*c.mLast);
        }
        AnalogDataCollection copy;
        Load(copy, Save(source));
        EXPECT_TRUE(copy.IsReady());
        EXPECT_EQ(copy.GetSamplingConfiguration(), kConfiguration);
        EXPECT_EQ(Samples(copy), Samples(source));
        EXPECT_EQ(copy.GetReader().GetSampleInterval(), source.GetReader().GetSampleInterval());
        // A load sets the next number from the end of the readable interval, so the source's
        // reader, not its own counter, is the reference here.
        EXPECT_EQ(copy.GetNextSampleNumber(), source.GetReader().GetSampleInterval().mEnd);
        // Loaded levels are rebuilt, so searches work on the copy.
        EXPECT_EQ(copy.GetReader().GetMinMax(copy.GetReader().GetSampleInterval()).mMaxAdcCode,
                  source.GetReader().GetMinMax(source.GetReader().GetSampleInterval()).mMaxAdcCode);
    }
}

TEST(AnalogDataCollectionSerializeTest, SaveWhileAppendingIsAPrefixOfTheData)
{
    auto source = std::make_shared<AnalogDataCollection>();
    source->SetSamplingConfiguration(kConfiguration);
    std::atomic<bool> stop{false};
    std::thread appender([&] {
        for (int i = 0; !stop.load() && i < 5000; ++i) {
            source->PushBack(Chunk(Ramp(1 + i % 40, i)));
        }
    });
    // The configuration was set before the thread started, so each file has a ready body, though
    // an early one may hold no items.
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(Save(*source));
    }
    stop = true;
    appender.join();
    const auto all = Samples(*source);
    for (const std::string& file : files) {
        AnalogDataCollection copy;
        Load(copy, file);
        const auto samples = Samples(copy);
        // Must come before the comparison, because std::equal with three iterators would read past
        // the end of the shorter sequence.
        ASSERT_LE(samples.size(), all.size());
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), all.begin()));
    }
}

// Version 0 has no bounds; items keep their own numbers, items outside the
// kept bounds or without samples are dropped, and a load appends.
TEST(AnalogDataCollectionSerializeTest, ReadingKeepsNumbersAndDropsWhatIsNotKept)
{
    {
        SCOPED_TRACE("version 0 appends after the data held");
        AnalogDataCollection collection;
        collection.SetSamplingConfiguration(kConfiguration);
        ASSERT_TRUE(collection.PushBack(Chunk(Ramp(10, 0))));
        // Version 0 puts the item count right after the configuration. The first item starts at
        // 10, where the held data ends, and the empty one is skipped. Sample 13 is the item's
        // fourth, so its code is 3.
        Load(collection, Bytes().Header(0).Configuration().Put<int64_t>(2).Item(10, 14, 4).Item(14, 14, 0).Str());
        const auto samples = Samples(collection);
        ASSERT_EQ(samples.size(), 14u);
        EXPECT_EQ(samples.back(), (std::pair<int64_t, int16_t>{13, 3}));
        EXPECT_EQ(collection.GetNextSampleNumber(), 14);
    }
    {
        SCOPED_TRACE("bounds drop the items outside them; one beginning on the last kept stays");
        AnalogDataCollection collection;
        Load(collection, Bytes().Header(4).Configuration()
                             .Put<uint8_t>(1).Put<int64_t>(1000).Put<uint8_t>(1).Put<int64_t>(1008)
                             .Put<int64_t>(4).Item(996, 1000, 4).Item(1000, 1004, 4)
                             .Item(1004, 1008, 4).Item(1008, 1012, 4).Str());
        // The upper bound is itself kept: 1008 stays readable, so the exclusive end is 1009 and
        // only one sample of the last item shows. The item ending at 1000 lies wholly before the
        // lower bound.
        const auto interval = collection.GetReader().GetSampleInterval();
        EXPECT_EQ(interval, (SampleInterval{1000, 1009}));
        EXPECT_EQ(Samples(collection).front(), (std::pair<int64_t, int16_t>{1000, 0}));
        EXPECT_EQ(collection.GetNextSampleNumber(), 1009);
    }
}

TEST(AnalogDataCollectionSerializeTest, MalformedBodiesAreRefused)
{
    // The chain yields a reference to a temporary, but the lambda's deduced return type is a
    // value, so each call hands out a fresh copy with both bounds absent.
    const auto body = [] { return Bytes().Header(4).Configuration().Put<uint8_t>(0).Put<uint8_t>(0); };
    struct Case {
        const char* mName;
        std::string mFile;
    };
    // Each file aims at one check. The negative count has end -1, so begin plus count matches and
    // only the sign test refuses it. One sample allows 1 / 16 = 0 entries per level, so a single
    // claimed entry is too many.
    const std::vector<Case> cases = {
        {"count differs from the extent", body().Put<int64_t>(1).Item(0, 5, 4).Str()},
        {"negative count", body().Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(-1).Put<int64_t>(-1).Str()},
        {"items with a hole", body().Put<int64_t>(2).Item(0, 4, 4).Item(5, 9, 4).Str()},
        {"items out of order", body().Put<int64_t>(2).Item(4, 8, 4).Item(0, 4, 4).Str()},
        {"too many levels",
         body().Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(1).Put<int64_t>(1).Put<int16_t>(5)
             .Put<int32_t>(0).Put<int64_t>(0).Put<int64_t>(int64_t{1} << 40).Str()},
        {"level larger than the samples allow",
         body().Put<int64_t>(1).Put<int64_t>(0).Put<int64_t>(1).Put<int64_t>(1).Put<int16_t>(5)
             .Put<int32_t>(0).Put<int64_t>(0).Put<int64_t>(1).Put<int64_t>(1).Str()},
        {"rate of zero",
         Bytes().Header(4).Put<uint8_t>(1).Put(0.0).Put<int64_t>(0).Put(0.0).Str()},
        {"fraction not a number",
         Bytes().Header(4).Put<uint8_t>(1).Put(1.0).Put<int64_t>(0).Put(std::nan("")).Str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        AnalogDataCollection collection;
        EXPECT_THROW(Load(collection, c.mFile), std::exception);
    }
}

TEST(AnalogDataCollectionSerializeTest, DamagedFilesFailCleanly)
{
    AnalogDataCollection source;
    source.SetSamplingConfiguration(kConfiguration);
    ASSERT_TRUE(source.PushBack(Chunk(Ramp(40, 0))));
    ASSERT_TRUE(source.PushBack(Chunk(Ramp(3, 9))));
    // Gives the file a stored lower bound, so its flag and value are among the bytes cut and
    // flipped below.
    source.ReleaseBefore(2);
    const std::string file = Save(source);
    for (size_t length = 16; length < file.size(); ++length) {
        AnalogDataCollection collection;
        EXPECT_THROW(Load(collection, file.substr(0, length)), std::runtime_error) << length;
    }
    for (size_t i = 16; i < file.size(); ++i) {
        for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x40}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::string damaged = file;
            damaged[i] = static_cast<char>(damaged[i] ^ mask);
            AnalogDataCollection collection;
            // Refusal isn't required for each flip. A changed sample code or stored size goes
            // unnoticed, and flipping the ready flag from 1 to 0 ends the load at once. Whatever
            // loads must then survive a full walk of its samples.
            try {
                Load(collection, damaged);
            } catch (const std::exception&) {
                continue;
            }
            (void)Samples(collection);
        }
    }
}

TEST(AnalogDataCollectionSerializeTest, HugeClaimedItemFailsFast)
{
    // Equals the largest count ReadItem accepts, so the range checks pass and the failure has to
    // come from reading samples. Nearly 4 GiB is claimed, yet only the first 1 MiB block is
    // allocated before the read finds the file at its end.
    const int64_t claimed = (int64_t{1} << 31) - 1;
    const std::string file =
        Bytes().Header(0).Configuration().Put<int64_t>(1).Put<int64_t>(0).Put(claimed).Put(claimed).Str();
    AnalogDataCollection collection;
    try {
        Load(collection, file);
        FAIL() << "the load succeeded";
    } catch (const std::runtime_error& error) {
        // The message tells a short read apart from a rejected count, which would also throw.
        EXPECT_NE(std::string(error.what()).find("Failed to read "), std::string::npos) << error.what();
    }
    // An item is appended only after it has been read completely, so the failed one leaves no
    // samples behind.
    EXPECT_TRUE(Samples(collection).empty());
}

} // namespace
} // namespace Varnel::Graph
