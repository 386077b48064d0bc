/*
 * Checks the ToPython conversions that turn waveforms, analog readers and single chunks into
 * Python objects, and FromPython for times. Each test builds C++ data, converts it inside a module
 * space through InSpace and reads attributes back to compare them with the input. Waveform tests
 * share one collection filled at suite setup, while analog tests own theirs. Interval checks run
 * ahead of any Python work, so the death tests need no module space.
 */
#include "varnel_python/conversions.h"

#include "varnel_python_testing/python_test_support.h"

#include "varnel_base/assertions.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

using Graph::AcquisitionInfo;
using Graph::AnalogDataCollection;
using Graph::GraphTime;
using Graph::SampleInterval;
using Graph::WaveformDataCollection;

// The quarter millisecond shows whether a conversion drops the fraction, and 0.25 is exact in
// binary, so times can be compared for equality. At 1 kS/s one sample lasts 1 ms.
const Graph::SamplingConfiguration kConfig{1000.0, GraphTime(1'700'000'000'000, 0.25)};

// An analog collection at 1 kS/s holding `codes` in chunks of `lengths`.
std::shared_ptr<AnalogDataCollection> MakeAnalog(const std::vector<int16_t>& codes,
                                                 const std::vector<size_t>& lengths)
{
    auto collection = std::make_shared<AnalogDataCollection>();
    collection->SetSamplingConfiguration(kConfig);
    size_t offset = 0;
    for (size_t length : lengths) {
        // Each chunk owns a copy of its part of `codes`; the lengths together must not exceed the
        // size of `codes`.
        auto chunk = std::make_shared<std::vector<int16_t>>(codes.begin() + offset,
                                                            codes.begin() + offset + length);
        EXPECT_TRUE(collection->PushBack(std::make_shared<Graph::AnalogData>(std::move(chunk))));
        offset += length;
    }
    return collection;
}

// Codes count up from 0 in each chunk, so a count above 32768 would no longer fit int16_t.
Graph::RawWaveformData MakeWaveformChunk(uint64_t index, int64_t first, size_t count,
                                         LinearTransform transform)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(count * 2);
    for (size_t i = 0; i < count; ++i) {
        const auto code = static_cast<int16_t>(i);
        std::memcpy(bytes->data() + 2 * i, &code, 2);
    }
    Graph::RawWaveformData data;
    data.mSampleBuffers.PushBack(
        SharedSpan{gsl::span<uint8_t>(bytes->data(), bytes->size()), bytes});
    data.mWaveformId = 5;
    data.mWaveformChunkIndex = index;
    // Fixed at two, so a caller has to push indexes 0 and 1 to complete the waveform.
    data.mTotalChunksInWaveform = 2;
    data.mSampleInterval = {first, first + static_cast<int64_t>(count)};
    data.mSamplingConfiguration = kConfig;
    data.mTransform = transform;
    // Deliberately not the range of the codes, which reach 119 in the 120-sample chunk. A span
    // that reports -100 to 100 must have taken this stored value.
    data.mProducerValue = {-100, 100};
    data.mTriggerId = 1;
    return data;
}

// Waveform 5: samples [100, 300) in two chunks, the first scaled by 0.5 + 1.0.
class ConversionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sWaveforms = new WaveformDataCollection();
        auto writer = sWaveforms->GetWriter();
        // The second chunk has to begin where the first ends, at 100 + 120 = 220; its 80 samples
        // then end at 300.
        writer.PushBack(MakeWaveformChunk(0, 100, 120, {0.5, 1.0}));
        writer.PushBack(MakeWaveformChunk(1, 220, 80, {0.25, 0.0}));
    }

    // An unknown id is not rejected here: the iterator that the search returns is wrapped as it
    // is, which is how the tests obtain a waveform that does not exist.
    static WaveformWrapper Waveform(uint64_t id)
    {
        auto reader = std::make_shared<WaveformDataCollection::Reader>(sWaveforms->GetReader());
        auto waveform = std::make_shared<WaveformDataCollection::WaveformIterator>(
            reader->FindWaveformById(id));
        return {reader, waveform};
    }

    // The body must create and drop its Python objects itself, since the space is left before the
    // error is examined. A failed ASSERT here returns from this helper only, not from the calling
    // test.
    template <typename Body> static void InSpace(Body&& body)
    {
        ModuleSpace space = StartedManager().CreateModuleSpace({});
        std::optional<ExceptionInfo> error;
        space.Enter(&error, [&](ModuleSpace::Active&) { body(); });
        ASSERT_FALSE(error) << error->value;
    }

    // Kept for the whole process: waveform readers refer to their collection.
    static inline WaveformDataCollection* sWaveforms = nullptr;
};

