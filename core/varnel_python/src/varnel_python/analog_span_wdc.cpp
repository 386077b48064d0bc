// The waveform variant of the analog span module: spans over one waveform of
// a waveform data collection reader, stored as packed chunks that each carry
// their own code-to-voltage transform. The module text is shared with the
// ADC variant (analog_span.inc).

#include "varnel_python/analog_span.h"
#include "varnel_python/module_support.h"
#include "varnel_python/timing_module.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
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

namespace {

constexpr const char* kOwnName = "varnel.data.analog_span_wdc";
constexpr const char* kDefinitionName = "analog_span_wdc";
constexpr const char* kEntryName =
    "varnel.data.analog_span_wdc.Cython_MakeAnalogSpanFromWaveformReader";
constexpr const char* kChunksPickleError =
    "self._chunk_it,self._end_chunk_it,self._reader,self._sample_interval,self._sampling_config "
    "cannot be converted to a Python object for pickling";

using Waveforms = Varnel::Graph::WaveformDataCollection;

// The waveform handle refers to the collection reader without owning it, so
// every holder of the one keeps the other too.
struct Handles {
    std::shared_ptr<Waveforms::WaveformIterator> mWaveform;
    std::shared_ptr<Waveforms::Reader> mCollection;
    explicit operator bool() const { return mWaveform != nullptr; }
};

using SampleIterator = Waveforms::SampleIterator;

struct ChunkCursor {
    Waveforms::ChunkIterator mCurrent;
    Waveforms::ChunkIterator mEnd;
};

} // namespace

#include "analog_span.inc"

namespace {

bool Matches(Comparison comparison, int16_t code, int16_t value)
{
    switch (comparison) {
    case Comparison::GT: return code > value;
    case Comparison::GE: return code >= value;
    case Comparison::LT: return code < value;
    case Comparison::LE: return code <= value;
    case Comparison::None: break;
    }
    return true;
}

// A sample that no chunk of the waveform holds gives an exhausted iterator.
SampleIterator IteratorAt(const Handles& handles, int64_t sampleNumber)
{
    if (!handles.mWaveform) {
        return SampleIterator();
    }
    const Waveforms::ChunkIterator chunk = handles.mWaveform->FindChunk(sampleNumber);
    if (chunk == chunk.mReader->ChunkEnd()) {
        return SampleIterator();
    }
    return handles.mWaveform->SampleAt(sampleNumber);
}

bool IteratorDone(const SampleIterator& it, int64_t end)
{
    return it.AtEnd() || it.GetSampleNumber() >= end;
}

int64_t SampleNumberOf(const SampleIterator& it) { return it.GetSampleNumber(); }
double VoltageOf(const SampleIterator& it) { return it.GetVoltage(); }
int16_t CodeOf(const SampleIterator& it) { return *it; }
void Step(SampleIterator& it) { ++it; }

G::AcquisitionInfo StatsOf(const Handles& handles, G::SampleInterval interval)
{
    const G::AnalogStats stats = handles.mWaveform->GetStats(interval);
    return {stats.mMin, stats.mMax};
}

// Code by code to the first match or the end of the waveform's stored codes.
void ScanForward(SampleIterator& it, Comparison comparison, int16_t value)
{
    while (!it.AtEnd() && !Matches(comparison, *it, value)) {
        ++it;
    }
}

// Code by code back to the last match; the waveform's first code is compared
// too, and the scan never steps before it.
bool ScanBackward(SampleIterator& it, Comparison comparison, int16_t value)
{
    for (;;) {
        if (it.AtWaveformBegin() || Matches(comparison, *it, value)) {
            return Matches(comparison, *it, value);
        }
        --it;
    }
}

void CursorSetup(ChunkCursor& cursor, const Handles& handles, G::SampleInterval span)
{
    const Waveforms::ChunkIterator first = handles.mWaveform->FindChunk(span.mBegin);
    const Waveforms::ChunkIterator last = handles.mWaveform->FindChunk(span.mEnd - 1);
    const Waveforms::ChunkIterator end = first.mReader->ChunkEnd();
    if (first == end || last == end) {
        throw std::range_error("SampleInterval is outside the waveform");
    }
    cursor.mCurrent = first;
    cursor.mEnd = last + 1;
}

bool CursorDone(const ChunkCursor& cursor) { return cursor.mCurrent.Index() == cursor.mEnd.Index(); }

ChunkView CursorCurrent(ChunkCursor& cursor, const Handles&)
{
    const Varnel::Graph::PackedWaveformData& chunk = *cursor.mCurrent;
    return {chunk.mSamples.data(), static_cast<int64_t>(chunk.mSamples.size()),
            chunk.mSampleInterval};
}

// Only a chunk that reaches beyond the span is cut.
void CursorCuts(const ChunkCursor&, const ChunkView& chunk, G::SampleInterval span,
                int64_t& start, int64_t& stop)
{
    if (chunk.mInterval.mBegin < span.mBegin) {
        start = span.mBegin - chunk.mInterval.mBegin;
    }
    if (span.mEnd < chunk.mInterval.mEnd) {
        stop = span.mEnd - chunk.mInterval.mBegin;
    }
}

void CursorAdvance(ChunkCursor& cursor) { ++cursor.mCurrent; }

} // namespace

extern "C" PyObject* PyInit_analog_span_wdc()
{
    return PyModuleDef_Init(&kModuleDefinition);
}

extern "C" PyObject* Cython_MakeAnalogSpanFromWaveformReader(
    std::shared_ptr<Varnel::Graph::WaveformDataCollection::Reader> collectionReader,
    std::shared_ptr<Varnel::Graph::WaveformDataCollection::WaveformIterator> waveform,
    Varnel::Graph::SampleInterval interval, Varnel::Graph::AcquisitionInfo acquisitionInfo,
    float scale, float translation)
{
    // A waveform without chunks reads as 1 Hz from time zero.
    const Varnel::Graph::SamplingConfiguration config =
        waveform ? waveform->GetSamplingConfiguration()
                 : Varnel::Graph::SamplingConfiguration{1.0, {}};
    return MakeSpan(Handles{std::move(waveform), std::move(collectionReader)}, interval, config,
                    acquisitionInfo, scale, translation);
}
