#pragma once

// The host of one Python measurement extension. The constructor gives the
// extension a module space of its own, imports its class, checks the class's
// base and declared API version and reads its declared measures and
// annotations. A failure does not throw: it leaves the measurer in an error
// state, GetInfo().mError. One measurer serves one scan entry or one run and
// is used by one thread at a time.

#include "measurements/measurement_records.h"

#include "analog_data/analog_data_collection.h"
#include "varnel_base/graph_time.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _object;

namespace Varnel::Python {
class PythonManager;
struct WaveformWrapper;  // varnel_python/conversions.h
} // namespace Varnel::Python

namespace Varnel {

class Measurer {
public:
    // Throws only when the module space cannot be created
    // (pybind11::error_already_set) or memory runs out.
    Measurer(Python::PythonManager& manager, MeasurerPath path);
    ~Measurer();

    Measurer(const Measurer&) = delete;
    Measurer& operator=(const Measurer&) = delete;

    [[nodiscard]] MeasurerInfo GetInfo() const;
    [[nodiscard]] bool IsRangeMeasurementsClass() const { return mIsRangeMeasurementsClass; }

    // Runs the extension over `interval` of the reader's samples (the reader
    // carries the transform and acquisition info) and reports every requested
    // measure in order and every declared annotation. Failures are recorded
    // in the result, never thrown; the result's id and trigger time are left
    // for the caller. The reader is released before returning.
    [[nodiscard]] MeasurementResult RunMeasurements(
        std::shared_ptr<Graph::AnalogDataCollection::Reader> reader,
        Graph::SampleInterval interval, std::vector<std::string> measureIds);
    // The same over the reader's whole sample interval.
    [[nodiscard]] MeasurementResult RunMeasurementsOverWholeData(
        std::shared_ptr<Graph::AnalogDataCollection::Reader> reader,
        std::vector<std::string> measureIds);
    // The same over `interval` of one stored waveform, read with the scaling
    // of its first chunk. The waveform's handles are released before
    // returning.
    [[nodiscard]] MeasurementResult RunMeasurements(Python::WaveformWrapper waveform,
                                                    Graph::SampleInterval interval,
                                                    std::vector<std::string> measureIds);
    // The same over the waveform's whole sample interval.
    [[nodiscard]] MeasurementResult RunMeasurementsOverWholeData(
        Python::WaveformWrapper waveform, std::vector<std::string> measureIds);

    // The write callback of the module space: logs "Python: {}" on "main"
    // with leading white space removed (nothing for white space alone) and
    // returns the length of `text`.
    static int LogPythonOutput(const std::string& text);

private:
    struct PythonState;

    // The run shared by both kinds of data. `dataInterval` is the sample
    // interval the data holds; `makeSpan` returns a new reference to the
    // extension's span over `interval` (null with a Python error set) and is
    // called at most once, under the interpreter lock.
    MeasurementResult Run(Graph::SampleInterval dataInterval, Graph::SampleInterval interval,
                          const std::vector<std::string>& measureIds,
                          const std::function<_object*()>& makeSpan);
    void Record(MeasurerErrorType type, std::string message,
                std::vector<std::string> traceback = {});
    void LoadClass();
    void ValidateDeclarations();

    MeasurerInfo mInfo;
    bool mIsRangeMeasurementsClass = false;
    // The module space and the extension's class; released under the
    // interpreter lock.
    std::unique_ptr<PythonState> mPython;
};

} // namespace Varnel
