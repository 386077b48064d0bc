// Raw data export of in-memory captures. Digital CSV of an 8-channel capture
// where channel k toggles every 2^k samples (one row per sample), written to a
// stream that only counts bytes. Binary files of that capture and of 8 analog
// channels of 20 M samples, written to tmpfs (/dev/shm, argument 0) and to
// disk (the temporary folder, argument 1), each beside a plain sequential
// write of the same file sizes to the same place in the same run.
#include "export_node/exporter.h"

#include "digital_data_testing/digital_test_support.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Varnel::Graph;
namespace Digital = Varnel::Digital;

// Times the digital and analog exporters on synthetic captures that are built once per process and
// shared by the benchmarks. Collections() and AnalogCollections() fill function-local statics on
// first use, so a benchmark touches them before its timed loop to keep the building out of the
// figures. The text export and one binary benchmark write into a CountingBuffer; the others write
// real files into a directory from Target() and remove it at the end. FileSizes() runs one export
// to learn the file sizes, and the plain write benchmark repeats those sizes so that the two can
// be compared.
constexpr int64_t kSamples = 20'000'000;
// Channel k gets runs of 2^k samples. 20,000,000 divides evenly by each run length up to 2^7 =
// 128, so every channel fills the whole range; a tenth channel (512) would leave a remainder.
constexpr int kChannels = 8;
const SamplingConfiguration kConfiguration{100'000'000.0, GraphTime(1'700'000'000'000, 0.0)};

// Counts the bytes of the file written to it; seeks move the position only.
class CountingBuffer : public std::streambuf {
public:
    int64_t mBytes = 0;

protected:
    // Never reads the characters, which is why overflow() can pass a null pointer. mBytes keeps
    // the furthest position reached: 100 bytes, a seek to 0 and 8 more bytes leave mPosition at 8
    // and mBytes at 100.
    std::streamsize xsputn(const char*, std::streamsize count) override
    {
        mPosition += count;
        mBytes = std::max(mBytes, mPosition);
        return count;
    }
    // The buffer sets up no put area, so each character put singly into the stream arrives here
    // and counts as one byte.
    int_type overflow(int_type c) override
    {
        (void)xsputn(nullptr, 1);
        return c;
    }
    // Answers only the question for the current position, as tellp() asks it; other offsets return
    // -1, which the stream treats as a failed seek. Absolute positions go through seekpos().
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        if (direction == std::ios_base::cur && offset == 0) {
            return pos_type(mPosition);
        }
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        mPosition = static_cast<int64_t>(position);
        return position;
    }

private:
    int64_t mPosition = 0;
};

std::vector<std::shared_ptr<DigitalDataCollection2>>& Collections()
{
    // The lambda runs on the first call only; later calls return the same collections, so readers
    // taken in different benchmarks see the same data.
    static std::vector<std::shared_ptr<DigitalDataCollection2>> collections = [] {
        std::vector<std::shared_ptr<DigitalDataCollection2>> made;
        for (int k = 0; k < kChannels; ++k) {
            auto collection = std::make_shared<DigitalDataCollection2>(
                DigitalDataCollection2::DefaultConfiguration());
            auto writer = collection->GetWriter();
            writer.SetSamplingConfiguration(kConfiguration);
            const int64_t run = int64_t{1} << k;
            // Records of 2^20 runs stay well inside one slab.
            const int64_t runsPerRecord = int64_t{1} << 20;
            // Channel 0 needs 20,000,000 runs: 19 full records of 1,048,576 and a last one of
            // 77,056. Channel 7 needs 156,250 and fits in one record.
            int64_t runsLeft = kSamples / run;
            auto level = Digital::BitState::Low;
            while (runsLeft > 0) {
                const int64_t n = std::min(runsLeft, runsPerRecord);
                writer.PushBack(Testing::MakeDigitalData(std::vector<int64_t>(n, run), level));
                // Levels alternate from run to run, so a record with an odd number of runs ends on
                // the level it began with, and the next one must start on the opposite level to
                // keep the edge between them. After an even number the starting level stays the
                // same.
                if (n % 2 == 1) {
                    level = level == Digital::BitState::Low ? Digital::BitState::High
                                                            : Digital::BitState::Low;
                }
                runsLeft -= n;
            }
            made.push_back(collection);
        }
        return made;
    }();
    return collections;
}

