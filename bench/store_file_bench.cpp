// Channel store files: saving and loading an analog body of 100 M samples and
// a digital body of 10 M runs, through a real file in a temporary folder
// (page cache, not the disk, usually serves the load). Bytes processed are
// the file's bytes, so the rates are MB/s of file.

#include "analog_data/analog_data_collection.h"
#include "digital/rle.h"
#include "digital_data/digital_data_collection2.h"
#include "varnel_base/binary_archive.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Varnel::BinaryFileType;
using Varnel::VarnelBinaryInputArchive;
using Varnel::VarnelBinaryOutputArchive;
using Varnel::Graph::AnalogData;
using Varnel::Graph::AnalogDataCollection;
using Varnel::Graph::DigitalData;
using Varnel::Graph::DigitalDataCollection2;
using Varnel::Graph::GraphTime;

constexpr int64_t kAnalogSamples = 100'000'000;
// 100 M samples in chunks of this size give 96 chunks, the last with 385,280 samples.
constexpr int64_t kAnalogChunk = 1 << 20;
constexpr int64_t kDigitalRuns = 10'000'000;
constexpr int64_t kRunsPerRecord = 10'000;

std::filesystem::path TempFile(const char* name)
{
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string. The
    // pointer it returns refers to this same buffer, which must therefore outlive the building of
    // the path.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-bench-XXXXXX").string();
    const char* folder = ::mkdtemp(pattern.data());
    return std::filesystem::path(folder != nullptr ? folder : ".") / name;
}

// Writes the collection through the same serialize member that Load uses; the archive type decides
// the direction. The archive is declared after the stream and so is destroyed before it, and the
// stream is closed on return. That puts flushing and closing the file inside the measured time.
template <typename Collection>
void Save(Collection& collection, const std::filesystem::path& path, BinaryFileType type)
{
    // Truncation makes repeated saves to one path replace the content instead of growing the file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    VarnelBinaryOutputArchive archive(file, type);
    collection.serialize(archive);
}

template <typename Collection>
void Load(Collection& collection, const std::filesystem::path& path, BinaryFileType type)
{
    std::ifstream file(path, std::ios::binary);
    VarnelBinaryInputArchive archive(file, type);
    collection.serialize(archive);
}

// Fills the collection with independent uniform codes from the 12-bit range -2048 to 2047. At 50
// MS/s the 100 M samples last 2 s.
std::unique_ptr<AnalogDataCollection> MakeAnalog()
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int> code(-2048, 2047);
    auto collection = std::make_unique<AnalogDataCollection>();
    collection->SetSamplingConfiguration({50e6, GraphTime(1'700'000'000'000, 0.0)});
    for (int64_t done = 0; done < kAnalogSamples; done += kAnalogChunk) {
        auto codes = std::make_shared<std::vector<int16_t>>(
            static_cast<size_t>(std::min(kAnalogChunk, kAnalogSamples - done)));
        for (auto& c : *codes) {
            c = static_cast<int16_t>(code(random));
        }
        collection->PushBack(std::make_shared<const AnalogData>(std::move(codes)));
    }
    return collection;
}

// Encodes the run lengths straight into byte buffers, 10,000 runs per record, which gives 1,000
// records. Encoding by hand avoids holding a separate list of run lengths.
std::shared_ptr<DigitalDataCollection2> MakeDigital()
{
    std::mt19937 random(2);
    std::uniform_int_distribution<int64_t> length(1, 200);
    auto collection = std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    auto writer = collection->GetWriter();
    writer.SetSamplingConfiguration({100e6, GraphTime(1'700'000'000'000, 0.0)});
    for (int64_t done = 0; done < kDigitalRuns; done += kRunsPerRecord) {
        // Sized for the case that each run needs the longest encoding, so appending cannot pass
        // the end. The size variable counts the bytes really used, and only that many are handed
        // over. The deleter passed along with the buffer uses delete[] to match this allocation.
        auto* bytes = new uint8_t[kRunsPerRecord * Varnel::Digital::kMaxRleEntryBytes];
        int64_t size = 0;
        for (int64_t i = 0; i < kRunsPerRecord; ++i) {
            Varnel::Digital::AppendRle(bytes, size, length(random));
        }
        // Records alternate their start level so runs never merge across them.
        writer.PushBack(DigitalData(Varnel::Digital::MakeDigitalInternals(
            Varnel::Digital::Detail::MakeByteArrayInternals(bytes, static_cast<uint64_t>(size),
                                                            [](const uint8_t* p, uint64_t) { delete[] p; }),
            (done / kRunsPerRecord) % 2 == 0 ? Varnel::Digital::BitState::High : Varnel::Digital::BitState::Low,
            1, 1)));
    }
    return collection;
}

// Builds the collection before the loop, so only saving is timed. The passes overwrite one file
// with the same content.
void BM_AnalogSave(benchmark::State& state)
{
    const auto collection = MakeAnalog();
    const auto path = TempFile("analog.bin");
    for (auto _ : state) {
        Save(*collection, path, BinaryFileType::Analog);
    }
    // The file's size after the last pass stands for all passes, and it has to be read before the
    // folder is removed.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove_all(path.parent_path());
}

void BM_AnalogLoad(benchmark::State& state)
{
    const auto path = TempFile("analog.bin");
    // The source collection is a temporary whose owner goes away at the end of this statement, so
    // it does not take up memory beside the loaded copies.
    Save(*MakeAnalog(), path, BinaryFileType::Analog);
    for (auto _ : state) {
        // Loading starts from an empty collection in each pass. Constructing and destroying it,
        // including freeing the loaded samples, counts towards the time.
        AnalogDataCollection collection;
        Load(collection, path, BinaryFileType::Analog);
        // Reading a value from the loaded collection gives the pass a result that the compiler
        // must keep.
        benchmark::DoNotOptimize(collection.GetNextSampleNumber());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove_all(path.parent_path());
}

void BM_DigitalSave(benchmark::State& state)
{
    const auto collection = MakeDigital();
    const auto path = TempFile("digital.bin");
    for (auto _ : state) {
        Save(*collection, path, BinaryFileType::Digital);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove_all(path.parent_path());
}

// Works like the analog load: the file is written once before the loop, and each pass reads it
// into a new collection created with the default configuration.
void BM_DigitalLoad(benchmark::State& state)
{
    const auto path = TempFile("digital.bin");
    Save(*MakeDigital(), path, BinaryFileType::Digital);
    for (auto _ : state) {
        DigitalDataCollection2 collection(DigitalDataCollection2::DefaultConfiguration());
        Load(collection, path, BinaryFileType::Digital);
        benchmark::DoNotOptimize(collection.IsReady());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove_all(path.parent_path());
}

// Three fixed passes keep the run short, as the library would otherwise choose the count itself.
// Real time is used because CPU time would leave out waiting for the file system and make the byte
// rates look too high.
BENCHMARK(BM_AnalogSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AnalogLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DigitalSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DigitalLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
