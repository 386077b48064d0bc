#include "varnel_python/conversions.h"

#include "varnel_python/digital_data_module.h"
#include "varnel_python/frame_module.h"
#include "varnel_python/timing_module.h"

#include "varnel_base/assertions.h"

namespace py = pybind11;

namespace Varnel::Python {

py::object ToPython(std::shared_ptr<Graph::DigitalDataCollection2::Reader> reader,
                    Graph::SampleInterval sampleInterval)
{
    VARNEL_ASSERT(reader->GetSampleInterval().Contains(sampleInterval),
                  "reader->GetSampleInterval().Contains( sample_interval )");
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
    return py::reinterpret_steal<py::object>(object);
}

bool FromPython(py::handle frame, Graph::FrameV2Data& out)
{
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
