// Range measurement speed over an in-memory analog collection of 100 M
// samples (a random walk plus a sine, in chunks of 65,536 samples):
//  - the built-in minimum and maximum, over the whole capture and over 1,000
//    windows that tile it;
//  - a Python range-measurement class taking the minimum and maximum with
//    NumPy over the chunks that reach it without a copy;
//  - a declaring measurement extension, run as the measurement node runs it,
//    reading the span's min, max and a find_gt that matches nothing;
//  - that find_gt alone over the whole span.
// Counters: measurements and samples per second and the growth of resident
// memory across the run (no measurement copies samples).

#include "measurements/measurer.h"
#include "measurements/range_measurement.h"
#include "varnel_python/conversions.h"
#include "varnel_python/manager.h"
#include "process_usage.h"

#include <benchmark/benchmark.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Varnel::Bench::ResidentBytes;
using namespace Varnel::Graph;

constexpr int64_t kSamples = 100'000'000;
// 100,000,000 samples make 1,526 chunks, the last one holding only the remaining 57,600 samples.
constexpr int64_t kChunk = 65'536;
const SamplingConfiguration kConfiguration{100e6, GraphTime(1'700'000'000'000, 0.0)};

// Builds the capture on the first call and returns the same collection afterwards; it is never
// destroyed. The benchmarks share it, so they must only read it. The fixed seed repeats the same
// random steps, and calling this before the timed loop keeps the construction out of the results.
AnalogDataCollection& Capture()
{
    static AnalogDataCollection* collection = [] {
        auto* made = new AnalogDataCollection();
        made->SetSamplingConfiguration(kConfiguration);
        std::mt19937 random(46);
        std::uniform_int_distribution<int> step(-3, 3);
        double walk = 0.0;
        for (int64_t begin = 0; begin < kSamples; begin += kChunk) {
            auto codes = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(std::min(kChunk, kSamples - begin)));
            for (size_t i = 0; i < codes->size(); ++i) {
                // The walk stays within 8,000 codes and the sine within 20,000, so their sum is at
                // most 28,000 in size and fits int16_t. At 1e-5 radians per sample one sine period
                // is about 628,319 samples, roughly ten chunks.
                walk = std::clamp(walk + step(random), -8000.0, 8000.0);
                const double sine = 20000.0 * std::sin(static_cast<double>(begin + static_cast<int64_t>(i)) * 1e-5);
                (*codes)[i] = static_cast<int16_t>(walk + sine);
            }
            made->PushBack(std::make_shared<const AnalogData>(std::move(codes)));
        }
        return made;
    }();
    return *collection;
}

// The interpreter's manager is created once and never destroyed. The variable is set before the
// manager is constructed, and the 0 keeps a value that the environment already has.
Varnel::Python::PythonManager& Python()
{
    static auto* manager = [] {
        setenv("VARNEL_PYTHONHOME", VARNEL_BENCH_PYTHONHOME, 0);
        return new Varnel::Python::PythonManager();
    }();
    return *manager;
}

// Converts a sample index to its time: at 100e6 samples per second, sample 100,000 lies 1 ms after
// sample zero, and kSamples lies one second after it.
GraphTime AtSample(int64_t sample)
{
    return kConfiguration.mSampleZeroTime.AddMilliseconds(static_cast<double>(sample) / kConfiguration.mSampleRate * 1000.0);
}

