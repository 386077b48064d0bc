/*
 * Checks the Python span objects that the Cython_MakeAnalogSpan functions build over analog and
 * waveform readers. The fixture fills two collections once, MakeSpans wraps them into named spans
 * beside the codes and chunk layout behind them, and RunCases hands that dict to a Python script
 * whose returned strings become test failures. The other tests drive spans from C++ while holding
 * the GIL, and cover cached statistics, shared ownership of the reader and refused module
 * execution. Readers do not keep their collection alive, so whoever makes a collection must hold
 * it for as long as its spans are read.
 */
#include "varnel_python/analog_span.h"

#include "varnel_python_testing/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace py = pybind11;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

using Graph::AcquisitionInfo;
using Graph::AnalogData;
using Graph::AnalogDataCollection;
using Graph::GraphTime;
using Graph::SampleInterval;
using Graph::WaveformDataCollection;

// Both bounds are inclusive and match the AcquisitionInfo(-300, 300) given to the large spans. A
// seed repeats its codes only within one standard library, since the distribution's mapping is not
// standardised, so compare against the returned vector and not against literals.
std::vector<int16_t> RandomCodes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> code(-300, 300);
    std::vector<int16_t> codes(count);
    for (auto& value : codes) {
        value = static_cast<int16_t>(code(random));
    }
    return codes;
}

// An analog collection at 1 kS/s holding `codes` in chunks of `lengths`.
std::shared_ptr<AnalogDataCollection> MakeAnalog(const std::vector<int16_t>& codes,
                                                 const std::vector<size_t>& lengths)
{
    auto collection = std::make_shared<AnalogDataCollection>();
    collection->SetSamplingConfiguration({1000.0, GraphTime(1'700'000'000'000, 0.0)});
    size_t offset = 0;
    for (size_t length : lengths) {
        // The lengths may add up to at most codes.size(), or the copy runs past the end; a smaller
        // sum leaves the tail out. Lengths 700, 1, 1299, 1000 start chunks at 0, 700, 701 and
        // 2000.
        auto chunk = std::make_shared<std::vector<int16_t>>(codes.begin() + offset,
                                                            codes.begin() + offset + length);
        EXPECT_TRUE(collection->PushBack(std::make_shared<AnalogData>(std::move(chunk))));
        offset += length;
    }
    return collection;
}

// Takes the collection by reference, so the caller keeps ownership. The transform is set on the
// new reader alone, which lets two readers of one collection carry different scales.
std::shared_ptr<AnalogDataCollection::Reader> ReaderOf(AnalogDataCollection& collection,
                                                       LinearTransform transform)
{
    auto reader = std::make_shared<AnalogDataCollection::Reader>(collection.GetReader());
    reader->SetTransform(transform);
    return reader;
}

