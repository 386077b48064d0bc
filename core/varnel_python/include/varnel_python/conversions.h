#pragma once

// Conversions between the program's data and the Python objects extension
// code works with. Every function needs the interpreter lock held by the
// caller (normally inside ModuleSpace::Enter).

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/frame_v2_data.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/value_records.h"
#include "varnel_python/pybind11_fwd.h"
#include "waveform_data/waveform_data_collection.h"

#include <memory>

namespace Varnel::Python {

// One waveform of a waveform collection: the reader and an iterator standing
// on the waveform's chunks (which the reader sees).
struct WaveformWrapper {
    std::shared_ptr<Graph::WaveformDataCollection::Reader> mReader;
    std::shared_ptr<Graph::WaveformDataCollection::WaveformIterator> mWaveform;
};

// The first chunk's first sample to the last chunk's end; {0, 0} without chunks.
[[nodiscard]] Graph::SampleInterval GetSampleInterval(const WaveformWrapper& waveform);

// A new AnalogSpan (module varnel.data._analog_span_wdc) over `sampleInterval`
// of the waveform, which must contain it (asserted). Scale, offset and ADC
// code range come from the waveform's first chunk; without chunks they are
// 1.0, 0.0 and {-1, 0}. Throws pybind11::error_already_set on failure.
[[nodiscard]] pybind11::object ToPython(WaveformWrapper waveform,
                                        Graph::SampleInterval sampleInterval);
// A new AnalogSpan (module varnel.data.analog_span) over `sampleInterval` of
// the reader, which must contain it and carry acquisition information (both
// asserted). Throws pybind11::error_already_set on failure.
[[nodiscard]] pybind11::object
ToPython(std::shared_ptr<Graph::AnalogDataCollection::Reader> reader,
         Graph::SampleInterval sampleInterval);
// A new varnel.data.AnalogData for one chunk: its codes as a read-only int16
// NumPy array viewing the chunk's own samples (the array keeps the chunk
// alive), the scale and offset, and the times of the chunk's first sample and
// of its end. Throws pybind11::error_already_set (std::runtime_error when the
// array cannot keep the chunk).
[[nodiscard]] pybind11::object ToPython(const Graph::AnalogDataCollection::Chunk& chunk,
                                        const Graph::SamplingConfiguration& config,
                                        VoltageScale voltageScale);

// A new varnel.data.digital_data.DigitalData over `sampleInterval` of the
// reader. The reader's interval must contain it (asserted); the collection's
// sampling configuration must be set (std::bad_optional_access otherwise).
// Throws pybind11::error_already_set when the object cannot be made.
[[nodiscard]] pybind11::object
ToPython(std::shared_ptr<Graph::DigitalDataCollection2::Reader> reader,
         Graph::SampleInterval sampleInterval);

// A new varnel.data.VarnelTime holding `time`.
[[nodiscard]] pybind11::object ToPython(const Graph::GraphTime& time);

// Converts an AnalyzerFrame into `out`. Returns true, or throws
// pybind11::error_already_set with the frame module's error (`out` is then
// partly written).
bool FromPython(pybind11::handle frame, Graph::FrameV2Data& out);
// Copy the value of a VarnelTime or VarnelTimeDelta; the caller checks the
// class first (isinstance). Return true or throw pybind11::error_already_set.
bool FromPython(pybind11::handle time, Graph::GraphTime& out);
bool FromPython(pybind11::handle delta, Graph::GraphTimeDelta& out);

} // namespace Varnel::Python
