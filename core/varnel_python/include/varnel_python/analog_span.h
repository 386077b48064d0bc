#pragma once

// Native entries of the analog span modules: varnel.data.analog_span (own name
// varnel.data.analog_span_adc), spans over an analog data collection reader,
// and varnel.data._analog_span_wdc (own name varnel.data.analog_span_wdc),
// spans over one waveform of a waveform data collection reader. Both modules
// are built from one source and registered with the interpreter's table of
// built-in modules before it starts.
//
// The span entry functions need the interpreter lock and the module imported
// (the runtime imports both at start-up). They take the handles by value and
// keep shares of their own; the interval must lie inside the reader's (A) or
// the waveform's (W) sample interval, which the caller checks. The scale and
// translation cross in single precision. Each returns a new reference to an
// AnalogSpan, or null with a Python error set.

#include "analog_data/analog_data_collection.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/value_records.h"
#include "waveform_data/waveform_data_collection.h"

#include <memory>

struct _object;

extern "C" _object* PyInit_analog_span_adc();
extern "C" _object* PyInit_analog_span_wdc();

extern "C" _object* Cython_MakeAnalogSpanFromAnalogReader(
    std::shared_ptr<Varnel::Graph::AnalogDataCollection::Reader> reader,
    Varnel::Graph::SampleInterval interval, Varnel::Graph::AcquisitionInfo acquisitionInfo,
    float scale, float translation);

// `waveform` refers to chunks that `collectionReader` sees; the span keeps both.
extern "C" _object* Cython_MakeAnalogSpanFromWaveformReader(
    std::shared_ptr<Varnel::Graph::WaveformDataCollection::Reader> collectionReader,
    std::shared_ptr<Varnel::Graph::WaveformDataCollection::WaveformIterator> waveform,
    Varnel::Graph::SampleInterval interval, Varnel::Graph::AcquisitionInfo acquisitionInfo,
    float scale, float translation);