// Takes over the new reference that an entry function returns. Null means that a Python error is
// pending; the exception picks it up, so the GIL must be held here.
py::object Steal(_object* made)
{
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

// The entry function takes scale and translation as separate floats beside the reader, and this
// helper keeps the two in agreement. Cases that want them to differ call the entry function
// directly.
py::object AnalogSpan(const std::shared_ptr<AnalogDataCollection::Reader>& reader,
                      SampleInterval interval, AcquisitionInfo info)
{
    const LinearTransform transform = reader->GetTransform();
    return Steal(Cython_MakeAnalogSpanFromAnalogReader(reader, interval, info,
                                                       static_cast<float>(transform.mScale),
                                                       static_cast<float>(transform.mTranslation)));
}

// One row of the waveform layout. The same rows fill the collection and are sent to Python as
// "w_chunks", so data and expectations cannot drift apart.
struct WaveformChunk {
    SampleInterval mInterval;
    LinearTransform mTransform;
};

// Runs run(spans) of test/python/<file> in a module space, with the spans
// that `makeSpans` returns, and reports each line that it returns.
void RunCases(const char* file, const std::function<py::dict()>& makeSpans)
{
    ModuleSpace space = StartedManager().CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    std::vector<std::string> failures;
    // The spans are made inside the space, next to the script that uses them. The cast copies the
    // messages into C++ strings, which stay valid after the space has been left.
    space.Enter(&error, [&](ModuleSpace::Active& active) {
        py::dict spans = makeSpans();
        py::module_ cases = active.LoadModule(std::filesystem::path(VARNEL_TEST_PYTHON_DIR) / file);
        failures = cases.attr("run")(spans).cast<std::vector<std::string>>();
    });
    // A Python exception leaves `failures` empty, which would look like success, so the error has
    // to be tested first.
    ASSERT_FALSE(error) << error->value;
    for (const auto& failure : failures) {
        ADD_FAILURE() << failure;
    }
}

// Spans over known collections, handed to the Python tables:
// - analog codes 0..2999 in chunks [0,700) [700,701) [701,2000) [2000,3000)
//   at 1 kS/s, read with scale 0.5 and translation -1 (and a second reader
//   with -0.25 and 0.5);
// - waveform 5 of three chunks [0,100) [100,250) [250,400) with transforms of
//   their own, beside waveform 6, at 1 MS/s.
class AnalogSpanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Several tests take the GIL without entering a module space, which needs an interpreter
        // that is already running.
        StartedManager();
        sCodes = RandomCodes(3000, 7);
        sAnalogOwner = new std::shared_ptr<AnalogDataCollection>(
            MakeAnalog(sCodes, {700, 1, 1299, 1000}));
        sAnalog = sAnalogOwner->get();
        sWaveCodes = RandomCodes(400, 11);
        sWaveforms = new WaveformDataCollection();
        {
            auto writer = sWaveforms->GetWriter();
            const GraphTime zero(1'700'000'000'000, 0.0);
            // Samples start at 0, so the interval bounds double as indexes into sWaveCodes: the
            // second chunk takes codes 100 to 249 and is stored as {100, 250}.
            for (size_t i = 0; i < std::size(kWaveChunks); ++i) {
                const auto& layout = kWaveChunks[i];
                std::vector<int16_t> codes(sWaveCodes.begin() + layout.mInterval.mBegin,
                                           sWaveCodes.begin() + layout.mInterval.mEnd);
                auto chunk = MakeChunk(5, i, std::size(kWaveChunks), layout.mInterval.mBegin,
                                       codes, zero);
                chunk.mTransform = layout.mTransform;
                writer.PushBack(chunk);
            }
            // A neighbour with other codes shows up any read that runs past waveform 5. Its zero
            // time is 1 ms later, while 400 samples at 1 MS/s last 0.4 ms, so the two do not
            // overlap in time.
            writer.PushBack(MakeChunk(6, 0, 1, 0, RandomCodes(50, 13), GraphTime(1'700'000'000'001, 0.0)));
        }
    }

    static Graph::RawWaveformData MakeChunk(uint64_t id, uint64_t index, uint64_t total,
                                            int64_t first, const std::vector<int16_t>& codes,
                                            GraphTime zero)
    {
        // Two bytes a sample in the machine's own byte order, as memcpy leaves them.
        auto bytes = std::make_shared<std::vector<uint8_t>>(codes.size() * 2);
        std::memcpy(bytes->data(), codes.data(), bytes->size());
        Graph::RawWaveformData data;
        // The span is only a pointer and a size; passing `bytes` along as owner keeps the vector
        // alive after this function returns.
        data.mSampleBuffers.PushBack(
            SharedSpan{gsl::span<uint8_t>(bytes->data(), bytes->size()), bytes});
        data.mWaveformId = id;
        data.mWaveformChunkIndex = index;
        data.mTotalChunksInWaveform = total;
        data.mSampleInterval = {first, first + static_cast<int64_t>(codes.size())};
        data.mSamplingConfiguration = {1e6, zero};
        data.mTriggerId = 1;
        return data;
    }

    // Scale and translation belong to the span and are chosen freely by the caller; they need not
    // equal any transform stored in the chunks. The iterator comes from the same reader that is
    // handed over with it.
    static py::object WaveformSpan(SampleInterval interval, float scale, float translation)
    {
        auto reader = std::make_shared<WaveformDataCollection::Reader>(sWaveforms->GetReader());
        auto waveform =
            std::make_shared<WaveformDataCollection::WaveformIterator>(reader->FindWaveformById(5));
        return Steal(Cython_MakeAnalogSpanFromWaveformReader(reader, waveform, interval,
                                                             {-300, 300}, scale, translation));
    }

    static py::dict MakeSpans();
    static py::object Codes(const std::vector<int16_t>& codes) { return py::cast(codes); }

    // The intervals must join without gaps and end at 400, the size of sWaveCodes. The negative
    // scale in the last row reverses order there, so the largest code gives the smallest value.
    static constexpr WaveformChunk kWaveChunks[] = {{{0, 100}, {0.5, 0.0}},
                                                    {{100, 250}, {0.25, 1.0}},
                                                    {{250, 400}, {-0.5, 2.0}}};
    // Kept for the whole process: waveform readers refer to their collection.
    static inline std::vector<int16_t> sCodes;
    static inline std::vector<int16_t> sWaveCodes;
    static inline std::shared_ptr<AnalogDataCollection>* sAnalogOwner = nullptr;
    static inline AnalogDataCollection* sAnalog = nullptr;
    static inline WaveformDataCollection* sWaveforms = nullptr;
};

