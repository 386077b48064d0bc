#pragma once

// The host of one Python range-measurement class for one extension entry of
// one range measurement. The constructor gives the extension a module space
// of its own and imports the class named by the entry point; a run calls the
// class with the wanted metric names, feeds the object the samples of the
// range with `_process_data` and copies the dict that its `measure()` returns.
// Nothing of the class is checked beyond these calls.
//
// A Python error is never thrown out of a run: it comes back as the captured
// ExceptionInfo. Python code runs on the calling thread, which takes the
// interpreter lock for it; one instance is used by one thread at a time.
// Whatever the extension prints is logged line by line as "Python: {}" on the
// "python" logger.

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/range_measurement_messages.h"
#include "varnel_base/value_records.h"
#include "varnel_python/exception_info.h"
#include "varnel_python/module_space.h"
#include "varnel_python/pybind11_fwd.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Python {
class PythonManager;
} // namespace Varnel::Python

namespace Varnel::Graph {

class MeasurerInstance {
public:
    // Loads the extension. Throws a copy of the captured Python::ExceptionInfo
    // when importing raises, std::runtime_error "invalid import path" for an
    // entry point without a dot, and pybind11::error_already_set when the
    // module space cannot be created.
    MeasurerInstance(Python::PythonManager& python, const RangeMeasurerPythonSpecData& pythonData);
    // Releases the class under the interpreter lock, then the module space.
    ~MeasurerInstance();
    MeasurerInstance(const MeasurerInstance&) = delete;
    MeasurerInstance& operator=(const MeasurerInstance&) = delete;

    // Feeds the object every stored chunk that [range.mBegin, range.mEnd)
    // touches, as varnel.data.AnalogData over the chunk's own memory (no copy)
    // with `scale`; the first and the last chunk are always sliced to the
    // range. The range must lie inside the reader's sample interval. Adds the
    // measured values to `output` (asserted not null), never clearing it.
    // Returns the Python error that ended the run, if any (`output` then keeps
    // what was added before it). A reader whose collection has gone throws
    // the reader's std::runtime_error.
    [[nodiscard]] std::optional<Python::ExceptionInfo> RunMeasurementsAnalog(
        const std::vector<std::string>& metrics, SampleInterval range, VoltageScale scale,
        AnalogDataCollection::Reader& reader, std::map<std::string, double>* output);
    // Feeds the object one varnel.data.digital_data.DigitalData over `range`
    // of the reader, which must contain it; the reader's share is released
    // when the run ends. Otherwise as RunMeasurementsAnalog.
    [[nodiscard]] std::optional<Python::ExceptionInfo> RunMeasurementsDigital(
        const std::vector<std::string>& metrics, SampleInterval range,
        std::shared_ptr<DigitalDataCollection2::Reader> reader, std::map<std::string, double>* output);

    // The standard-output callback of the module space: logs "Python: {}"
    // with leading white space removed (nothing for white space alone) and
    // returns the length of `text`.
    static int LogPythonOutput(const std::string& text);

private:
    Python::ModuleSpace mModuleSpace;
    // Never null; held by pointer so that this header needs no pybind11.
    std::unique_ptr<pybind11::object> mClass;
};

// Copies the value that `measure()` returned into `output` (asserted not
// null): a dict, or anything the built-in dict accepts, of str or bytes
// keys and numeric values. Needs the interpreter lock. Throws
// pybind11::error_already_set: the error of dict(), or a ValueError for a key
// that is not text, a value that is not a number, or a value that is not
// finite (naming its key). Entries before the failing one stay in `output`.
void ExtractDict(pybind11::object& value, std::map<std::string, double>* output);

} // namespace Varnel::Graph
