/*
 * Checks the binary trigger store: its exact bytes, the round trip, appending to stored triggers
 * and the errors for bad input. Save and Load run the collection's serialize through the archives
 * on strings, while Header, Put and Body build files by hand, so a test can hold values that the
 * collection itself would not write. LoadError turns the outcome into text, with an empty string
 * for success. Contents copies the triggers out for comparison. The error cases also check what
 * the failed load left behind.
 */
#include "trigger_data/trigger_data_collection.h"

#include "test_support/temp_dir.h"
#include "varnel_base/varnel_exception.h"

#include <cereal/details/helpers.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Bytes = std::vector<uint8_t>;

// The id matters for manual pushes; tests that use PushTrigger pass 0, since it is replaced.
TriggerData Trigger(uint64_t id, GraphTime time, TriggerSourceType source, bool isReal,
                    TriggerWaveform waveform = Waveform_NotEnabled{})
{
    TriggerData trigger;
    trigger.mId = id;
    trigger.mTime = time;
    trigger.mSourceType = source;
    trigger.mIsReal = isReal;
    trigger.mWaveform = waveform;
    return trigger;
}

std::string Save(TriggerDataCollection& collection)
{
    std::ostringstream stream;
    {
        // The inner block destroys the archive before the stream's text is taken, so nothing it
        // might still hold is missed.
        VarnelBinaryOutputArchive archive(stream, BinaryFileType::Trigger);
        collection.serialize(archive);
    }
    return stream.str();
}

void Load(TriggerDataCollection& collection, const std::string& file)
{
    std::istringstream stream(file);
    VarnelBinaryInputArchive archive(stream, BinaryFileType::Trigger);
    collection.serialize(archive);
}

