/*
 * Wraps readers, chunks and times in Python objects and copies Python values back into native
 * records. The span conversions check the requested interval, gather scale, offset and code range,
 * and pass shared handles to a module entry, whose result goes through TakeSpan. A single chunk
 * instead becomes a NumPy view over its samples, with its times made by the GraphTime conversion.
 * Entries that report failure by null or false leave a Python error pending, which is turned into
 * a C++ exception here, so the interpreter lock must be held throughout.
 */
#include "varnel_python/conversions.h"

#include "varnel_python/analog_span.h"
#include "varnel_python/digital_data_module.h"
#include "varnel_python/frame_module.h"
#include "varnel_python/timing_module.h"

#include "varnel_base/assertions.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace Varnel::Python {
namespace {

// Takes over the new reference that a span entry returned. A pending error wins even over a
// non-null span, which is then released; Py_XDECREF also accepts null.
py::object TakeSpan(PyObject* span)
{
    if (PyErr_Occurred()) {
        Py_XDECREF(span);
        throw py::error_already_set();
    }
    // Null with no error pending leaves error_already_set nothing to carry, hence a plain
    // runtime_error.
    if (span == nullptr) {
        throw std::runtime_error("the analog span module returned no span");
    }
    return py::reinterpret_steal<py::object>(span);
}

// The time of `sampleNumber`: sample zero's time plus n / rate seconds.
Graph::GraphTime TimeOfSample(int64_t sampleNumber, const Graph::SamplingConfiguration& config)
{
    // Returns the start time exactly, with no division, so the sample rate does not matter here.
    if (sampleNumber == 0) {
        return config.mSampleZeroTime;
    }
    // Sample 250 at 500 Hz gives 250 / 500 * 1000 = 500 ms after sample zero. The cast keeps the
    // division in floating point.
    return config.mSampleZeroTime.AddMilliseconds(static_cast<double>(sampleNumber) /
                                                  config.mSampleRate * 1000.0);
}

} // namespace

Graph::SampleInterval GetSampleInterval(const WaveformWrapper& waveform)
{
    // Both handles are used untested by the conversions, so a wrapper must be filled before it is
    // passed in.
    return waveform.mWaveform->GetSampleInterval();
}

py::object ToPython(WaveformWrapper waveform, Graph::SampleInterval sampleInterval)
{
    const Graph::SampleInterval waveformInterval = GetSampleInterval(waveform);
    VARNEL_ASSERT(sampleInterval.mBegin >= waveformInterval.mBegin &&
                      sampleInterval.mEnd <= waveformInterval.mEnd,
                  "sample_interval.mBegin >= waveform_interval.mBegin && sample_interval.mEnd <= "
                  "waveform_interval.mEnd");
    double factor = 1.0;
    double offset = 0.0;
    Graph::AcquisitionInfo info(-1, 0);
    const auto& chunks = *waveform.mWaveform;
    if (chunks.ChunksBegin() != chunks.ChunksEnd()) {
        factor = chunks.ChunksBegin()->mTransform.mScale;
        offset = chunks.ChunksBegin()->mTransform.mTranslation;
        const auto first = waveform.mReader->ChunkBegin();
        if (first != waveform.mReader->ChunkEnd()) {
            info = Graph::AcquisitionInfo(first->mProducerValue[0], first->mProducerValue[1]);
        }
    }
    // The handles are moved out here, so everything read through them has to be fetched above.
    return TakeSpan(Cython_MakeAnalogSpanFromWaveformReader(
        std::move(waveform.mReader), std::move(waveform.mWaveform), sampleInterval, info,
        static_cast<float>(factor), static_cast<float>(offset)));
}

py::object ToPython(std::shared_ptr<Graph::AnalogDataCollection::Reader> reader,
                    Graph::SampleInterval sampleInterval)
{
    const Graph::SampleInterval readerInterval = reader->GetSampleInterval();
    VARNEL_ASSERT(sampleInterval.mBegin >= readerInterval.mBegin &&
                      sampleInterval.mEnd <= readerInterval.mEnd,
                  "sample_interval.mBegin >= reader_interval.mBegin && sample_interval.mEnd <= "
                  "reader_interval.mEnd");
    // Transform and code range are copied out first, since the reader is empty once moved into the
    // call.
    const LinearTransform transform = reader->GetTransform();
    const Graph::AcquisitionInfo info = reader->GetAcquisitionInfo();
    return TakeSpan(Cython_MakeAnalogSpanFromAnalogReader(
        std::move(reader), sampleInterval, info, static_cast<float>(transform.mScale),
        static_cast<float>(transform.mTranslation)));
}