// Arg: the number of windows the capture is cut into.
void BM_BuiltInRangeMeasurement(benchmark::State& state)
{
    auto& capture = Capture();
    auto& python = Python();
    const int64_t windows = state.range(0);
    // Integer division: 1,000 windows are 100,000 samples wide each. The number of windows must
    // divide kSamples, or the tail of the capture stays unmeasured while the samples/s counter
    // still includes it.
    const int64_t width = kSamples / windows;
    std::vector<RangeMeasurementRequestData> requests;
    for (int64_t w = 0; w < windows; ++w) {
        RangeMeasurementRequestData request(static_cast<uint64_t>(w), {AtSample(w * width), AtSample((w + 1) * width)});
        request.mVoltageScale = {0.001, 0.0};
        requests.push_back(request);
    }
    // Taken after the capture, the interpreter and the requests exist, so their memory does not
    // count as growth.
    const double residentBefore = ResidentBytes();
    int64_t failures = 0;
    for (auto _ : state) {
        for (const auto& request : requests) {
            const auto answer = MeasureRange(request, capture, python);
            // Failures are only counted here and reported after the loop, so that every window of
            // a sweep is still measured.
            failures += answer->mError.has_value() ? 1 : 0;
            benchmark::DoNotOptimize(answer);
        }
    }
    if (failures != 0) {
        state.SkipWithError("a measurement failed");
    }
    // One iteration measures every window once, so with 1,000 windows it adds 1,000 measurements
    // but still a single pass of kSamples samples.
    const double measurements = static_cast<double>(state.iterations() * windows);
    state.counters["measurements/s"] = benchmark::Counter(measurements, benchmark::Counter::kIsRate);
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kSamples),
                           benchmark::Counter::kIsRate);
    state.counters["rss_growth_MB"] = (ResidentBytes() - residentBefore) / 1e6;
}
BENCHMARK(BM_BuiltInRangeMeasurement)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The extensions, in package "benchext" of a temporary folder removed at exit.
constexpr const char* kExtensionModule = R"(
from varnel.measurements.analog_measurer import AnalogMeasurer
from varnel.measurements.measure import Measure

class NumpyExtremes:
    """Range-measurement class: the smallest and largest code."""

    def __init__(self, metrics):
        self.low = 32767
        self.high = -32768

    def _process_data(self, data):
        samples = data.samples
        if len(samples):
            self.low = min(self.low, int(samples.min()))
            self.high = max(self.high, int(samples.max()))

    def measure(self):
        return {"min": self.low, "max": self.high}

class SpanExtremes(AnalogMeasurer):
    """Declaring extension: min, max and a search above the maximum."""
    low = Measure(float, "Min", "", "V")
    high = Measure(float, "Max", "", "V")
    above = Measure(int, "Above", "", "")

    def measure_range(self, data):
        self.low.value = data.min
        self.high.value = data.max
        found = data.find_gt(data.max + 1.0)
        self.above.value = -1 if found is None else found
)";

// Owns a uniquely named temporary folder with the Python package in it. The folder exists from
// construction to destruction, so it has to outlive every load of the extensions.
class ExtensionFolder {
public:
    ExtensionFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnel-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so pattern holds the real path
        // only after the call succeeded.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        mPath = pattern;
        std::filesystem::create_directories(mPath / "benchext");
        // The empty __init__.py makes the folder a regular Python package. Both streams are
        // temporaries, closed at the end of their statements, so the files are complete when the
        // constructor returns.
        std::ofstream(mPath / "benchext" / "__init__.py") << "";
        std::ofstream(mPath / "benchext" / "meters.py") << kExtensionModule;
    }
    ~ExtensionFolder()
    {
        // With the error_code overload a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    const std::filesystem::path& Path() const { return mPath; }

private:
    std::filesystem::path mPath;
};

// The folder is written on the first call and shared by both extension benchmarks until the static
// is destroyed at exit.
const std::filesystem::path& ExtensionRoot()
{
    static const ExtensionFolder folder;
    return folder.Path();
}

RangeMeasurementRequestData WholeCapture()
{
    RangeMeasurementRequestData request(1, {AtSample(0), AtSample(kSamples)});
    request.mVoltageScale = {0.001, 0.0};
    return request;
}

// A reader of the whole capture as the measurement node hands it on.
std::shared_ptr<AnalogDataCollection::Reader> SpanReader()
{
    auto reader = std::make_shared<AnalogDataCollection::Reader>(Capture().GetReader());
    // The same factor as in the requests' voltage scale, so the extension's limits and the search
    // threshold are in scaled units, not codes.
    reader->SetTransform({0.001, 0.0});
    reader->SetAcquisitionInfo(AcquisitionInfo(-32768, 32767));
    return reader;
}

// For benchmarks whose iteration is one pass over the whole capture. Call it after the timed loop,
// with the resident memory read just before that loop.
void SetRates(benchmark::State& state, double residentBefore)
{
    state.counters["measurements/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kSamples),
                           benchmark::Counter::kIsRate);
    state.counters["rss_growth_MB"] = (ResidentBytes() - residentBefore) / 1e6;
}