TEST_F(AnalogSpanTest, PythonTables)
{
    // Passed as a lambda so that RunCases can call MakeSpans once the module space is active.
    RunCases("analog_span_cases.py", [] { return MakeSpans(); });
}

// The keys form the contract with analog_span_cases.py: renaming one here means renaming it in the
// script.
py::dict AnalogSpanTest::MakeSpans()
{
    auto positive = ReaderOf(*sAnalog, {0.5, -1.0});
    auto negative = ReaderOf(*sAnalog, {-0.25, 0.5});
    const AcquisitionInfo info(-300, 300);

    py::dict spans;
    spans["a"] = AnalogSpan(positive, {0, 3000}, info);
    spans["a_neg"] = AnalogSpan(negative, {0, 3000}, info);
    spans["a10"] = AnalogSpan(positive, {1000, 1010}, info);
    spans["a_codes"] = Codes(sCodes);
    spans["a_chunks"] = std::vector<std::pair<int64_t, int64_t>>{{0, 700}, {700, 701}, {701, 2000},
                                                                 {2000, 3000}};
    spans["a_full_info"] = AnalogSpan(positive, {0, 10}, AcquisitionInfo(-32768, 32767));
    // A scale of 0 with translation 1 turns each code into 1, although the reader itself still
    // carries 0.5 and -1.
    spans["a_zero"] = Steal(Cython_MakeAnalogSpanFromAnalogReader(positive, {0, 3000}, info, 0.0F, 1.0F));
    // 0.1F is not exactly a tenth: widened to double it is about 0.1000000015, so results differ
    // from those computed with a double 0.1.
    spans["a_tenth"] = Steal(Cython_MakeAnalogSpanFromAnalogReader(positive, {0, 10}, info, 0.1F, 0.0F));

    // Small collections with codes the tables name.
    static const std::vector<int16_t> kSmall = {2, 3, -2, -1, 0, 1, 1, 0, -2, 3};
    // Static because the returned spans read this collection after MakeSpans has ended. The chunks
    // are [0, 4) and [4, 10), so the window {2, 9} used below crosses their border.
    static std::shared_ptr<AnalogDataCollection> small = MakeAnalog(kSmall, {4, 6});
    auto halves = ReaderOf(*small, {0.5, 0.0});
    spans["s"] = AnalogSpan(halves, {0, 10}, AcquisitionInfo(-2, 3));
    spans["s_codes"] = Codes(kSmall);
    // Samples 2 to 8 are -2, -1, 0, 1, 1, 0, -2, so the range -2 to 1 is exact; scaled, its ends
    // are -0.75 and 0.75.
    spans["h"] = AnalogSpan(ReaderOf(*small, {0.5, 0.25}), {2, 9}, AcquisitionInfo(-2, 1));
    // The next three ranges disagree with those same codes: the first starts above the real
    // minimum of -2, the second stops below the real maximum of 1, and the third has its maximum
    // under its minimum and so contains no code.
    spans["h_low"] = AnalogSpan(halves, {2, 9}, AcquisitionInfo(0, 1));
    spans["h_high"] = AnalogSpan(halves, {2, 9}, AcquisitionInfo(-2, 0));
    spans["h_tight"] = AnalogSpan(halves, {2, 9}, AcquisitionInfo(-2, -3));

    spans["w"] = WaveformSpan({0, 400}, 0.5F, 0.0F);
    spans["w_neg"] = WaveformSpan({0, 400}, -0.5F, 2.0F);
    spans["w_codes"] = Codes(sWaveCodes);
    py::list chunks;
    for (const auto& chunk : kWaveChunks) {
        chunks.append(py::make_tuple(chunk.mInterval.mBegin, chunk.mInterval.mEnd,
                                     chunk.mTransform.mScale, chunk.mTransform.mTranslation));
    }
    spans["w_chunks"] = chunks;
    {
        auto reader = std::make_shared<WaveformDataCollection::Reader>(sWaveforms->GetReader());
        // The end iterator names no waveform, so the interval is empty, and the range {-1, 0} is
        // simply passed in, not derived from samples.
        auto none = std::make_shared<WaveformDataCollection::WaveformIterator>(reader->WaveformEnd());
        spans["w_empty"] = Steal(Cython_MakeAnalogSpanFromWaveformReader(reader, none, {0, 0},
                                                                         {-1, 0}, 1.0F, 0.0F));
    }
    return spans;
}

