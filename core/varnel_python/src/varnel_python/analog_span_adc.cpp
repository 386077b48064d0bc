// The ADC variant of the analog span module: spans over the signed 16-bit
// codes of an analog data collection reader. The module text is shared with
// the waveform variant (analog_span.inc).

#include "varnel_python/analog_span.h"
#include "varnel_python/module_support.h"
#include "varnel_python/timing_module.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
// NumPy reads this macro while its headers are being included, so it has to be defined before
// arrayobject.h.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kOwnName = "varnel.data.analog_span_adc";
constexpr const char* kDefinitionName = "analog_span_adc";
constexpr const char* kEntryName =
    "varnel.data.analog_span_adc.Cython_MakeAnalogSpanFromAnalogReader";
constexpr const char* kChunksPickleError =
    "self._chunk_reader,self._reader,self._sample_interval,self._sampling_config cannot be "
    "converted to a Python object for pickling";

using AnalogReader = Varnel::Graph::AnalogDataCollection::Reader;

struct Handles {
    std::shared_ptr<AnalogReader> mReader;
    explicit operator bool() const { return mReader != nullptr; }
};

using SampleIterator = AnalogReader::Iterator;

// Walks chunk indices in the half-open range from mFirst to mEnd, with mIndex as the current one.
// CursorSetup fills it and CursorAdvance moves it; both bounds stay fixed because CursorCuts
// compares mIndex with them.
struct ChunkCursor {
    uint64_t mIndex = 0;
    uint64_t mFirst = 0;
    uint64_t mEnd = 0;
    // The chunks handed out, so their codes outlive the collection while an
    // array over them does.
    std::vector<std::shared_ptr<const Varnel::Graph::AnalogData>> mKept;
};

} // namespace

#include "analog_span.inc"

namespace {

// Without a reader the result is a default-constructed iterator, so the reader is never
// dereferenced.
SampleIterator IteratorAt(const Handles& handles, int64_t sampleNumber)
{
    return handles.mReader ? handles.mReader->IteratorAt(sampleNumber) : SampleIterator();
}

// `end` is exclusive. The AtEnd test comes first, so an exhausted iterator is not asked for its
// sample number.
bool IteratorDone(const SampleIterator& it, int64_t end)
{
    return it.AtEnd() || it.GetSampleNumber() >= end;
}

int64_t SampleNumberOf(const SampleIterator& it) { return it.GetSampleNumber(); }
double VoltageOf(const SampleIterator& it) { return it.GetValue(); }
int16_t CodeOf(const SampleIterator& it) { return *it; }
void Step(SampleIterator& it) { ++it; }

// Dereferences the reader untested, so the handles must hold one.
G::AcquisitionInfo StatsOf(const Handles& handles, G::SampleInterval interval)
{
    return handles.mReader->GetMinMax(interval);
}

// Hands the search to the reader's own scan for each comparison. With None the iterator stays
// where it is.
void ScanForward(SampleIterator& it, Comparison comparison, int16_t value)
{
    switch (comparison) {
    case Comparison::GT: it.AdvanceToNextValueGT(value); break;
    case Comparison::GE: it.AdvanceToNextValueGE(value); break;
    case Comparison::LT: it.AdvanceToNextValueLT(value); break;
    case Comparison::LE: it.AdvanceToNextValueLE(value); break;
    case Comparison::None: break;
    }
}

// The reader's backward scans also compare its first sample when they start there.
bool ScanBackward(SampleIterator& it, Comparison comparison, int16_t value)
{
    switch (comparison) {
    case Comparison::GT: return it.RetreatToPreviousValueGT(value);
    case Comparison::GE: return it.RetreatToPreviousValueGE(value);
    case Comparison::LT: return it.RetreatToPreviousValueLT(value);
    case Comparison::LE: return it.RetreatToPreviousValueLE(value);
    case Comparison::None: break;
    }
    // Reached only for None, which counts as a match at the current sample without moving.
    return true;
}

void CursorSetup(ChunkCursor& cursor, const Handles& handles, G::SampleInterval span)
{
    cursor.mFirst = handles.mReader->ChunkIndexForSample(span.mBegin);
    // The span's end is exclusive, so its last sample is mEnd - 1; the added 1 makes the index
    // bound exclusive too. With chunks {0, 150} and {150, 300}, span {100, 200} looks up samples
    // 100 and 199 and gives mFirst 0 and mEnd 2.
    cursor.mEnd = handles.mReader->ChunkIndexForSample(span.mEnd - 1) + 1;
    cursor.mIndex = cursor.mFirst;
}

bool CursorDone(const ChunkCursor& cursor) { return cursor.mIndex >= cursor.mEnd; }

ChunkView CursorCurrent(ChunkCursor& cursor, const Handles& handles)
{
    const auto& chunk = handles.mReader->ChunkAt(cursor.mIndex);
    // Asking for the same chunk again before advancing adds no second share, since only the last
    // kept one is compared.
    if (cursor.mKept.empty() || cursor.mKept.back() != chunk.mData) {
        cursor.mKept.push_back(chunk.mData);
    }
    const std::span<const int16_t> codes = chunk.mData->GetSamples();
    // The view points into the chunk's own samples. Growth of mKept moves the shared pointers, not
    // the codes they own.
    return {codes.data(), static_cast<int64_t>(codes.size()), chunk.mSampleInterval};
}

// The first and the last chunk are always cut, even where nothing goes.
void CursorCuts(const ChunkCursor& cursor, const ChunkView& chunk, G::SampleInterval span,
                int64_t& start, int64_t& stop)
{
    if (cursor.mIndex == cursor.mFirst) {
        // Offsets count from the chunk's first sample: span {100, 200} starts at 100 in chunk {0,
        // 150}.
        start = span.mBegin - chunk.mInterval.mBegin;
    }
    if (cursor.mIndex == cursor.mEnd - 1) {
        // The same span stops at 50 in chunk {150, 300}. A lone chunk gets both cuts, and chunks
        // in between leave the caller's values untouched.
        stop = span.mEnd - chunk.mInterval.mBegin;
    }
}

void CursorAdvance(ChunkCursor& cursor) { ++cursor.mIndex; }

} // namespace

extern "C" PyObject* PyInit_analog_span_adc()
{
    // Multi-phase initialisation: this hands back the definition, and the import machinery then
    // creates and executes the module.
    return PyModuleDef_Init(&kModuleDefinition);
}

extern "C" PyObject* Cython_MakeAnalogSpanFromAnalogReader(
    std::shared_ptr<Varnel::Graph::AnalogDataCollection::Reader> reader,
    Varnel::Graph::SampleInterval interval, Varnel::Graph::AcquisitionInfo acquisitionInfo,
    float scale, float translation)
{
    // Read in a statement of its own, because the reader is moved away in the call below and
    // argument evaluation order is not fixed.
    const Varnel::Graph::SamplingConfiguration config =
        reader ? reader->GetSamplingConfiguration() : Varnel::Graph::SamplingConfiguration{};
    return MakeSpan(Handles{std::move(reader)}, interval, config, acquisitionInfo, scale,
                    translation);
}