void BM_NumpyRangeClass(benchmark::State& state)
{
    auto& capture = Capture();
    auto& python = Python();
    RangeMeasurementRequestData request = WholeCapture();
    const RangeMeasurementExtension extension{ExtensionRoot().string(), "benchext.meters.NumpyExtremes", {}};
    request.mExtensions = {extension};
    const double residentBefore = ResidentBytes();
    std::shared_ptr<RangeMeasurementData> answer;
    for (auto _ : state) {
        // The answer is kept outside the loop so that the last one can be checked once timing is
        // over.
        answer = MeasureRange(request, capture, python);
    }
    SetRates(state, residentBefore);
    // The class must see every sample: its extremes are the built-in ones.
    if (answer->mError || answer->mMeasuredValues.count(RangeMeasurementExtensionKey(extension)) == 0) {
        state.SkipWithError("the measurement failed");
        return;
    }
    const auto& builtIn = answer->mMeasuredValues.at("default");
    const auto& numpy = answer->mMeasuredValues.at(RangeMeasurementExtensionKey(extension));
    // The class returns raw codes, so they are scaled here by the request's 0.001; its offset is
    // zero. The comparison is exact: a built-in result that differed only in the last bit would be
    // reported as a failure.
    if (numpy.at("min") * 0.001 != builtIn.at("voltageMin") || numpy.at("max") * 0.001 != builtIn.at("voltageMax")) {
        state.SkipWithError("the class saw other extremes");
    }
}
BENCHMARK(BM_NumpyRangeClass)->Unit(benchmark::kMillisecond);

void BM_DeclaringExtension(benchmark::State& state)
{
    // Builds the capture now; otherwise the first SpanReader call would build it inside the timed
    // loop and count it as memory growth.
    Capture();
    Varnel::Measurer measurer(Python(), Varnel::MeasurerPath{ExtensionRoot(), "benchext.meters.SpanExtremes", {1, 1, 0}});
    if (measurer.GetInfo().mError) {
        state.SkipWithError("the extension did not load");
        return;
    }
    const double residentBefore = ResidentBytes();
    bool failed = false;
    for (auto _ : state) {
        // Each iteration makes a fresh reader, so its construction is part of the measured time.
        Varnel::MeasurementResult result =
            measurer.RunMeasurements(SpanReader(), {0, kSamples}, {"low", "high", "above"});
        // Results are taken in the order of the requested names, so index 2 is "above", which is
        // declared as an int and must therefore arrive as BigInt64.
        failed = failed || result.mError.has_value() || result.mMeasureResults.size() != 3 ||
                 !std::holds_alternative<Varnel::Graph::BigInt64>(result.mMeasureResults[2].mValue);
        benchmark::DoNotOptimize(result);
    }
    SetRates(state, residentBefore);
    if (failed) {
        state.SkipWithError("a run failed");
    }
}
BENCHMARK(BM_DeclaringExtension)->Unit(benchmark::kMillisecond);

void BM_FindGtWholeSpan(benchmark::State& state)
{
    namespace py = pybind11;
    Capture();
    auto space = Python().CreateModuleSpace({});
    // Optional, so that the Python reference can live across several entries of the module space
    // and be dropped explicitly inside the last one.
    std::optional<py::object> findGt;
    double threshold = 0.0;
    std::optional<Varnel::Python::ExceptionInfo> error;
    space.Enter(&error, [&](Varnel::Python::ModuleSpace::Active&) {
        py::object span = Varnel::Python::ToPython(SpanReader(), {0, kSamples});
        // No sample exceeds the maximum plus one, so the search cannot stop early and has to cover
        // the whole span.
        threshold = span.attr("max").cast<double>() + 1.0;
        // The bound method keeps a reference to its span, which therefore outlives this lambda.
        // Span and threshold are prepared once, outside the timed loop.
        findGt = span.attr("find_gt");
    });
    const double residentBefore = ResidentBytes();
    bool matched = false;
    for (auto _ : state) {
        space.Enter(&error, [&](Varnel::Python::ModuleSpace::Active&) {
            // Entering the space is timed along with the search. Once a match was seen, the short
            // circuit skips further calls; the run is reported as failed anyway.
            matched = matched || !(*findGt)(threshold).is_none();
        });
        if (error) {
            break;
        }
    }
    SetRates(state, residentBefore);
    if (error || matched) {
        state.SkipWithError(error ? "find_gt raised" : "find_gt found a sample above the maximum");
    }
    // Releasing a Python object changes its reference count, which must happen while the
    // interpreter is entered, not when the optional is destroyed at the end of the function.
    space.Enter(&error, [&](Varnel::Python::ModuleSpace::Active&) {
        findGt.reset();
    });
}
BENCHMARK(BM_FindGtWholeSpan)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
