/*
 * Runs one Python analyzer class in a module space of its own, from import to a ready instance.
 * The constructor imports the class and reads its declared settings, SetSettings creates the
 * instance and reads its result types, and SetAnalyzerDataCollection hands over the input frames.
 * The last two may come in either order, and mPhase moves from 0 to 1 once both have succeeded.
 * The Read helpers check what Python declared and throw PythonValidationError, which is turned
 * into a recorded error, as Python exceptions are. Callers therefore have to look at GetError
 * after each step, and a call made after an error throws.
 */
#include "hla_node/high_level_analyzer.h"

#include "frame_db/frame_collections.h"
#include "hla_python_state.h"
#include "named_pipe/named_pipe.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/exception_info.h"
#include "varnel_python/manager.h"
#include "varnel_python/module_space.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>

namespace py = pybind11;

namespace Varnel::Graph {

namespace {

constexpr const char* kFrameClassPath = "varnel.analyzers.high_level_analyzer.AnalyzerFrame";
constexpr const char* kBaseClassPath = "varnel.analyzers.high_level_analyzer.HighLevelAnalyzer";

// Marked noreturn so that value-returning readers can end on a call to it without a return
// statement.
[[noreturn]] void Refuse(std::string message) {
    throw PythonValidationError(std::move(message));
}

// Python's bool is a subclass of int and passes too: True is read as 1.0.
bool IsNumber(py::handle value) {
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
}

// One declared bound of a number setting: empty when absent, None or
// infinite; a value that is not a number, or NaN, is refused.
std::optional<double> ReadBound(const py::dict& entry, const char* key, const std::string& name) {
    if (!entry.contains(key)) {
        return std::nullopt;
    }
    py::object value = entry[key];
    if (value.is_none()) {
        return std::nullopt;
    }
    if (IsNumber(value)) {
        const double number = PyFloat_AsDouble(value.ptr());
        // An int too large for a double, such as 10**400, makes the conversion return -1.0 with
        // OverflowError set. Without this check the -1.0 would be taken for a declared bound.
        Python::ThrowIfPythonError();
        if (std::isinf(number)) {
            return std::nullopt;
        }
        // NaN falls through to the refusal below, together with values that are not numbers.
        if (!std::isnan(number)) {
            return number;
        }
    }
    Refuse(std::string("Expected floating point value for ") + key + " in '" + name +
           "' setting, but received " + Python::Repr(value));
}

// The attribute, or null when the object has none (AttributeError). Any
// other error raised while reading it propagates as a Python error.
py::object ReadOptionalAttribute(const py::object& object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        // The error must be cleared here, or it would stay pending and surface in a later,
        // unrelated Python call.
        PyErr_Clear();
        return py::object();
    }
    // PyObject_GetAttrString returns a new reference, so it is taken over without raising the
    // count; borrowing it would leak the object.
    return py::reinterpret_steal<py::object>(value);
}

// Turns one declared entry into a descriptor, throwing at the first part that does not fit, so a
// caller never gets a half-filled one. For example {"type": "number", "label": "Rate",
// "min_value": 2} gives minimum 2.0 and an empty maximum.
HlaSettingDescriptor ReadDescriptor(const std::string& name, py::handle value) {
    if (!py::isinstance<py::dict>(value)) {
        Refuse("Expected dict for '" + name + "' setting");
    }
    py::dict entry = py::reinterpret_borrow<py::dict>(value);
    if (!entry.contains("type") || !py::isinstance<py::str>(entry["type"])) {
        Refuse("Invalid setting type");
    }
    if (!entry.contains("label") || !py::isinstance<py::str>(entry["label"])) {
        Refuse("Invalid setting type");
    }
    HlaSettingDescriptor descriptor;
    descriptor.name = name;
    descriptor.label = py::cast<std::string>(entry["label"]);
    const std::string type = py::cast<std::string>(entry["type"]);
    if (type == HlaStringSetting::kVariantId) {
        descriptor.info = HlaStringSetting{};
    } else if (type == HlaNumberSetting::kVariantId) {
        HlaNumberSetting number;
        number.minimum = ReadBound(entry, "min_value", name);
        number.maximum = ReadBound(entry, "max_value", name);
        descriptor.info = number;
    } else if (type == HlaChoicesSetting::kVariantId) {
        // Asks only for something that can be iterated, so a tuple or a generator is accepted as
        // well as a list. The order of iteration becomes the order of the choices.
        if (!entry.contains("choices") || !py::isinstance<py::iterable>(entry["choices"])) {
            Refuse("Expected iterable object in '" + name + "' setting");
        }
        HlaChoicesSetting choices;
        for (py::handle choice : py::reinterpret_borrow<py::iterable>(entry["choices"])) {
            if (!py::isinstance<py::str>(choice)) {
                Refuse("");
            }
            choices.choices.push_back(py::cast<std::string>(choice));
        }
        if (choices.choices.empty()) {
            Refuse("Expected at least 1 choice in '" + name + "' setting");
        }
        descriptor.info = std::move(choices);
    } else {
        Refuse("Unknown setting type: " + type);
    }
    return descriptor;
}

// One bad entry refuses the whole declaration: the exception leaves before the map is returned, so
// the caller's member keeps its former content. The same name goes into the key and the
// descriptor, which keeps the two equal.
std::unordered_map<std::string, HlaSettingDescriptor> ReadDescriptors(py::handle declared) {
    if (!py::isinstance<py::dict>(declared)) {
        Refuse("Expected dict for settings");
    }
    std::unordered_map<std::string, HlaSettingDescriptor> descriptors;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(declared)) {
        if (!py::isinstance<py::str>(key)) {
            Refuse("Expected string for setting key");
        }
        std::string name = py::cast<std::string>(key);
        descriptors.insert_or_assign(name, ReadDescriptor(name, value));
    }
    return descriptors;
}

