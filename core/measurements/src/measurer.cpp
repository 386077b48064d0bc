/*
 * Loads a Python measurement class from an extension and runs it over analog data, returning the
 * outcomes as plain C++ values. Construction imports the class, checks its base and version and
 * reads its declared measures and annotations; what it learns, or the error that stopped it, is
 * kept in mInfo. The public run methods turn a reader or a waveform into one span factory and meet
 * in Run, which checks the request against mInfo before it enters Python. Python exceptions end up
 * in the result, while a value that cannot be converted spoils just its own entry.
 */
#include "measurements/measurer.h"

#include "varnel_base/varnel_log.h"
#include "varnel_python/conversions.h"
#include "varnel_python/exception_info.h"
#include "varnel_python/manager.h"
#include "varnel_python/module_space.h"
#include "varnel_python/runner_module.h"
#include "varnel_python/timing_module.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace py = pybind11;

namespace Varnel {

namespace {

// The minimum applies to classes derived from kMeasureBasePath; a class derived from the range
// base alone is loaded whatever its version. The two base classes share a name but live in
// different modules.
constexpr ApiVersion kRequiredApiVersion{1, 1, 0};
constexpr const char* kRangeBasePath = "varnel.range_measurements.analog_measurer.AnalogMeasurer";
constexpr const char* kMeasureBasePath = "varnel.measurements.analog_measurer.AnalogMeasurer";

// The first differing part decides: 1.0.9 is older than 1.1.0 because the minor number settles it
// before the patch is looked at. Equal versions are not older.
bool IsOlder(const ApiVersion& version, const ApiVersion& than) {
    if (version.mMajor != than.mMajor) {
        return version.mMajor < than.mMajor;
    }
    if (version.mMinor != than.mMinor) {
        return version.mMinor < than.mMinor;
    }
    return version.mPatch < than.mPatch;
}

std::string VersionText(const ApiVersion& version) {
    return fmt::format("{}.{}.{}", version.mMajor, version.mMinor, version.mPatch);
}

// Python's subclass test; a Python error throws.
bool IsSubclass(py::handle object, py::handle base) {
    // The result is 1, 0 or -1. An entry point that names something other than a class gives -1
    // with a TypeError set, so it ends as a load error.
    const int result = PyObject_IsSubclass(object.ptr(), base.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// A str as UTF-8, bytes and bytearray byte for byte; anything else throws
// pybind11::cast_error.
std::string ToText(py::handle object) {
    // The size is passed along, so zero bytes inside the array do not cut the text short.
    if (PyByteArray_Check(object.ptr())) {
        return std::string(PyByteArray_AsString(object.ptr()),
                           static_cast<std::size_t>(PyByteArray_Size(object.ptr())));
    }
    if (!PyUnicode_Check(object.ptr()) && !PyBytes_Check(object.ptr())) {
        throw py::cast_error("Unable to convert an object of type '" +
                             std::string(Py_TYPE(object.ptr())->tp_name) + "' to text");
    }
    return object.cast<std::string>();
}

// Thrown inside the validation to stop at a failed declaration check.
struct DeclarationFailure {
    MeasurerErrorType mType;
    std::string mMessage;
};

// The repr of the object's type, as the run's type errors show it.
std::string TypeRepr(py::handle object) {
    return Python::Repr(py::type::handle_of(object));
}

// The text of a Python error taken out of a failed conversion.
std::string ConversionText(const py::error_already_set& error) {
    // An extension's exception class can define its own __str__, and that can raise too; the
    // error's C++ description then stands in for the text.
    try {
        return py::str(error.value()).cast<std::string>();
    } catch (const py::error_already_set&) {
        return error.what();
    }
}

// The type declared for the measure, not the type of the value, selects the conversion. A mismatch
// or a failed conversion comes back as a ProcessingError, so the caller can go on with the next
// measure.
MeasureOutcome ConvertMeasureValue(MeasureValueType type, py::handle value,
                                   py::handle timeDeltaClass) {
    try {
        switch (type) {
        case MeasureValueType::Float: {
            // Python integers are accepted for a float measure, and bool is a subclass of int, so
            // True becomes 1.0.
            if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
                return ProcessingError{"Invalid measure type returned, expected 'float', received " +
                                       TypeRepr(value)};
            }
            const double number = PyFloat_AsDouble(value.ptr());
            // -1.0 is a legal value as well as the failure mark, so only the pending Python error
            // tells them apart. An integer too large for a double fails this way.
            if (number == -1.0 && PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            // NaN and infinity are turned away because a JSON number cannot express them.
            if (!std::isfinite(number)) {
                return ProcessingError{"Measure value is not a finite number"};
            }
            return number;
        }
        case MeasureValueType::Int: {
            // A float is refused here even when it is whole: 3.0 is an error, 3 is not.
            if (!PyLong_Check(value.ptr())) {
                return ProcessingError{"Invalid measure type returned, expected 'int', received " +
                                       TypeRepr(value)};
            }
            const long long number = PyLong_AsLongLong(value.ptr());
            // 2**63 does not fit and raises an OverflowError, whose text becomes the measure's
            // error. A genuine -1 has no pending error and passes.
            if (number == -1 && PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            return Graph::BigInt64{static_cast<int64_t>(number)};
        }
        case MeasureValueType::VarnelTimeDelta: {
            if (!py::isinstance(value, timeDeltaClass)) {
                return ProcessingError{
                    "Invalid measure type returned, expected 'VarnelTimeDelta', received " +
                    TypeRepr(value)};
            }
            Graph::GraphTimeDelta delta;
            if (!Python::ReadGraphTimeDelta(value.ptr(), delta)) {
                throw py::error_already_set();
            }
            return delta;
        }
        }
    } catch (const py::error_already_set& error) {
        // Taking the exception here also clears it from Python, so the conversions that follow
        // start without a pending error.
        return ProcessingError{ConversionText(error)};
    }
    // Reached only if the type holds none of the three handled values.
    return ProcessingError{"Invalid measure type returned, received " + TypeRepr(value)};
}

// The members own references, so a value of this type has to be created and destroyed while the
// Python lock is held.
struct AnnotationClasses {
    py::object mHorizontalRule;
    py::object mVerticalRule;
    py::object mTime;
};

// Unlike a measure, an item has no declared type, so its class selects the alternative. A bad
// value becomes an entry in the annotation's list, but a missing attribute passes on to the caller
// and stops the run.
AnnotationValue ConvertAnnotationItem(py::handle item, const AnnotationClasses& classes) {
    try {
        if (py::isinstance(item, classes.mHorizontalRule)) {
            const py::object level = item.attr("value");
            // The level's type is not checked beforehand: an integer converts, and a string raises
            // a TypeError that becomes the item's error.
            const double number = PyFloat_AsDouble(level.ptr());
            if (number == -1.0 && PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            if (!std::isfinite(number)) {
                return ProcessingError{"Annotation value is not a finite number"};
            }
            AnnotationValue rule(std::in_place_type<HorizontalRuleAnnotation>);
            std::get<HorizontalRuleAnnotation>(rule).mValue = number;
            return rule;
        }
        if (py::isinstance(item, classes.mVerticalRule)) {
            const py::object time = item.attr("time");
            // Checked before the read, so a plain number given as the time is named in the message
            // with its type.
            if (!py::isinstance(time, classes.mTime)) {
                return ProcessingError{"Invalid vertical rule time, expected 'VarnelTime', received " +
                                       TypeRepr(time)};
            }
            VerticalRuleAnnotation rule;
            if (!Python::ReadGraphTime(time.ptr(), rule.mTime)) {
                throw py::error_already_set();
            }
            return rule;
        }
    } catch (const py::error_already_set& error) {
        // A failed attribute read is the extension's error and ends the run.
        if (error.matches(PyExc_AttributeError)) {
            throw;
        }
        return ProcessingError{ConversionText(error)};
    }
    return ProcessingError{
        "Invalid annotation type returned, expected 'HorizontalRule' or 'VerticalRule', received " +
        TypeRepr(item)};
}

void AddProcessingError(std::vector<AnnotationValue>& values, std::string message) {
    values.emplace_back(std::in_place_type<ProcessingError>, ProcessingError{std::move(message)});
}

py::list IdList(const std::vector<std::string>& ids) {
    py::list list;
    for (const std::string& id : ids) {
        list.append(py::str(id));
    }
    return list;
}

} // namespace

// Holds what must be released in a set order: first the class object under the Python lock, then
// the module space it was loaded in.
struct Measurer::PythonState {
    explicit PythonState(Python::ModuleSpace space) : mModuleSpace(std::move(space)) {}
    ~PythonState() {
        {
            py::gil_scoped_acquire lock;
            // Emptied by hand because members are destroyed after this body, when the lock is no
            // longer held. The empty object then has no reference left to drop.
            mMeasurerClass = py::object();
        }
        // The module space takes the lock itself.
    }

    Python::ModuleSpace mModuleSpace;
    // Declared after the module space, so it is also destroyed before it.
    py::object mMeasurerClass;
};

// Does not report failure by itself; GetInfo shows it, and later runs answer with the recorded
// error. The path is stored first, so it is known even when loading fails.
Measurer::Measurer(Python::PythonManager& manager, MeasurerPath path)
    : mPython(std::make_unique<PythonState>(manager.CreateModuleSpace(&Measurer::LogPythonOutput))) {
    mInfo.mPath = std::move(path);
    if (mInfo.mPath.mEntryPoint.empty()) {
        Record(MeasurerErrorType::ModuleLoadError, "Entry point is empty");
        return;
    }
    // An entry point must name a module and a class in it, as in "pkg.MyMeasurer". A name without
    // a dot is refused before Python is entered.
    if (mInfo.mPath.mEntryPoint.find('.') == std::string::npos) {
        Record(MeasurerErrorType::ModuleLoadError, "invalid import path");
        return;
    }
    std::optional<Python::ExceptionInfo> error;
    mPython->mModuleSpace.Enter(&error, [this](Python::ModuleSpace::Active& active) {
        (void)Python::ImportFromPath(kRangeBasePath);
        (void)Python::ImportFromPath(kMeasureBasePath);
        // Added only after both base classes have been imported, so those two imports do not
        // depend on the extension's folder.
        active.AddPath(mInfo.mPath.mRootPath);
        LoadClass();
    });
    if (error) {
        VARNEL_LOG_INFO(Loggers::main, "Error while loading measurement: {}", error->value);
        for (const std::string& line : error->traceback) {
            VARNEL_LOG_INFO(Loggers::main, "  {}", line);
        }
        Record(MeasurerErrorType::ModuleLoadError, error->value, error->traceback);
        return;
    }
    // LoadClass can record an error without raising a Python exception, hence the second test. A
    // range class needs no declarations, since its measures are taken from each request.
    if (mInfo.mError || mIsRangeMeasurementsClass) {
        return;
    }
    // A separate entry lets a Python error raised by the declarations be recorded as a runtime
    // error, where the same error during the import is a load error. `error` is still empty here
    // because a failed first entry has returned.
    mPython->mModuleSpace.Enter(&error, [this](Python::ModuleSpace::Active&) {
        ValidateDeclarations();
    });
    if (error) {
        Record(MeasurerErrorType::ModuleRuntimeError, error->value, error->traceback);
    }
}

Measurer::~Measurer() = default;

MeasurerInfo Measurer::GetInfo() const {
    return mInfo;
}

MeasurementResult Measurer::RunMeasurementsOverWholeData(
    std::shared_ptr<Graph::AnalogDataCollection::Reader> reader,
    std::vector<std::string> measureIds) {
    // Read in its own statement, because the call below moves the reader and argument evaluation
    // has no fixed order. A null reader gets a default interval and is dealt with by the called
    // overload.
    const Graph::SampleInterval interval =
        reader != nullptr ? reader->GetSampleInterval() : Graph::SampleInterval{};
    return RunMeasurements(std::move(reader), interval, std::move(measureIds));
}

MeasurementResult Measurer::RunMeasurements(
    std::shared_ptr<Graph::AnalogDataCollection::Reader> reader, Graph::SampleInterval interval,
    std::vector<std::string> measureIds) {
    if (reader == nullptr) {
        // Without a span factory Run still reports an error state or an unknown id first, and only
        // then the interval error.
        return Run({}, interval, measureIds, nullptr);
    }
    const Graph::SampleInterval data = reader->GetSampleInterval();
    // Moves out of `reader`, so it may be called only once. The release hands the new reference to
    // Run, which has to take ownership of it.
    MeasurementResult result = Run(data, interval, measureIds, [&reader, interval]() -> _object* {
        return Python::ToPython(std::move(reader), interval).release().ptr();
    });
    // The reader goes with the run, also when no span was made.
    reader.reset();
    return result;
}

MeasurementResult Measurer::RunMeasurementsOverWholeData(Python::WaveformWrapper waveform,
                                                         std::vector<std::string> measureIds) {
    // Both handles must be set before the waveform is asked for its interval; an incomplete one
    // goes on with a default interval and is refused by the overload below.
    const Graph::SampleInterval interval = waveform.mReader != nullptr && waveform.mWaveform != nullptr
                                               ? Python::GetSampleInterval(waveform)
                                               : Graph::SampleInterval{};
    return RunMeasurements(std::move(waveform), interval, std::move(measureIds));
}

MeasurementResult Measurer::RunMeasurements(Python::WaveformWrapper waveform,
                                            Graph::SampleInterval interval,
                                            std::vector<std::string> measureIds) {
    // One missing handle is enough to treat the waveform as having no data.
    if (waveform.mReader == nullptr || waveform.mWaveform == nullptr) {
        return Run({}, interval, measureIds, nullptr);
    }
    const Graph::SampleInterval data = Python::GetSampleInterval(waveform);
    MeasurementResult result =
        Run(data, interval, measureIds, [&waveform, interval]() -> _object* {
            return Python::ToPython(std::move(waveform), interval).release().ptr();
        });
    // The handles go with the run, also when no span was made.
    waveform = Python::WaveformWrapper{};
    return result;
}

// Checks in this order: the measurer's state, the ids, the interval. All three return before
// Python is entered, and the span is created only after they pass. An expected failure is thus an
// error in the result and costs no Python call.
MeasurementResult Measurer::Run(Graph::SampleInterval dataInterval, Graph::SampleInterval interval,
                                const std::vector<std::string>& measureIds,
                                const std::function<_object*()>& makeSpan) {
    MeasurementResult result;
    if (mInfo.mError) {
        // Loading errors of every kind are passed on as a PythonError, also those found by the C++
        // checks, whose traceback is empty.
        result.mError = PythonError{mInfo.mError->mErrorMessage, mInfo.mError->mErrorTraceback};
        for (const std::string& id : measureIds) {
            result.mMeasureResults.push_back(
                MeasureResult{id, ProcessingError{"Measurer is in an error state"}});
        }
        return result;
    }
    // A range class accepts whatever ids are requested. Each is entered as a Float measure, so the
    // lookup during conversion finds it. This writes to mInfo, so runs on one Measurer must not
    // overlap.
    if (mIsRangeMeasurementsClass) {
        for (const std::string& id : measureIds) {
            mInfo.mMeasures.insert_or_assign(
                id, MeasureDescription{id, "", "", MeasureValueType::Float, ""});
        }
    } else {
        // The first unknown id ends the request: no measure is run and the result lists stay
        // empty, even if the other ids are valid.
        for (const std::string& id : measureIds) {
            if (mInfo.mMeasures.count(id) == 0) {
                result.mError = ProcessingError{"Unknown measure: '" + id + "'"};
                return result;
            }
        }
    }
    // Contains is asked only about an interval whose ends are in order; a null reader or waveform
    // is caught by the missing factory.
    if (!makeSpan || interval.mBegin > interval.mEnd || !dataInterval.Contains(interval)) {
        result.mError = ProcessingError{"Sample interval outside the data"};
        return result;
    }

    std::optional<Python::ExceptionInfo> error;
    mPython->mModuleSpace.Enter(&error, [&](Python::ModuleSpace::Active&) {
        _object* made = makeSpan();
        // Null from the factory means a Python error is pending, which has to be thrown to reach
        // `error`.
        if (made == nullptr) {
            throw py::error_already_set();
        }
        // Takes over the reference the factory released. Borrowing instead would leave the span,
        // and the data handles inside it, alive after the run.
        const py::object span = py::reinterpret_steal<py::object>(made);
        const py::object measureInstanceClass =
            Python::ImportFromPath("varnel.measurements.measure.MeasureInstance");
        const py::object timeDeltaClass = Python::ImportFromPath("varnel.data.VarnelTimeDelta");
        const py::object instance = mPython->mMeasurerClass(IdList(measureIds));

        // The clock starts after the imports and the construction of the span and the instance, so
        // their cost is not part of the reported time.
        const auto start = std::chrono::steady_clock::now();
        // A fresh list, so an extension that kept and changed the one given to its constructor
        // does not alter the names used for the run.
        const py::list names = IdList(measureIds);
        if (run_measurement(instance.ptr(), span.ptr(), names.ptr()) == 0) {
            throw py::error_already_set();
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        // 2,500,000 ns become 0.0025 s. The field is set only when the call succeeded.
        result.mExecutionTimeSeconds = static_cast<double>(elapsed.count()) / 1e9;

        // Outcomes follow the order of the request, and an id given twice is answered twice.
        for (const std::string& id : measureIds) {
            const py::object attribute = instance.attr(id.c_str());
            MeasureOutcome outcome;
            // An extension that writes self.x = 5 replaces the measure object instead of setting
            // its value; the message tells its author the right form.
            if (!py::isinstance(attribute, measureInstanceClass)) {
                outcome = ProcessingError{
                    "Measure value has been overwritten, use self.your_measure.value instead"};
            } else if (const py::object measureError = attribute.attr("error");
                       !measureError.is_none()) {
                // Only text of the wrong type is caught here and stays with this measure. A
                // missing label or description raises a Python error and ends the run.
                try {
                    outcome = MeasureError{ToText(measureError.attr("label")),
                                           ToText(measureError.attr("description"))};
                } catch (const py::cast_error& castError) {
                    outcome = ProcessingError{castError.what()};
                }
            } else if (const py::object value = attribute.attr("value"); value.is_none()) {
                // None means the extension never assigned a value, so an error is reported instead
                // of a made-up number.
                outcome = ProcessingError{"Not set by Measurer"};
            } else {
                // The lookup cannot fail, because each requested id was checked or entered above.
                outcome = ConvertMeasureValue(mInfo.mMeasures.at(id).mType, value, timeDeltaClass);
            }
            result.mMeasureResults.push_back(MeasureResult{id, std::move(outcome)});
        }

        // All declared annotations are answered, whichever measures were requested. A range class
        // has none, since its declarations are not read, and skips this loop with its imports.
        for (const auto& [id, description] : mInfo.mAnnotations) {
            const py::object annotationInstanceClass =
                Python::ImportFromPath("varnel.measurements.annotation.AnnotationInstance");
            const AnnotationClasses classes{
                Python::ImportFromPath("varnel.measurements.annotation.HorizontalRule"),
                Python::ImportFromPath("varnel.measurements.annotation.VerticalRule"),
                Python::ImportFromPath("varnel.data.VarnelTime")};
            AnnotationResult annotation{id, {}};
            const py::object attribute = instance.attr(id.c_str());
            if (!py::isinstance(attribute, annotationInstanceClass)) {
                AddProcessingError(annotation.mValues,
                    "Annotation value has been overwritten, use self.your_annotation.value instead");
            } else if (const py::object value = attribute.attr("value"); value.is_none()) {
                AddProcessingError(annotation.mValues, "Not set by Measurer");
            } else if (PySequence_Check(value.ptr()) != 0) {
                // Tuples and other sequences are taken as well as lists. A negative length means
                // that __len__ raised.
                const Py_ssize_t length = PySequence_Size(value.ptr());
                if (length < 0) {
                    throw py::error_already_set();
                }
                // The explicit error tells an empty list apart from an annotation that produced no
                // entry at all.
                if (length == 0) {
                    AddProcessingError(annotation.mValues, "Empty annotation list");
                }
                for (Py_ssize_t i = 0; i < length; ++i) {
                    // PySequence_GetItem returns a new reference, so it is taken over without
                    // another increment. If the sequence shrank after its length was read, the
                    // call gives null with an IndexError.
                    const py::object item =
                        py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
                    if (!item) {
                        throw py::error_already_set();
                    }
                    annotation.mValues.push_back(ConvertAnnotationItem(item, classes));
                }
            } else {
                // A single rule need not be wrapped in a list; it gives a list of one value.
                annotation.mValues.push_back(ConvertAnnotationItem(value, classes));
            }
            result.mAnnotationResults.push_back(std::move(annotation));
        }
    });
    if (error) {
        VARNEL_LOG_INFO(Loggers::main, "Error while running measurement: {}", error->value);
        for (const std::string& line : error->traceback) {
            VARNEL_LOG_INFO(Loggers::main, "  {}", line);
        }
        // Results added before the exception stay in place, so a run that failed among the
        // annotations still delivers its measures.
        result.mError = PythonError{error->value, error->traceback};
    }
    return result;
}

// Receives what Python prints. Leading whitespace is dropped, and text of nothing else is not
// logged, such as the newline print writes on its own. The return value counts the whole text, as
// a Python write does: "  hi\n" is logged from "hi" on and returns 5.
int Measurer::LogPythonOutput(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\n\v\f\r");
    if (begin != std::string::npos) {
        VARNEL_LOG_INFO(Loggers::main, "Python: {}", std::string_view(text).substr(begin));
    }
    return static_cast<int>(text.size());
}

// Puts the measurer in its error state; nothing here clears it again, and a later call replaces
// the earlier error. Range support is withdrawn with it.
void Measurer::Record(MeasurerErrorType type, std::string message,
                      std::vector<std::string> traceback) {
    mInfo.mSupportsRangeMeasurement = false;
    mInfo.mError = MeasurerError{type, std::move(message), std::move(traceback)};
}

// Runs inside the module space. A Python exception leaves through it to the constructor, while a
// class with the wrong base or version is recorded here directly.
void Measurer::LoadClass() {
    const py::object rangeBase = Python::ImportFromPath(kRangeBasePath);
    const py::object measureBase = Python::ImportFromPath(kMeasureBasePath);
    // Importing runs the module's top-level code, so errors raised there count as load errors.
    mPython->mMeasurerClass = Python::ImportFromPath(mInfo.mPath.mEntryPoint);
    const bool isRange = IsSubclass(mPython->mMeasurerClass, rangeBase);
    const bool isMeasure = IsSubclass(mPython->mMeasurerClass, measureBase);
    if (!isRange && !isMeasure) {
        Record(MeasurerErrorType::ModuleLoadError,
               fmt::format("'{}' must be a subclass of AnalogMeasurer", mInfo.mPath.mEntryPoint));
        return;
    }
    // For a class derived from both bases the range behaviour wins, though the version check below
    // still applies to it.
    mIsRangeMeasurementsClass = isRange;
    if (isMeasure && IsOlder(mInfo.mPath.mApiVersion, kRequiredApiVersion)) {
        Record(MeasurerErrorType::VersionError,
               fmt::format("API version {} is required for {}, please update your extension.json",
                           VersionText(kRequiredApiVersion), kMeasureBasePath));
    }
}

// Reads the class without creating an instance. A broken rule is thrown as DeclarationFailure and
// recorded at the end, while a Python exception passes through to the constructor. Checking stops
// at the first failure.
void Measurer::ValidateDeclarations() {
    const py::object measureClass = Python::ImportFromPath("varnel.measurements.measure.Measure");
    const py::object timeDeltaClass = Python::ImportFromPath("varnel.data.VarnelTimeDelta");
    const py::object measureBase = Python::ImportFromPath(kMeasureBasePath);
    const py::module_ builtins = py::module_::import("builtins");
    const py::object floatType = builtins.attr("float");
    const py::object intType = builtins.attr("int");
    // A borrowed handle is enough, because mPython keeps the class alive for the whole check.
    const py::handle cls = mPython->mMeasurerClass;

    try {
        const auto fail = [](std::string message) {
            throw DeclarationFailure{MeasurerErrorType::RuntimeError, std::move(message)};
        };
        // The tuple test must come before the size is read, which works on tuples only. The
        // returned tuple has two items and a string first, so callers can convert the name without
        // another test.
        const auto pair = [&fail](py::handle item, const char* kind) {
            if (!PyTuple_Check(item.ptr())) {
                fail(fmt::format("Invalid type for {} item, expected tuple", kind));
            }
            if (PyTuple_Size(item.ptr()) != 2) {
                fail(fmt::format("Invalid size for {} item, expected a 2 item tuple", kind));
            }
            const py::tuple tuple = py::reinterpret_borrow<py::tuple>(item);
            if (!PyUnicode_Check(tuple[0].ptr())) {
                fail(fmt::format("Invalid {} name, expected string", kind));
            }
            return tuple;
        };
        // A wrong text type becomes a declaration failure; a missing attribute stays a Python
        // error and is recorded as a runtime error with its traceback.
        const auto text = [](py::handle object, const char* attribute) {
            try {
                return ToText(object.attr(attribute));
            } catch (const py::cast_error& error) {
                throw DeclarationFailure{MeasurerErrorType::RuntimeError, error.what()};
            }
        };

        if (!py::hasattr(cls, "_get_measures")) {
            fail("Missing _get_measures");
        }
        // Called on the class itself, so it has to work without an instance.
        const py::object measures = cls.attr("_get_measures")();
        if (measures.is_none()) {
            fail("Unexpected return value from _get_measures");
        }
        for (const py::handle item : measures) {
            const py::tuple tuple = pair(item, "measure");
            if (!py::isinstance(tuple[1], measureClass)) {
                fail("Invalid measure type, expected Measure");
            }
            const py::object measure = tuple[1];
            const py::object type = measure.attr("type");
            MeasureDescription description;
            // Types are compared with Python's ==, so a measure declared as bool matches neither
            // float nor int and is refused, although a bool value is accepted when a result is
            // converted.
            if (type.equal(floatType)) {
                description.mType = MeasureValueType::Float;
            } else if (type.equal(intType)) {
                description.mType = MeasureValueType::Int;
            } else if (type.equal(timeDeltaClass)) {
                description.mType = MeasureValueType::VarnelTimeDelta;
            } else {
                // This call throws, so the description always has a type once the chain is passed.
                fail(fmt::format("Unexpected Measure type: {}", py::str(type).cast<std::string>()));
            }
            description.mId = tuple[0].cast<std::string>();
            description.mLabel = text(measure, "label");
            description.mDescription = text(measure, "description");
            description.mUnits = text(measure, "units");
            // A name that occurs twice keeps the later declaration.
            mInfo.mMeasures.insert_or_assign(description.mId, description);
        }

        if (!py::hasattr(cls, "_get_annotations")) {
            fail("Missing _get_annotations");
        }
        const py::object annotations = cls.attr("_get_annotations")();
        if (annotations.is_none()) {
            fail("Unexpected return value from _get_annotations");
        }
        for (const py::handle item : annotations) {
            const py::tuple tuple = pair(item, "annotation");
            AnnotationDescription description;
            description.mId = tuple[0].cast<std::string>();
            for (const py::handle measureId : tuple[1]) {
                if (!PyUnicode_Check(measureId.ptr())) {
                    fail("Invalid annotation measure, expected string");
                }
                description.mDependentMeasures.push_back(measureId.cast<std::string>());
            }
            mInfo.mAnnotations.insert_or_assign(description.mId, std::move(description));
        }

        // An inherited method is the very same function object as the base's, so a differing
        // identity shows that the class, or one between it and the base, defines its own.
        const bool overridesRange =
            !cls.attr("measure_range").is(measureBase.attr("measure_range"));
        if (!overridesRange) {
            fail("Missing functions `measure_range` and `measure_point`, must implement at least one");
        }
        // Set last, so the flag is true only for a class that passed all the checks.
        mInfo.mSupportsRangeMeasurement = true;
    } catch (const DeclarationFailure& failure) {
        Record(failure.mType, failure.mMessage);
    }
}

} // namespace Varnel