// The error text of loading `file` into `collection`, or "" when it loads.
std::string LoadError(TriggerDataCollection& collection, const std::string& file)
{
    // The collection's own errors are caught first, for their message() text. The cereal and
    // runtime errors fall through to what().
    try {
        Load(collection, file);
    } catch (const VarnelException& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Little-endian builders for hand-made bodies.
template <typename T>
void Put(std::string& out, T value)
{
    // Copies the value's bytes as they lie in memory, so the result is little-endian on a
    // little-endian machine. The width comes from T: callers name it for plain literals, as an int
    // would give 4 bytes where the store has 8.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// 16 bytes: the 8-character tag and two 4-byte numbers. The second number, at offset 12, is the
// file type.
std::string Header()
{
    std::string out = "<VARNEL>";
    Put<uint32_t>(out, 4);
    Put<uint32_t>(out, 103);
    return out;
}

// One record as raw file values, so that source, flag and index can be out of range. The defaults
// pass the load's checks when the next id is above 1. Tests fill the members by position, so their
// order must stay.
struct RawRecord {
    uint64_t mId = 1;
    int64_t mMs = 0;
    double mFraction = 0.0;
    uint8_t mSource = 1;
    uint8_t mIsReal = 1;
    int32_t mIndex = 0;
    uint64_t mWaveformId = 0;
};

// The count is independent of the number of records, so a file can promise more than it holds. The
// records start at offset 32, after the header and two 8-byte numbers.
std::string Body(uint64_t nextId, uint64_t count, const std::vector<RawRecord>& records)
{
    std::string out = Header();
    Put(out, nextId);
    Put(out, count);
    for (const RawRecord& r : records) {
        Put(out, r.mId);
        Put(out, r.mMs);
        Put(out, r.mFraction);
        Put(out, r.mSource);
        Put(out, r.mIsReal);
        Put(out, r.mIndex);
        // Index 3 is the one alternative with data after it, which makes the record 38 bytes long
        // and not 30.
        if (r.mIndex == 3) {
            Put(out, r.mWaveformId);
        }
    }
    return out;
}

// Copies the triggers, so the result can be used after the reader is gone and the collection has
// changed.
std::vector<TriggerData> Contents(TriggerDataCollection& collection)
{
    std::vector<TriggerData> triggers;
    auto reader = collection.GetReader();
    for (auto it = reader.Begin(); it != reader.End(); ++it) {
        triggers.push_back(**it);
    }
    return triggers;
}

// Compares the fraction exactly, without GraphTime's tolerance, because storing must not alter it.
// The index comparisons come first, so std::get<3> is reached when both sides hold that
// alternative.
bool SameTrigger(const TriggerData& a, const TriggerData& b)
{
    return a.mId == b.mId && a.mTime.mUnixTimeMilliseconds == b.mTime.mUnixTimeMilliseconds &&
           a.mTime.mFractionalMilliseconds == b.mTime.mFractionalMilliseconds &&
           a.mSourceType == b.mSourceType && a.mIsReal == b.mIsReal &&
           a.mWaveform.index() == b.mWaveform.index() &&
           (a.mWaveform.index() != 3 || std::get<3>(a.mWaveform).mWaveformId ==
                                            std::get<3>(b.mWaveform).mWaveformId);
}

// Even an empty collection stores its next id, 1, and a count of 0, 32 bytes in total.
TEST(TriggerStoreTest, EmptyCollectionSavesHeaderNextIdAndCount)
{
    TriggerDataCollection collection;
    std::string expected = Header();
    Put<uint64_t>(expected, 1);
    Put<uint64_t>(expected, 0);
    EXPECT_EQ(Save(collection), expected);
}

TEST(TriggerStoreTest, RecordsHaveTheDocumentedBytes)
{
    TriggerDataCollection collection;
    {
        auto writer = collection.GetWriter();
        writer.PushTriggerWithManualId(
            Trigger(1, GraphTime(5, 0.5), TriggerSourceType::Digital, true));
        writer.PushTriggerWithManualId(Trigger(2, GraphTime(7, 0.0), TriggerSourceType::Oscilloscope,
                                               true, Waveform_DataAvailable{9}));
    }
    const std::string file = Save(collection);
    // Header, next id and count take 32 bytes, the record without a waveform id 30 and the one
    // with it 38. So the first record covers bytes 32 to 61 and the second starts at 62.
    ASSERT_EQ(file.size(), 32u + 30u + 38u);
    const Bytes first = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0,    0,
                         0,    0, 0, 0, 0, 0, 0xe0, 0x3f, 0x01, 0x01, 0, 0, 0, 0};
    const Bytes second = {0x02, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0, 0, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(file.begin() + 32, file.begin() + 62), first);
    EXPECT_EQ(Bytes(file.begin() + 62, file.end()), second);
}

TEST(TriggerStoreTest, FileRoundTripRestoresTriggersAndNextId)
{
    Testing::TempDir directory;
    const auto path = directory.Path() / "trigger-store.bin";
    TriggerDataCollection source;
    std::vector<TriggerData> pushed;
    {
        auto writer = source.GetWriter();
        const TriggerWaveform waveforms[] = {Waveform_NotEnabled{}, Waveform_UnableToRequest{},
                                             Waveform_DataUnavailable{}, Waveform_DataAvailable{77}};
        // The cycles of 2, 3 and 4 mix both sources, both flags and the four waveform kinds. Times
        // rise by 3 ms, as the order check demands.
        for (uint64_t i = 0; i < 41; ++i) {
            auto id = writer.PushTrigger(Trigger(0, GraphTime(static_cast<int64_t>(i) * 3, 0.25),
                                                 i % 2 ? TriggerSourceType::Digital
                                                       : TriggerSourceType::Oscilloscope,
                                                 i % 3 != 0, waveforms[i % 4]));
            ASSERT_TRUE(id);
        }
    }
    // Read after the writer's block has ended; a reader taken earlier would have seen nothing.
    pushed = Contents(source);
    {
        // The block closes the file, so its content is complete before it is opened for reading.
        std::ofstream out(path, std::ios::binary);
        VarnelBinaryOutputArchive archive(out, BinaryFileType::Trigger);
        source.serialize(archive);
    }
    TriggerDataCollection loaded;
    {
        std::ifstream in(path, std::ios::binary);
        VarnelBinaryInputArchive archive(in, BinaryFileType::Trigger);
        loaded.serialize(archive);
    }
    const auto restored = Contents(loaded);
    ASSERT_EQ(restored.size(), pushed.size());
    for (size_t i = 0; i < pushed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(SameTrigger(restored[i], pushed[i]));
    }
    // The 41 pushes used ids 1 to 41, and the counter travels in the file instead of being worked
    // out from the records.
    EXPECT_EQ(loaded.GetNextTriggerId(), 42u);
    EXPECT_GT(loaded.GetMemoryUsageBytes(), 0u);
    auto writer = loaded.GetWriter();
    // The restored triggers end at 120.25 ms, so 1000 ms is in order, and the push goes on from
    // the loaded counter.
    EXPECT_EQ(writer.PushTrigger(Trigger(0, GraphTime(1000, 0), TriggerSourceType::Digital, true)),
              42u);
}

// No records are needed for the counter to change: a new collection goes from 1 to 42.
TEST(TriggerStoreTest, LoadingTakesTheFilesNextId)
{
    TriggerDataCollection loaded;
    Load(loaded, Body(42, 0, {}));
    EXPECT_EQ(loaded.GetNextTriggerId(), 42u);
    auto writer = loaded.GetWriter();
    EXPECT_EQ(writer.PushTrigger(Trigger(0, GraphTime(1, 0), TriggerSourceType::Digital, true)),
              42u);
}

TEST(TriggerStoreTest, LoadingAppendsAfterStoredTriggers)
{
    TriggerDataCollection collection;
    {
        auto writer = collection.GetWriter();
        ASSERT_TRUE(writer.PushTrigger(Trigger(0, GraphTime(1, 0), TriggerSourceType::Digital, true)));
    }
    // Id 5 at 2 ms follows the stored id 1 at 1 ms, and the next id 10 lies above both.
    ASSERT_EQ(LoadError(collection, Body(10, 1, {RawRecord{5, 2}})), "");
    const auto triggers = Contents(collection);
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[1].mId, 5u);
}

// Every bad body fails with an error; none reaches an assertion later. The
// triggers before the bad one stay.
TEST(TriggerStoreTest, BadBodiesFailTheLoadWithTheirReason)
{
    const RawRecord good{1, 10};
    // Each case breaks one rule. In the first, the two records present end at 32 + 2 * 30 = 92,
    // where reading the third id finds no bytes. Cases that fail on the second record keep the
    // first. In the last, both records are at 10 ms, which the log text shows as 0.010000000.
    const struct {
        const char* name;
        std::string file;
        std::string error;
        size_t keptTriggers;
    } cases[] = {
        {"count larger than the records present", Body(5, 3, {good, RawRecord{2, 20}}),
         "Failed to read 8 bytes from input stream! Read 0 bytes, pos = 92", 2},
        {"waveform index 4", Body(5, 1, {RawRecord{1, 10, 0, 1, 1, 4}}),
         "Invalid 'index' selector when deserializing std::variant", 0},
        {"negative waveform index", Body(5, 1, {RawRecord{1, 10, 0, 1, 1, -1}}),
         "Error traversing variant during load", 0},
        {"source type out of range", Body(5, 1, {RawRecord{1, 10, 0, 2}}),
         "Invalid trigger store: trigger 0: unknown source type 2", 0},
        {"real flag out of range", Body(5, 1, {RawRecord{1, 10, 0, 1, 7}}),
         "Invalid trigger store: trigger 0: invalid real-trigger flag 7", 0},
        {"fraction not finite",
         Body(5, 1, {RawRecord{1, 10, std::numeric_limits<double>::quiet_NaN()}}),
         "Invalid trigger store: trigger 0: time fraction is not finite", 0},
        {"id not below the next id", Body(2, 2, {good, RawRecord{2, 20}}),
         "Invalid trigger store: trigger 1: id 2 is not below the next trigger id 2", 1},
        {"ids not increasing", Body(9, 2, {RawRecord{3, 10}, RawRecord{3, 20}}),
         "Invalid trigger store: trigger 1: id 3 does not follow id 3", 1},
        {"times not increasing", Body(9, 2, {RawRecord{1, 10}, RawRecord{2, 10}}),
         "Invalid trigger store: trigger 1: time 0.010000000 is not after 0.010000000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new collection for each case, so the kept triggers come from this file alone.
        TriggerDataCollection collection;
        EXPECT_EQ(LoadError(collection, c.file), c.error);
        EXPECT_EQ(Contents(collection).size(), c.keptTriggers);
        // The collection stays usable: a new trigger follows what was kept.
        auto writer = collection.GetWriter();
        // 100000 ms is later than any time in the table. Getting a writer at all shows that the
        // failed load gave up its own.
        EXPECT_TRUE(writer.PushTrigger(
            Trigger(0, GraphTime(100000, 0), TriggerSourceType::Digital, true)));
    }
}

TEST(TriggerStoreTest, NextIdMustExceedTriggersAlreadyStored)
{
    TriggerDataCollection collection;
    {
        auto writer = collection.GetWriter();
        for (int64_t ms : {1, 2, 3}) {
            ASSERT_TRUE(writer.PushTrigger(Trigger(0, GraphTime(ms, 0), TriggerSourceType::Digital, true)));
        }
    }
    // The stored ids are 1 to 3. The refusal comes before the counter is replaced, so it must
    // still be 4 afterwards.
    EXPECT_EQ(LoadError(collection, Body(3, 0, {})),
              "Invalid trigger store: next trigger id 3 is not above stored trigger id 3");
    EXPECT_EQ(collection.GetNextTriggerId(), 4u);
    // The next id 9 passes and 50 ms is later than 3 ms, so the id order alone stops this record.
    EXPECT_EQ(LoadError(collection, Body(9, 1, {RawRecord{2, 50}})),
              "Invalid trigger store: trigger 0: id 2 does not follow id 3");
}

TEST(TriggerStoreTest, LoadingIntoACollectionCutFromTheEndFails)
{
    TriggerDataCollection collection;
    // Nothing is stored yet, but the call still bars later appends.
    collection.ReleaseAtAndAfter(GraphTime(0, 0));
    // Without records nothing is appended, so the bar does not show; the file below, with one
    // record, meets it.
    EXPECT_EQ(LoadError(collection, Body(5, 0, {})), "") << "an empty body loads";
    EXPECT_EQ(LoadError(collection, Body(5, 1, {RawRecord{1, 10}})),
              "cannot write to a collection once deletion has occurred from the end");
}

TEST(TriggerStoreTest, HeaderErrorsComeFromTheArchive)
{
    std::string file = Body(1, 0, {});
    // Replaces the low byte of the file type, which lies behind the 8-byte tag and the first
    // 4-byte number.
    file[12] = 102;  // a waveform file
    TriggerDataCollection collection;
    EXPECT_EQ(LoadError(collection, file), "Unexpected file type");
}

} // namespace
} // namespace Varnel::Graph