// Works like ReadDescriptors, except that "format" may be missing: the type is then still listed,
// with an empty format.
std::unordered_map<std::string, HlaResultType> ReadResultTypes(py::handle declared) {
    if (!py::isinstance<py::dict>(declared)) {
        Refuse("Expected dict for 'result_types' settings");
    }
    std::unordered_map<std::string, HlaResultType> types;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(declared)) {
        if (!py::isinstance<py::str>(key)) {
            Refuse("Expected string for key in 'result_types'");
        }
        if (!py::isinstance<py::dict>(value)) {
            Refuse("Expected dict for result type settings");
        }
        HlaResultType type;
        type.name = py::cast<std::string>(key);
        py::object entry = py::reinterpret_borrow<py::object>(value);
        // Goes through the object's own methods, so a dict subclass that overrides them is asked
        // in its own way.
        if (py::cast<bool>(entry.attr("__contains__")("format"))) {
            py::object format = entry.attr("__getitem__")("format");
            if (!py::isinstance<py::str>(format)) {
                Refuse("Expected string for result type format");
            }
            type.format = py::cast<std::string>(format);
        }
        types.insert_or_assign(type.name, std::move(type));
    }
    return types;
}

} // namespace

// The base class is initialized before the member, so it copies the text before the move empties
// the parameter.
PythonValidationError::PythonValidationError(std::string message)
    : std::runtime_error(message), mMessage(std::move(message)) {}

// Dropping the last reference to a Python object can run Python code, so the references are
// released inside the space. With none held, the space need not be entered at all. No exception
// may leave a destructor, hence the ignored failure and the catch-all.
HighLevelAnalyzer::PythonState::~PythonState() {
    if (!mExtensionClass && !mInstance && !mFrameClass) {
        return;
    }
    std::optional<Python::ExceptionInfo> ignored;
    try {
        mSpace.Enter(&ignored, [this](Python::ModuleSpace::Active&) {
            mExtensionClass = py::object();
            mInstance = py::object();
            mFrameClass = py::object();
        });
    } catch (...) {
        // Nothing more can be done with a space that fails to enter.
    }
}