void BM_DigitalCsv(benchmark::State& state)
{
    const bool wallClock = state.range(0) != 0;
    const GraphInterval range =
        SampleIntervalToGraphInterval(SampleInterval{0, kSamples}, kConfiguration);
    int64_t bytes = 0;
    std::atomic<bool> cancel{false};
    (void)Collections();  // builds the collections outside the timing
    for (auto _ : state) {
        std::vector<Exporter::DigitalChannelInfo> channels;
        for (int k = 0; k < kChannels; ++k) {
            channels.push_back({"D" + std::to_string(k), {}, kConfiguration,
                                Collections()[static_cast<size_t>(k)]->GetReader()});
        }
        // A new buffer for each pass starts at position 0, so its mBytes is the output of this
        // pass alone.
        CountingBuffer buffer;
        std::ostream stream(&buffer);
        Exporter::WriteDigitalDataText(stream, channels, range, cancel, wallClock,
                                       kConfiguration.mSampleZeroTime, [](double) {});
        bytes += buffer.mBytes;
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(kSamples + 1) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DigitalCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace fs = std::filesystem;

const SamplingConfiguration kAnalogConfiguration{50'000'000.0, GraphTime(1'700'000'000'000, 0.0)};

std::vector<std::shared_ptr<AnalogDataCollection>>& AnalogCollections()
{
    static std::vector<std::shared_ptr<AnalogDataCollection>> collections = [] {
        std::vector<std::shared_ptr<AnalogDataCollection>> made;
        constexpr int64_t kChunk = int64_t{1} << 20;
        for (int k = 0; k < kChannels; ++k) {
            auto collection = std::make_shared<AnalogDataCollection>();
            collection->SetSamplingConfiguration(kAnalogConfiguration);
            for (int64_t first = 0; first < kSamples; first += kChunk) {
                // The last chunk is shorter: after 19 chunks of 1,048,576 samples, 77,056 remain.
                auto codes = std::make_shared<std::vector<int16_t>>(
                    static_cast<size_t>(std::min(kChunk, kSamples - first)));
                for (size_t i = 0; i < codes->size(); ++i) {
                    // A sawtooth from -2048 to 2047 that climbs k + 1 codes per sample: for k = 2,
                    // sample 1000 gives 3000 - 2048 = 952 and sample 1500 gives 404 - 2048 =
                    // -1644. The chunk length is a multiple of 4096, so the ramp continues without
                    // a jump from one chunk to the next.
                    codes->at(i) = static_cast<int16_t>((first + static_cast<int64_t>(i) * (k + 1)) % 4096 - 2048);
                }
                (void)collection->PushBack(std::make_shared<const AnalogData>(std::move(codes)));
            }
            made.push_back(collection);
        }
        return made;
    }();
    return collections;
}

fs::path Target(int64_t where)
{
    const fs::path base = where == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id keeps two runs at the same time out of each other's files. Calls with the
    // same argument return the same directory, so removing it affects every user of that path in
    // this process.
    fs::path directory = base / ("varnel-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    return directory;
}

enum class Kind { Digital, Analog };

// Writes every channel of `kind` as its binary file into `directory`; the
// sizes of the files written.
std::vector<uint64_t> ExportBinary(Kind kind, const fs::path& directory)
{
    std::atomic<bool> cancel{false};
    std::vector<uint64_t> sizes;
    for (int k = 0; k < kChannels; ++k) {
        const fs::path path = directory / ("channel_" + std::to_string(k) + ".bin");
        {
            // The inner block closes the file before file_size() is called; bytes still held in
            // the stream's buffer would otherwise be missing from the size.
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            if (kind == Kind::Digital) {
                const Exporter::DigitalChannelInfo channel{
                    "D", path, kConfiguration, Collections()[static_cast<size_t>(k)]->GetReader()};
                const GraphInterval range =
                    SampleIntervalToGraphInterval(SampleInterval{0, kSamples}, kConfiguration);
                Exporter::WriteDigitalDataBinary(file, VarnelDigitalBinaryVersion::GapSupport, channel, range,
                                                 kConfiguration.mSampleZeroTime, cancel, [](double) {});
            } else {
                const Exporter::AnalogChannelInfo channel{
                    "A", path, 20.0 / 4095, 0.0024, kAnalogConfiguration,
                    AnalogCollections()[static_cast<size_t>(k)]->GetReader()};
                const GraphInterval range =
                    SampleIntervalToGraphInterval(SampleInterval{0, kSamples}, kAnalogConfiguration);
                Exporter::WriteAnalogDataBinary(file, channel, range, kAnalogConfiguration.mSampleZeroTime, 1,
                                                cancel, [](double) {});
            }
        }
        sizes.push_back(fs::file_size(path));
    }
    return sizes;
}

const std::vector<uint64_t>& FileSizes(Kind kind)
{
    // One cache per kind, filled by a real export to tmpfs on the first request. The statics
    // outlive the call, so the returned reference stays valid.
    static std::vector<uint64_t> digital;
    static std::vector<uint64_t> analog;
    std::vector<uint64_t>& sizes = kind == Kind::Digital ? digital : analog;
    if (sizes.empty()) {
        const fs::path directory = Target(0);
        sizes = ExportBinary(kind, directory);
        fs::remove_all(directory);
    }
    return sizes;
}

void BM_BinaryExport(benchmark::State& state)
{
    const Kind kind = state.range(0) == 0 ? Kind::Digital : Kind::Analog;
    (void)FileSizes(kind);  // builds the collections outside the timing
    // Must come after FileSizes(): its first call for a kind removes the tmpfs directory, which is
    // the same path that Target() returns for argument 0.
    const fs::path directory = Target(state.range(1));
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint64_t size : ExportBinary(kind, directory)) {
            bytes += size;
        }
    }
    fs::remove_all(directory);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same file sizes as the export, written in 4 MiB blocks.
void BM_SequentialWrite(benchmark::State& state)
{
    // Fetched before Target() for the same reason as in BM_BinaryExport, and outside the loop so
    // that the export behind it is not timed.
    const std::vector<uint64_t>& sizes = FileSizes(state.range(0) == 0 ? Kind::Digital : Kind::Analog);
    const fs::path directory = Target(state.range(1));
    const std::vector<char> block(size_t{4} << 20, 'x');
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < sizes.size(); ++k) {
            std::ofstream file(directory / ("plain_" + std::to_string(k) + ".bin"), std::ios::binary | std::ios::trunc);
            // The last block is cut to what is left: a file of 10,000,000 bytes takes two blocks
            // of 4,194,304 and one of 1,611,392. The stream closes at the end of each pass over k,
            // so its final flush is timed too.
            for (uint64_t left = sizes[k]; left > 0;) {
                const uint64_t n = std::min<uint64_t>(left, block.size());
                file.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
            bytes += sizes[k];
        }
    }
    fs::remove_all(directory);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The digital binary files written to a stream that only counts bytes: the
// computing of the files without the writing.
void BM_DigitalBinaryCompute(benchmark::State& state)
{
    (void)Collections();
    std::atomic<bool> cancel{false};
    const GraphInterval range = SampleIntervalToGraphInterval(SampleInterval{0, kSamples}, kConfiguration);
    int64_t bytes = 0;
    for (auto _ : state) {
        for (int k = 0; k < kChannels; ++k) {
            // One buffer per channel, since each file starts at position 0; sharing one would keep
            // adding to the previous channel's position.
            CountingBuffer buffer;
            std::ostream stream(&buffer);
            const Exporter::DigitalChannelInfo channel{"D", "D.bin", kConfiguration,
                                                       Collections()[static_cast<size_t>(k)]->GetReader()};
            Exporter::WriteDigitalDataBinary(stream, VarnelDigitalBinaryVersion::GapSupport, channel, range,
                                             kConfiguration.mSampleZeroTime, cancel, [](double) {});
            bytes += buffer.mBytes;
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DigitalBinaryCompute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Arguments: {0 digital, 1 analog} x {0 tmpfs, 1 disk}. CPU time: of the
// process (the export's writing thread included).
BENCHMARK(BM_BinaryExport)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// Takes the same argument pairs as BM_BinaryExport, so each row has its counterpart: 1/0 is analog
// on tmpfs in both.
BENCHMARK(BM_SequentialWrite)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