// min and max ask the reader once: after the collection is gone the cached
// range still answers, while a new span's question reaches the reader and
// comes back as a Python error. Raw chunk arrays handed out before keep their
// codes.
TEST_F(AnalogSpanTest, CachedStatisticsAndChunksOutliveTheCollection)
{
    py::gil_scoped_acquire gil;
    const std::vector<int16_t> codes = {5, -7, 9, 1, 2, 3};
    auto collection = MakeAnalog(codes, {2, 4});
    auto reader = ReaderOf(*collection, {1.0, 0.0});
    py::object span = AnalogSpan(reader, {0, 6}, AcquisitionInfo(-10, 10));
    // Only min is asked while the collection exists. The max read after the reset therefore has to
    // come from what this one question stored.
    EXPECT_EQ(span.attr("min").cast<double>(), -7.0);
    py::list arrays;
    for (py::handle chunk : span.attr("raw_chunks")()) {
        arrays.append(chunk.attr("samples"));
    }
    // Slicing yields a new span over -7, 9, 1, 2 with nothing cached. It is made before the reset
    // and first questioned after it.
    py::object fresh = span[py::slice(1, 5, 1)];
    // This was the only share, so the collection is destroyed here although the reader and both
    // spans still exist.
    collection.reset();

    EXPECT_EQ(span.attr("max").cast<double>(), 9.0);
    EXPECT_EQ(span.attr("min").cast<double>(), -7.0);
    try {
        // The accessor reads the attribute only when converted.
        const py::object value = fresh.attr("max");
        ADD_FAILURE() << "no error: " << py::str(value).cast<std::string>();
    } catch (py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_RuntimeError));
        EXPECT_STREQ(error.value().attr("args")[py::int_(0)].cast<std::string>().c_str(),
                     "Attempted to use Reader when its data collection has been destroyed.");
    }
    std::vector<int16_t> read;
    for (py::handle array : arrays) {
        for (py::handle code : array) {
            read.push_back(code.cast<int16_t>());
        }
    }
    // Chunks of 2 and 4 samples, read in order, must give back all six codes.
    EXPECT_EQ(read, codes);
}

TEST_F(AnalogSpanTest, EntryFunctionsKeepTheReaders)
{
    py::gil_scoped_acquire gil;
    auto collection = MakeAnalog({1, 2, 3}, {3});
    auto reader = ReaderOf(*collection, {1.0, 0.0});
    // Watches the reader without adding a share, so expiry shows exactly when the last real holder
    // is gone.
    std::weak_ptr<AnalogDataCollection::Reader> watched = reader;
    py::object span = AnalogSpan(reader, {0, 3}, AcquisitionInfo(0, 3));
    reader.reset();
    ASSERT_FALSE(watched.expired()) << "the span holds a share";
    py::object iterator = span.attr("__iter__")();
    py::object sub = span[py::slice(1, 3, 1)];
    // Dropping the span leaves the iterator and the slice as holders; the first of them must still
    // be able to read sample 0, whose code 1 at scale 1 is 1.0.
    span = py::object();
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(py::float_(iterator.attr("__next__")()).cast<double>(), 1.0);
    iterator = py::object();
    sub = py::object();
    EXPECT_TRUE(watched.expired()) << "the last holder gave its share up";
}

TEST_F(AnalogSpanTest, ModulesRefuseASecondExecution)
{
    py::gil_scoped_acquire gil;
    struct Case {
        _object* (*init)();
        const char* text;
    } cases[] = {{&PyInit_analog_span_adc, "Module 'analog_span_adc' has already been imported. "
                                           "Re-initialisation is not supported."},
                 {&PyInit_analog_span_wdc, "Module 'analog_span_wdc' has already been imported. "
                                           "Re-initialisation is not supported."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // With multi-phase initialisation the init function returns the module definition, not a
        // module, hence the cast. PyModule_ExecDef then runs its execution step on the unrelated
        // module made below.
        auto* definition = reinterpret_cast<PyModuleDef*>(c.init());
        py::object other = py::module_::import("types").attr("ModuleType")("other");
        // The next line takes the pending Python error and clears it for the following round.
        // Without a failure there would be none to take, so this must be an ASSERT.
        ASSERT_EQ(PyModule_ExecDef(other.ptr(), definition), -1);
        py::error_already_set error;
        EXPECT_TRUE(error.matches(PyExc_RuntimeError));
        EXPECT_EQ(py::str(error.value()).cast<std::string>(), c.text);
    }
}

} // namespace
} // namespace Varnel::Python