py::object ToPython(const Graph::AnalogDataCollection::Chunk& chunk,
                    const Graph::SamplingConfiguration& config, VoltageScale voltageScale)
{
    // The capsule holds a share of the chunk for as long as the array lives.
    auto* kept = new Graph::AnalogDataCollection::Chunk(chunk);
    // The deleter runs when the last reference to the capsule goes, which may be long after this
    // function has returned.
    py::capsule owner(kept, [](void* pointer) {
        delete static_cast<Graph::AnalogDataCollection::Chunk*>(pointer);
    });
    const std::span<const int16_t> samples = kept->mData->GetSamples();
    // An empty chunk may have a null data pointer, for which pybind11 would let NumPy allocate its
    // own memory and set no base, failing the check below. The dummy gives a valid address and is
    // static because the array outlives this call.
    static const int16_t kNoSamples = 0;
    const int16_t* codes = !samples.empty() ? samples.data() : &kNoSamples;
    const auto count = static_cast<py::ssize_t>(samples.size());
    // Passing an owner makes pybind11 wrap the codes instead of copying them.
    py::array_t<int16_t> array({count}, {static_cast<py::ssize_t>(sizeof(int16_t))}, codes, owner);
    // pybind11 does not report a failure to attach the base, so it is checked here; without the
    // base nothing would keep the samples alive for the array.
    if (!array.base().is(owner)) {
        throw std::runtime_error(
            "failed to set base object on Numpy array wrapping an AnalogData chunk.");
    }
    // pybind11 marks an array over a capsule writeable although the samples are const, so the flag
    // is cleared before other Python code sees the array.
    array.attr("flags").attr("writeable") = false;
    py::object analogData = py::module_::import("varnel.data").attr("AnalogData");
    py::object begin = ToPython(TimeOfSample(chunk.mSampleInterval.mBegin, config));
    // mEnd is one past the last sample: chunk {0, 100} at 1000 Hz runs from 0 to 100 ms, and a
    // chunk starting at sample 100 begins at that same time.
    py::object end = ToPython(TimeOfSample(chunk.mSampleInterval.mEnd, config));
    return analogData(array, py::float_(voltageScale.mGain), py::float_(voltageScale.mOffset),
                      begin, end);
}

py::object ToPython(std::shared_ptr<Graph::DigitalDataCollection2::Reader> reader,
                    Graph::SampleInterval sampleInterval)
{
    VARNEL_ASSERT(reader->GetSampleInterval().Contains(sampleInterval),
                  "reader->GetSampleInterval().Contains( sample_interval )");
    // Copied before the reader is moved into the call below.
    const Graph::SamplingConfiguration config = reader->GetSamplingConfiguration().value();
    PyObject* object = Cython_MakeDigitalData(std::move(reader), config, sampleInterval);
    // Unlike the entry point alone, a failure never leaves an empty object.
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

py::object ToPython(const Graph::GraphTime& time)
{
    PyObject* object = MakeGraphTime(time);
    if (object == nullptr) {
        throw py::error_already_set();
    }
    // Steals the new reference, so the count is not raised again and the returned object is its
    // sole owner here.
    return py::reinterpret_steal<py::object>(object);
}

bool FromPython(py::handle frame, Graph::FrameV2Data& out)
{
    // The handle is only borrowed. False means the parser left a Python error pending, which the
    // exception takes out of the interpreter.
    if (!ParseFrameV2Object(frame.ptr(), out)) {
        throw py::error_already_set();
    }
    return true;
}

bool FromPython(py::handle time, Graph::GraphTime& out)
{
    if (!ReadGraphTime(time.ptr(), out)) {
        throw py::error_already_set();
    }
    return true;
}

bool FromPython(py::handle delta, Graph::GraphTimeDelta& out)
{
    if (!ReadGraphTimeDelta(delta.ptr(), out)) {
        throw py::error_already_set();
    }
    return true;
}

} // namespace Varnel::Python
