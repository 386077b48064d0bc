/*
 * Compares waveform exports with expected bytes and text worked out by hand. Helpers build small
 * collections of waveform chunks, wrap a reader of them as an export channel and turn sample
 * numbers into time ranges. The binary and text tests call the stream writers directly on a string
 * stream, so the whole output is compared at once. The last test runs complete exporters instead,
 * which write files below a temporary directory and report their end through a callback. All of it
 * rests on one 1 kHz configuration, so neighbouring samples lie 0.001 s apart in the expected
 * values.
 */
#include "export_node/exporter.h"

#include "waveform_data_testing/waveform_test_util.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

namespace Varnel::Graph {
namespace {

namespace fs = std::filesystem;

// 1 kHz with sample 0 at 1 s after the epoch; sample n is n ms after `kZero`.
const GraphTime kZero(1000, 0.0);
const SamplingConfiguration kConfiguration{1000.0, kZero};

// One chunk as a test lists it. Volts are code * scale + offset, so with the defaults code 2 reads
// 2 * 0.5 + 1 = 2.0 V. Trigger id and transform are set per chunk, and nothing here makes the
// chunks of one waveform agree on them.
struct Chunk {
    uint64_t mWaveformId;
    uint64_t mIndex;
    int64_t mFirstSample;
    std::vector<int16_t> mCodes;
    uint64_t mTriggerId = 1;
    double mScale = 0.5;
    double mOffset = 1.0;
};

// A collection of these chunks; every waveform's trigger lies 2.5 samples
// after its first sample, its code range is [-100, 100].
std::shared_ptr<WaveformDataCollection> MakeWaveforms(const std::vector<Chunk>& chunks)
{
    auto collection = std::make_shared<WaveformDataCollection>();
    auto writer = collection->GetWriter();
    // The first chunk listed for a waveform fixes its start, since try_emplace leaves an existing
    // entry alone. List a waveform's chunks earliest first, or its trigger is counted from a later
    // chunk.
    std::map<uint64_t, int64_t> firstSamples;
    for (const Chunk& chunk : chunks) {
        firstSamples.try_emplace(chunk.mWaveformId, chunk.mFirstSample);
        // The total counts over the whole list, not just the chunks pushed so far, so the first
        // chunk of a two-chunk waveform already says 2.
        uint64_t total = 0;
        for (const Chunk& other : chunks) {
            total += other.mWaveformId == chunk.mWaveformId ? 1 : 0;
        }
        RawWaveformData data = Testing::MakeChunk(chunk.mWaveformId, chunk.mIndex, total, chunk.mFirstSample,
                                                  chunk.mCodes, kZero, chunk.mTriggerId);
        data.mSamplingConfiguration = kConfiguration;
        data.mTransform = LinearTransform{chunk.mScale, chunk.mOffset};
        // For a waveform that starts at sample 10 this gives 12 plus the fraction 0.5, the 0.0125
        // s in the expected records.
        data.mTriggerSample = firstSamples[chunk.mWaveformId] + 2;
        data.mTriggerSampleFraction = 0.5F;
        data.mProducerValue = {-100, 100};
        writer.PushBack(data);
    }
    return collection;
}

Exporter::WaveformChannelInfo Channel(const std::shared_ptr<WaveformDataCollection>& collection,
                                      std::string label, std::optional<uint64_t> waveformId = std::nullopt)
{
    // Each call takes a new reader, so exports over the same collection do not share a reader
    // object.
    return {label, label + ".bin", std::make_shared<WaveformDataCollection::Reader>(collection->GetReader()),
            waveformId};
}

// The end is exclusive: Samples(1, 13) leaves out sample 13.
GraphInterval Samples(int64_t begin, int64_t end)
{
    return SampleIntervalToGraphInterval(SampleInterval{begin, end}, kConfiguration);
}

// The bytes of a file, field by field.
class Bytes {
public:
    // Appends the value's raw memory, so the argument's type sets the field width. Expected values
    // therefore need exact types: 2.0F adds 4 bytes, while 2.0 would add 8 and shift all that
    // follows.
    template <typename T>
    Bytes& operator<<(T value)
    {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        mText.append(raw, sizeof(T));
        return *this;
    }
    // The header takes 24 bytes: 8 of text without a terminator, two 4-byte integers and the
    // 8-byte record count. The type thus starts at byte 12, where the exporter test reads it.
    Bytes& Header(int32_t type, uint64_t count)
    {
        mText.append("<VARNEL>");
        return *this << int32_t{1} << type << count;
    }
    [[nodiscard]] const std::string& Text() const { return mText; }

private:
    std::string mText;
};

// Type fields expected in the header: the first for records of float volts, the second for records
// of int16 codes.
constexpr int32_t kVolts = 1;
constexpr int32_t kCodes = 0x100000;

// Returns the binary export as a string and checks that every progress report lies in [0, 1].
// Without a cancel flag from the caller, a local one that stays false is used.
std::string WriteBinary(const Exporter::WaveformChannelInfo& channel, const GraphInterval& range, int64_t ratio,
                        VarnelBinaryDataType type, std::optional<uint64_t> maxTriggerId,
                        std::function<void(double)> onProgress = nullptr, std::atomic<bool>* cancel = nullptr)
{
    std::atomic<bool> noCancel{false};
    std::stringstream stream;
    Exporter::WriteWaveformDataBinary(stream, channel, range, kZero, ratio, type, maxTriggerId,
                                      cancel != nullptr ? *cancel : noCancel, [&](double fraction) {
                                          EXPECT_GE(fraction, 0.0);
                                          EXPECT_LE(fraction, 1.0);
                                          // Calling an empty std::function throws, and most
                                          // callers pass none.
                                          if (onProgress) {
                                              onProgress(fraction);
                                          }
                                      });
    return stream.str();
}

// Waveform 1: chunks of samples [0, 4) and [4, 8), trigger id 1; waveform
// 2: samples [10, 14), trigger id 6.
std::shared_ptr<WaveformDataCollection> TwoWaveforms()
{
    return MakeWaveforms({{1, 0, 0, {0, 2, 4, 6}},
                          {1, 1, 4, {8, 10, 12, 14}},
                          {2, 0, 10, {-2, -4, -6, -8}, 6, 2.0, -1.0}});
}

TEST(WaveformBinaryTest, VoltsOfEveryRatioThSampleAcrossChunks)
{
    auto collection = TwoWaveforms();
    Bytes expected;
    // Two records follow, each with the time of its first exported sample, the trigger time, the
    // sample rate, the ratio, the value count and the values. The rate stays 1000.0 although only
    // every third sample is written.
    expected.Header(kVolts, 2);
    // Samples 1, 4, 7 of waveform 1: codes 2, 8, 14 at 0.5 V per code + 1 V.
    expected << 0.001 << 0.0025 << 1000.0 << int64_t{3} << uint64_t{3} << 2.0F << 5.0F << 8.0F;
    // Sample 10 of waveform 2, code -2 at 2 V per code - 1 V; the range ends at 13.
    expected << 0.010 << 0.0125 << 1000.0 << int64_t{3} << uint64_t{1} << -5.0F;
    EXPECT_EQ(WriteBinary(Channel(collection, "W"), Samples(1, 13), 3, VarnelBinaryDataType::Analog, std::nullopt),
              expected.Text());
}

TEST(WaveformBinaryTest, SelectionsByTriggerIdAndWaveformId)
{
    auto collection = TwoWaveforms();
    struct Case {
        const char* mName;
        std::optional<uint64_t> mWaveformId;
        std::optional<uint64_t> mMaxTriggerId;
        VarnelBinaryDataType mType;
        std::string mExpected;
    };
    Bytes firstOnly;
    firstOnly.Header(kVolts, 1) << 0.0 << 0.0025 << 1000.0 << int64_t{1} << uint64_t{8};
    for (float v : {1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F, 7.0F, 8.0F}) {
        firstOnly << v;
    }
    Bytes secondCodes;
    // A record of codes also carries scale, offset and the code range ahead of the count, and its
    // values stay untransformed.
    secondCodes.Header(kCodes, 1) << 0.010 << 0.0125 << 1000.0 << int64_t{1} << 2.0 << -1.0 << int16_t{-100}
                                  << int16_t{100} << uint64_t{4} << int16_t{-2} << int16_t{-4} << int16_t{-6}
                                  << int16_t{-8};
    // With nothing selected, the file is still a valid header with a count of 0.
    Bytes none;
    none.Header(kVolts, 0);
    const std::vector<Case> cases = {
        {"trigger ids above 5 end the file", std::nullopt, 5, VarnelBinaryDataType::Analog, firstOnly.Text()},
        {"one waveform as ADC codes", 2, std::nullopt, VarnelBinaryDataType::WaveformAdc, secondCodes.Text()},
        {"an unknown waveform id", 9, std::nullopt, VarnelBinaryDataType::Analog, none.Text()},
        {"the selected waveform beyond the trigger id", 2, 5, VarnelBinaryDataType::Analog, none.Text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(WriteBinary(Channel(collection, "W", c.mWaveformId), Samples(0, 20), 1, c.mType, c.mMaxTriggerId),
                  c.mExpected);
    }
}

TEST(WaveformBinaryTest, ACancelKeepsTheRecordsStartedWhole)
{
    auto collection = TwoWaveforms();
    std::atomic<bool> cancel{false};
    // The first progress report raises the flag from within the export, so the test needs no
    // timing. Waveform 1 must still arrive with all 8 samples from both chunks, and the header
    // must count 1 record, not 2.
    const std::string text = WriteBinary(
        Channel(collection, "W"), Samples(0, 20), 1, VarnelBinaryDataType::Analog, std::nullopt,
        [&](double) { cancel = true; }, &cancel);
    Bytes expected;
    expected.Header(kVolts, 1) << 0.0 << 0.0025 << 1000.0 << int64_t{1} << uint64_t{8};
    for (float v : {1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F, 7.0F, 8.0F}) {
        expected << v;
    }
    EXPECT_EQ(text, expected.Text());
}

std::string WriteText(const std::vector<Exporter::WaveformChannelInfo>& channels, const GraphInterval& range,
                      int64_t ratio, bool wallClock = false)
{
    std::atomic<bool> cancel{false};
    std::stringstream stream;
    // Starts below any valid fraction, so a first report of 0 passes the check for non-falling
    // progress. The check for 1.0 after the call also fails if no report came.
    double last = -1.0;
    Exporter::WriteWaveformDataText(stream, channels, range, ratio, cancel, wallClock, kZero, std::nullopt,
                                    [&](double fraction) {
                                        EXPECT_GE(fraction, last);
                                        last = fraction;
                                    });
    EXPECT_EQ(last, 1.0);
    return stream.str();
}

TEST(WaveformTextTest, RowsFollowTheChunksOfAllChannelsWithEmptyCellsWhereAChannelHasNone)
{
    // Channel A: waveform 1 in two chunks; channel B: the first chunk only,
    // then waveform 2. The table ends once A has no chunk left.
    auto a = MakeWaveforms({{1, 0, 0, {0, 1, 2, 3, 4}}, {1, 1, 5, {5, 6, 7, 8, 9}}});
    auto b = MakeWaveforms({{1, 0, 0, {10, 11, 12, 13, 14}}, {2, 0, 20, {1, 1}}});
    // The step of 2 carries on across the chunk border: A's second chunk starts at sample 5, yet
    // its rows are samples 6 and 8. B's cells are empty there, as it has no such chunk.
    EXPECT_EQ(WriteText({Channel(a, "A"), Channel(b, "B")}, Samples(0, 30), 2),
              "Trigger [s],Time [s],A,B\n"
              "-0.002500000000,0.000000000000,1.000000,6.000000\n"
              "-0.000500000000,0.002000000000,2.000000,7.000000\n"
              "0.001500000000,0.004000000000,3.000000,8.000000\n"
              "0.003500000000,0.006000000000,4.000000,\n"
              "0.005500000000,0.008000000000,5.000000,\n");
}

TEST(WaveformTextTest, DisagreeingAndEmptyChunksAreLeftOut)
{
    // Waveform 1 holds [0, 3) on A but [0, 2) on B: left out.
    auto a = MakeWaveforms({{1, 0, 0, {0, 1, 2}}, {2, 0, 10, {4, 5, 6}}, {3, 0, 20, {7, 8}}});
    auto b = MakeWaveforms({{1, 0, 0, {0, 1}}, {2, 0, 10, {4, 5, 6}}, {3, 0, 20, {7, 8}}});
    EXPECT_EQ(WriteText({Channel(a, "A"), Channel(b, "B")}, Samples(1, 30), 1),
              "Trigger [s],Time [s],A,B\n"
              "-0.002500000000,0.010000000000,3.000000,3.000000\n"
              "-0.001500000000,0.011000000000,3.500000,3.500000\n"
              "-0.000500000000,0.012000000000,4.000000,4.000000\n"
              "-0.002500000000,0.020000000000,4.500000,4.500000\n"
              "-0.001500000000,0.021000000000,5.000000,5.000000\n");
    // A range that starts 0.4 samples before a chunk's end holds no whole
    // sample of it.
    auto c = MakeWaveforms({{1, 0, 0, {0, 1, 2}}, {2, 0, 10, {4}}});
    // Sample 2 lies at 0.002 s, before the start, and the chunk ends ahead of sample 3, so
    // waveform 1 gives no row. Sample 10 at 0.010 s is still inside.
    GraphInterval range{kZero + 0.0026, kZero + 0.011};
    EXPECT_EQ(WriteText({Channel(c, "C")}, range, 1),
              "Trigger [s],Time [s],C\n"
              "-0.002500000000,0.010000000000,3.000000\n");
}

TEST(WaveformTextTest, WallClockTimes)
{
    auto a = MakeWaveforms({{1, 0, 0, {0}}});
    // Only the time column turns into a date; the trigger column stays in relative seconds. Sample
    // 0 reads one second past the epoch because kZero is 1000 ms.
    EXPECT_EQ(WriteText({Channel(a, "A")}, Samples(0, 1), 1, true),
              "Trigger [s],Time [s],A\n"
              "-0.002500000000,1970-01-01T00:00:01.000000000+00:00,1.000000\n");
}

// Runs one exporter and waits for its final callback.
std::string RunExporter(ExportFormat format, bool waveformAdc, std::vector<Exporter::AnalogChannelInfo> analog,
                        std::vector<Exporter::WaveformChannelInfo> waveform, const fs::path& directory)
{
    // Declared before the exporter and so destroyed after it, because the callback holds a
    // reference to this promise.
    std::promise<std::string> finished;
    Exporter exporter(Samples(0, 20), format, waveformAdc, VarnelDigitalBinaryVersion::Current, {},
                      std::move(analog), std::move(waveform), 1, false, kZero,
                      {directory / "analog.csv", directory / "digital.csv", std::nullopt},
                      [&](bool done, const std::string& error, double) {
                          // Progress reports must not reach set_value, which throws when called a
                          // second time.
                          if (done) {
                              finished.set_value(error);
                          }
                      });
    // A result that came in before this line is not lost: the promise's shared state keeps it.
    auto future = finished.get_future();
    EXPECT_EQ(future.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
    return future.get();
}

TEST(WaveformExporterTest, BinaryFilesCarryTheChosenTypeAndCsvRefusesAnalogWithWaveform)
{
    Varnel::Testing::TempDir dir;
    auto collection = TwoWaveforms();
    auto channel = [&](const std::string& name) {
        Exporter::WaveformChannelInfo info = Channel(collection, name);
        // Replaces the relative path from Channel, so that the file lands in the temporary
        // directory.
        info.mPath = dir.Path() / name;
        return info;
    };
    EXPECT_EQ(RunExporter(ExportFormat::Binary, true, {}, {channel("codes.bin")}, dir.Path()), "");
    EXPECT_EQ(RunExporter(ExportFormat::Binary, false, {}, {channel("volts.bin")}, dir.Path()), "");
    const auto type = [&](const std::string& name) {
        std::ifstream file(dir.Path() / name, std::ios::binary);
        // Zeroed so that a missing or short file yields type 0, which matches neither expected
        // value.
        char header[16] = {};
        file.read(header, sizeof(header));
        int32_t value = 0;
        std::memcpy(&value, header + 12, sizeof(value));
        return value;
    };
    EXPECT_EQ(type("codes.bin"), kCodes);
    EXPECT_EQ(type("volts.bin"), kVolts);

    auto analog = std::make_shared<AnalogDataCollection>();
    analog->SetSamplingConfiguration(kConfiguration);
    // Twenty samples fill the exported range, so the analog channel has data and the refusal below
    // comes from the mix of channel kinds.
    ASSERT_TRUE(analog->PushBack(std::make_shared<const AnalogData>(
        std::make_shared<const std::vector<int16_t>>(std::vector<int16_t>(20, 0)))));
    std::vector<Exporter::AnalogChannelInfo> analogChannels;
    analogChannels.push_back({"A", "a.bin", 1.0, 0.0, kConfiguration, analog->GetReader()});
    const fs::path csv = dir.Path() / "csv";
    EXPECT_EQ(RunExporter(ExportFormat::TextCsv, false, std::move(analogChannels), {channel("w.bin")}, csv),
              "A CSV export cannot hold both analog and waveform channels");
    // The refusal must come before the output directory is created. This check has to stay ahead
    // of the next export, which succeeds and creates it.
    EXPECT_FALSE(fs::exists(csv));

    EXPECT_EQ(RunExporter(ExportFormat::TextCsv, false, {}, {channel("w.bin")}, csv), "");
    std::ifstream table(csv / "analog.csv");
    std::string header;
    std::getline(table, header);
    // Waveform tables go to the path given for analog data, with the channel's label as column
    // title.
    EXPECT_EQ(header, "Trigger [s],Time [s],w.bin");
}

} // namespace
} // namespace Varnel::Graph