// Returns minimum first, then maximum, as Python sees them.
std::pair<int, int> CodesOf(const py::object& span)
{
    py::object info = span.attr("acquisition_info");
    return {info.attr("min_adc_code").cast<int>(), info.attr("max_adc_code").cast<int>()};
}

TEST_F(ConversionsTest, WaveformSpansTakeTheFirstChunksScale)
{
    WaveformWrapper waveform = Waveform(5);
    EXPECT_EQ(GetSampleInterval(waveform), (SampleInterval{100, 300}));
    WaveformWrapper none = Waveform(99);
    // A missing waveform yields an empty interval instead of an error.
    EXPECT_EQ(GetSampleInterval(none), (SampleInterval{0, 0}));
    InSpace([&] {
        py::object span = ToPython(waveform, SampleInterval{100, 300});
        EXPECT_EQ(py::len(span), 200u);
        // Code 4 becomes 4 * 0.5 + 1.0 = 3.0 with the first chunk's transform; the second chunk's
        // would give 1.0.
        EXPECT_DOUBLE_EQ(span.attr("_adc_to_voltage")(4).cast<double>(), 3.0);
        EXPECT_EQ(CodesOf(span), std::make_pair(-100, 100));

        py::object empty = ToPython(none, SampleInterval{0, 0});
        EXPECT_EQ(py::len(empty), 0u);
        // Without a chunk to take a scale from, the conversion is the identity, and the code range
        // becomes -1 to 0.
        EXPECT_DOUBLE_EQ(empty.attr("_adc_to_voltage")(4).cast<double>(), 4.0);
        EXPECT_EQ(CodesOf(empty), std::make_pair(-1, 0));
    });
}

TEST_F(ConversionsTest, AnalogReaderSpansUseTheReadersTransform)
{
    auto collection = MakeAnalog(std::vector<int16_t>(50, 3), {20, 30});
    auto reader = std::make_shared<AnalogDataCollection::Reader>(collection->GetReader());
    // Code 3 must come out as 3 * 2.0 - 1.0 = 5.0.
    reader->SetTransform({2.0, -1.0});
    reader->SetAcquisitionInfo(AcquisitionInfo(3, 3));
    InSpace([&] {
        py::object span = ToPython(reader, SampleInterval{0, 50});
        EXPECT_EQ(py::len(span), 50u);
        EXPECT_DOUBLE_EQ(span.attr("_adc_to_voltage")(3).cast<double>(), 5.0);
        EXPECT_EQ(CodesOf(span), std::make_pair(3, 3));
    });
}

// Every check fires before a Python object is made.
TEST_F(ConversionsTest, IntervalsBeyondTheDataAreAssertions)
{
    auto collection = MakeAnalog(std::vector<int16_t>(50, 3), {50});
    auto reader = std::make_shared<AnalogDataCollection::Reader>(collection->GetReader());
    reader->SetAcquisitionInfo(AcquisitionInfo(3, 3));
    // A death test matches its pattern against the standard error of the dying process, so the
    // assertion text has to be printed there.
    auto printAssertion = [](const AssertionInfo& info) { std::cerr << info.text; };
    // The waveform covers [100, 300): one interval starts a sample early, the other ends a sample
    // late. Both expect the same text because the pattern quotes only the start of the condition.
    for (SampleInterval beyond : {SampleInterval{99, 300}, SampleInterval{100, 301}}) {
        // The callback is set inside the statement, so it is installed in the child process and
        // not in the test's own.
        EXPECT_DEATH(
            {
                SetAssertionCallback(printAssertion);
                (void)ToPython(Waveform(5), beyond);
            },
            "Assert: sample_interval.mBegin >= waveform_interval.mBegin");
    }
    // The same two off-by-one cases for a reader that covers [0, 50).
    for (SampleInterval beyond : {SampleInterval{-1, 50}, SampleInterval{0, 51}}) {
        EXPECT_DEATH(
            {
                SetAssertionCallback(printAssertion);
                (void)ToPython(reader, beyond);
            },
            "Assert: sample_interval.mBegin >= reader_interval.mBegin");
    }
}