// Python failures while loading do not throw but end up in mError. The print callback keeps
// `this`, so the object must stay at its address for as long as the module space can print.
HighLevelAnalyzer::HighLevelAnalyzer(Python::PythonManager& manager,
                                     const std::filesystem::path& rootPath,
                                     std::string entryPoint, NamedPipe* pipe)
    : mOutput(std::make_shared<AnalyzerDataCollection>()), mPipe(pipe) {
    mPython = std::make_unique<PythonState>(
        manager.CreateModuleSpace([this](const std::string& text) { return Print(text); }));
    if (entryPoint.empty()) {
        SetError(ErrorType::ModuleLoadError, "Entry point is empty", {});
        return;
    }

    std::optional<Python::ExceptionInfo> failure;
    mPython->mSpace.Enter(&failure, [&](Python::ModuleSpace::Active& active) {
        mPython->mFrameClass = Python::ImportFromPath(kFrameClassPath);
        // Converts decode()'s results; imported once per process.
        py::module_::import("varnel.data.frame");
        // The base class and the frame class are imported before the extension's folder joins the
        // path, so they are looked up without it.
        py::object base = Python::ImportFromPath(kBaseClassPath);
        active.AddPath(rootPath);
        mPython->mExtensionClass = Python::ImportFromPath(entryPoint);
        const int subclass = PyObject_IsSubclass(mPython->mExtensionClass.ptr(), base.ptr());
        // -1 means the check itself raised, for example because the entry point names a function
        // and not a class. That error is cleared and the case gets the same message as an
        // unrelated class.
        if (subclass < 0) {
            PyErr_Clear();
        }
        if (subclass != 1) {
            SetError(ErrorType::ModuleLoadError,
                     entryPoint + " must be a subclass of HighLevelAnalyzer", {});
        }
    });
    if (failure) {
        SetError(ErrorType::ModuleLoadError, failure->value, failure->traceback);
    }
    // The settings are read only from a class that loaded and passed the check. `failure` is still
    // empty past this point, since a value would have set mError, so it can be used again below.
    if (mError != ErrorType::None) {
        return;
    }

    try {
        mPython->mSpace.Enter(&failure, [&](Python::ModuleSpace::Active&) {
            py::object& cls = mPython->mExtensionClass;
            py::object declared;
            // Called on the class, since the settings must be known before an instance can be
            // created with them.
            py::object method = ReadOptionalAttribute(cls, "_get_settings_serialized");
            if (method) {
                declared = method();
            }
            if (!declared || declared.is_none()) {
                SetError(ErrorType::ModuleRuntimeError, "Missing _get_settings_serialized", {});
                return;
            }
            mSettingDescriptors = ReadDescriptors(declared);
        });
    } catch (const PythonValidationError& error) {
        SetError(ErrorType::ModuleRuntimeError, "Error loading capabilities: " + error.mMessage,
                 {});
    }
    if (failure) {
        SetError(ErrorType::ModuleRuntimeError, failure->value, failure->traceback);
    }
}

// Defined here, where the full definition of PythonState is visible for deleting it.
HighLevelAnalyzer::~HighLevelAnalyzer() = default;