TEST_F(ConversionsTest, ChunksBecomeReadOnlyViewsThatKeepTheChunk)
{
    std::vector<int16_t> codes(30);
    for (size_t i = 0; i < codes.size(); ++i) {
        // Codes run from -50 to 153 without repeats, so a shifted or swapped chunk cannot compare
        // equal.
        codes[i] = static_cast<int16_t>(i * 7 - 50);
    }
    auto collection = MakeAnalog(codes, {10, 20});
    // Held in an optional so that the test can destroy the reader midway.
    std::optional<AnalogDataCollection::Reader> reader(collection->GetReader());
    const AnalogDataCollection::Chunk first = reader->ChunkAt(0);
    const AnalogDataCollection::Chunk second = reader->ChunkAt(1);
    InSpace([&] {
        py::object data = ToPython(first, kConfig, VoltageScale{0.5, -2.0});
        py::object later = ToPython(second, kConfig, VoltageScale{0.5, -2.0});
        std::weak_ptr<const Graph::AnalogData> watch = second.mData;

        // The chunk at sample 0 begins exactly at the sample-zero time.
        GraphTime begin;
        FromPython(data.attr("begin_time"), begin);
        EXPECT_EQ(begin.mUnixTimeMilliseconds, kConfig.mSampleZeroTime.mUnixTimeMilliseconds);
        EXPECT_EQ(begin.mFractionalMilliseconds, kConfig.mSampleZeroTime.mFractionalMilliseconds);
        GraphTime laterBegin;
        FromPython(later.attr("begin_time"), laterBegin);
        // The second chunk starts at sample 10, which is 10 ms after zero at 1 kS/s. Its end is
        // exclusive: sample 30, so 30 ms.
        EXPECT_EQ(laterBegin, kConfig.mSampleZeroTime.AddMilliseconds(10.0));
        GraphTime laterEnd;
        FromPython(later.attr("end_time"), laterEnd);
        EXPECT_EQ(laterEnd, kConfig.mSampleZeroTime.AddMilliseconds(30.0));
        EXPECT_DOUBLE_EQ(later.attr("transform").attr("scale").cast<double>(), 0.5);
        EXPECT_DOUBLE_EQ(later.attr("transform").attr("offset").cast<double>(), -2.0);

        py::object array = later.attr("samples");
        EXPECT_EQ(py::str(array.attr("dtype")).cast<std::string>(), "int16");
        EXPECT_FALSE(array.attr("flags").attr("writeable").cast<bool>());
        // Equal addresses prove that the array views the chunk's own memory and that no copy was
        // made.
        EXPECT_EQ(array.attr("ctypes").attr("data").cast<uintptr_t>(),
                  reinterpret_cast<uintptr_t>(second.mData->GetSamples().data()));
        try {
            array.attr("__setitem__")(0, 1);
            ADD_FAILURE() << "the chunk's codes were written";
        } catch (py::error_already_set& error) {
            EXPECT_TRUE(error.matches(PyExc_ValueError));
        }
        try {
            // NumPy refuses to turn the flag on for an array whose underlying memory is not
            // writeable, so a script cannot lift the protection.
            array.attr("flags").attr("writeable") = true;
            ADD_FAILURE() << "the array became writeable";
        } catch (py::error_already_set& error) {
            EXPECT_TRUE(error.matches(PyExc_ValueError));
        }

        // Trimmed from the collection and with every other share gone, the
        // chunk lives on in the array.
        collection->ReleaseBefore(30);
        collection->ReleaseUnneededData();
        reader.reset();
        collection.reset();
        EXPECT_FALSE(watch.expired());
        std::vector<int16_t> read = array.attr("tolist")().cast<std::vector<int16_t>>();
        EXPECT_EQ(read, std::vector<int16_t>(codes.begin() + 10, codes.end()));
    });
}

} // namespace
} // namespace Varnel::Python