// Creates the instance, which can take settings only once; a second call throws, and new values
// need a new HighLevelAnalyzer.
void HighLevelAnalyzer::SetSettings(const HlaSettingValues& settings) {
    if (mError != ErrorType::None || mPhase != 0 || mSettingsApplied) {
        throw std::runtime_error("Tried setting settings when not expected");
    }
    std::optional<Python::ExceptionInfo> failure;
    bool creationFailed = false;
    try {
        mPython->mSpace.Enter(&failure, [&](Python::ModuleSpace::Active&) {
            py::dict values;
            for (const auto& [name, value] : settings) {
                if (const auto* text = std::get_if<std::string>(&value)) {
                    values[py::str(name)] = py::str(*text);
                } else {
                    // Numbers reach Python as float, so a setting of 5 arrives as 5.0.
                    values[py::str(name)] = py::float_(std::get<double>(value));
                }
            }
            // The inner Enter has an ExceptionInfo of its own, so an exception from the analyzer's
            // constructor is reported as ObjectCreationError, while one raised when reading
            // result_types is a ModuleRuntimeError.
            std::optional<Python::ExceptionInfo> creation;
            mPython->mSpace.Enter(&creation, [&](Python::ModuleSpace::Active&) {
                mPython->mInstance = mPython->mExtensionClass(values);
            });
            if (creation) {
                creationFailed = true;
                SetError(ErrorType::ObjectCreationError, creation->value, creation->traceback);
                return;
            }
            // Read from the instance, so a value assigned in the analyzer's constructor counts as
            // well as one on the class. Without the attribute mResultTypes stays as it was.
            py::object declared = ReadOptionalAttribute(mPython->mInstance, "result_types");
            if (declared) {
                mResultTypes = ReadResultTypes(declared);
            }
        });
    } catch (const PythonValidationError& error) {
        SetError(ErrorType::ModuleRuntimeError, error.mMessage, {});
    }
    if (failure) {
        SetError(ErrorType::ModuleRuntimeError, failure->value, failure->traceback);
    }
    if (creationFailed || failure) {
        return;
    }
    mSettingsApplied = true;
    // Settings given before the input leave the phase at 0; SetAnalyzerDataCollection then moves
    // it to 1.
    if (mInput) {
        mPhase = 1;
    }
}

void HighLevelAnalyzer::SetAnalyzerDataCollection(
    std::shared_ptr<AnalyzerDataCollection> collection) {
    if (mError != ErrorType::None || mPhase != 0 || mInput) {
        collection.reset();
        throw std::runtime_error("Tried setting analyzer data collection when not expected");
    }
    mInput = std::move(collection);
    if (mSettingsApplied) {
        mPhase = 1;
    }
}

// Joins the message, or the name of the error if there is none, with one line per traceback entry:
// "bad" with two entries gives three lines and no newline at the end.
std::string HighLevelAnalyzer::GetErrorText() const {
    std::string text =
        mErrorMessage.empty() ? std::string(EnumToString(mError)) : mErrorMessage;
    for (const auto& line : mErrorTraceback) {
        text += '\n';
        text += line;
    }
    return text;
}

void HighLevelAnalyzer::SetError(ErrorType error, std::string message,
                                 std::vector<std::string> traceback) {
    // The first error stops the host; an error is never replaced by a later one.
    if (mError != ErrorType::None) {
        return;
    }
    mError = error;
    mErrorMessage = std::move(message);
    mErrorTraceback = std::move(traceback);
}

// Reports the full length even for text that is dropped, so Python code that prints sees no short
// write and carries on.
int HighLevelAnalyzer::Print(const std::string& text) {
    const int length = static_cast<int>(text.size());
    if (mPipe == nullptr) {
        return length;
    }
    // The new text is counted before it is queued, so a single text longer than the limit is
    // dropped even when the queue is empty.
    if (mPipe->GetQueuedByteCount() + text.size() > kMaxQueuedOutputBytes) {
        // Warns once per analyzer. Later text is still written whenever the queue has room again.
        if (!mOutputDropped) {
            mOutputDropped = true;
            VARNEL_LOG_WARN(Loggers::python,
                            "High-level analyzer output dropped: more than {} bytes queued",
                            kMaxQueuedOutputBytes);
        }
        return length;
    }
    mPipe->Write(text);
    if (mPipe->TryConnect()) {
        mPipe->Flush(0);
    }
    return length;
}

} // namespace Varnel::Graph
