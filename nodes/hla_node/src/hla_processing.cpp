// Frame processing of the high-level analyzer host: input frames go to the
// instance's decode() one at a time, in time-boxed batches; what it returns
// is converted, checked for time order and appended to the output.

#include "hla_node/high_level_analyzer.h"

#include "frame_db/frame_collections.h"
#include "hla_python_state.h"
#include "varnel_python/exception_info.h"
#include "varnel_python/frame_module.h"
#include "varnel_python/python_task_manager.h"
#include "varnel_python/timing_module.h"

#include <Python.h>
#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>

namespace py = pybind11;

namespace Varnel::Graph {

namespace {

// The longest stretch of decoding in one entry into the module space.
constexpr std::chrono::milliseconds kSlice{2};

// repr() of the task cancel exception, the message of a cancelled analysis.
constexpr const char* kCancelledMessage = "BaseException('python task was cancelled')";

py::object Steal(PyObject* object) {
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

PyObject* ToPythonValue(const FrameV2Value& value) {
    switch (value.index()) {
    case 0: {
        const auto& text = std::get<std::string>(value);
        // Text from an analyzer is meant to be UTF-8; stray bytes do not stop
        // the analysis.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    case 1:
        return PyLong_FromLongLong(std::get<int64_t>(value));
    case 2: {
        const auto& bytes = std::get<ByteString>(value);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    }
    case 3:
        return PyFloat_FromDouble(std::get<double>(value));
    default:
        return PyBool_FromLong(std::get<bool>(value) ? 1 : 0);
    }
}

// AnalyzerFrame(type, begin, end, data) for one input frame.
py::object ToPythonFrame(const py::object& frameClass, const FrameV2Data& frame) {
    py::object type = Steal(PyUnicode_DecodeUTF8(
        frame.mType.data(), static_cast<Py_ssize_t>(frame.mType.size()), "replace"));
    py::object begin = Steal(Python::MakeGraphTime(frame.mGraphInterval.mBegin));
    py::object end = Steal(Python::MakeGraphTime(frame.mGraphInterval.mEnd));
    py::object data = Steal(PyDict_New());
    for (const auto& field : frame.mData) {
        py::object value = Steal(ToPythonValue(field.mValue));
        if (PyDict_SetItemString(data.ptr(), field.mName.c_str(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    PyObject* arguments[] = {type.ptr(), begin.ptr(), end.ptr(), data.ptr()};
    return Steal(PyObject_Vectorcall(frameClass.ptr(), arguments, 4, nullptr));
}

PyObject* DecodeName() {
    // Kept for the life of the process: the interpreter is never finalised.
    static PyObject* const name = PyUnicode_InternFromString("decode");
    return name;
}

bool IsIterable(PyObject* object) {
    return Py_TYPE(object)->tp_iter != nullptr || PySequence_Check(object) != 0;
}

std::chrono::nanoseconds BudgetOf(int64_t milliseconds) {
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max() / 1'000'000;
    if (milliseconds > kLargest) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0));
}

} // namespace

// Marks the running thread as the one decoding for its host while the decode
// step runs, so that Cancel can interrupt it. On leaving, a cancel exception
// that was raised but not delivered is withdrawn: it must not strike later,
// unrelated Python code of the thread. Lives with the interpreter lock held.
class HighLevelAnalyzer::DecodeScope {
public:
    explicit DecodeScope(HighLevelAnalyzer& host)
        : mHost(host), mThread(PyThread_get_thread_ident()) {
        mHost.mDecodingThread.store(mThread);
    }
    ~DecodeScope() {
        mHost.mDecodingThread.store(0);
        if (mHost.mCancelRequested.load()) {
            PyThreadState_SetAsyncExc(mThread, nullptr);
        }
    }
    DecodeScope(const DecodeScope&) = delete;
    DecodeScope& operator=(const DecodeScope&) = delete;

private:
    HighLevelAnalyzer& mHost;
    unsigned long mThread;
};

bool HighLevelAnalyzer::ProcessFrames(int64_t budgetMilliseconds, bool* moreAvailable) {
    if (!IsReady()) {
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto budget = BudgetOf(budgetMilliseconds);

    AnalyzerDataCollection::Reader reader = mInput->GetReader();
    const uint64_t end = reader.GetLastIndex();
    uint64_t index = std::max(mNextInputIndex, reader.GetFirstIndex());
    if (index >= end) {
        mNextInputIndex = end;
        if (moreAvailable != nullptr) {
            *moreAvailable = false;
        }
        return true;
    }
    for (;;) {
        bool budgetUsed = false;
        if (!DecodeSlice(reader, index, end, start, budget, budgetUsed)) {
            std::cout << "Error while processing frames: " << EnumToString(mError) << " - "
                      << mErrorMessage << std::endl;
            return false;
        }
        if (budgetUsed || index == end) {
            if (moreAvailable != nullptr) {
                *moreAvailable = index != end;
            }
            mNextInputIndex = index;
            return true;
        }
    }
}

// One entry into the module space, which costs far more than decoding a
// frame, decodes frames until the slice's time, the budget or the input is
// used up; other Python work interleaves between slices.
bool HighLevelAnalyzer::DecodeSlice(const AnalyzerDataCollection::Reader& reader,
                                    uint64_t& index, uint64_t end,
                                    std::chrono::steady_clock::time_point start,
                                    std::chrono::nanoseconds budget, bool& budgetUsed) {
    bool success = false;
    bool cancelled = mCancelRequested.load();
    std::optional<Python::ExceptionInfo> failure;
    if (!cancelled) {
        mPython->mSpace.Enter(&failure, [&](Python::ModuleSpace::Active&) {
            DecodeScope decoding(*this);
            // A cancel that came before this thread was marked is seen here.
            if (mCancelRequested.load()) {
                cancelled = true;
                return;
            }
            const auto sliceStart = std::chrono::steady_clock::now();
            for (;;) {
                const FrameV2Data& frame = reader[index];
                DecodeFrame(frame);
                mLastProcessedEnd = frame.mGraphInterval.mEnd;
                ++index;
                const auto now = std::chrono::steady_clock::now();
                budgetUsed = now - start >= budget;
                if (budgetUsed || index == end || now - sliceStart >= kSlice) {
                    break;
                }
            }
            success = true;
        });
    }
    if (cancelled) {
        ReplaceError(ErrorType::ModuleRuntimeError, kCancelledMessage, {});
        return false;
    }
    if (!success) {
        if (failure) {
            ReplaceError(ErrorType::ModuleRuntimeError, failure->value, failure->traceback);
        } else {
            if (mError == ErrorType::None) {
                mError = ErrorType::RuntimeError;
            }
            if (mErrorMessage.empty()) {
                mErrorMessage = "Unexpected error while processing frame data";
            }
            mErrorTraceback.clear();
        }
    }
    return success;
}

void HighLevelAnalyzer::DecodeFrame(const FrameV2Data& frame) {
    py::object input = ToPythonFrame(mPython->mFrameClass, frame);
    py::object result =
        Steal(PyObject_CallMethodOneArg(mPython->mInstance.ptr(), DecodeName(), input.ptr()));
    if (result.is_none()) {
        return;
    }
    const int isFrame = PyObject_IsInstance(result.ptr(), mPython->mFrameClass.ptr());
    if (isFrame < 0) {
        throw py::error_already_set();
    }
    if (isFrame == 1) {
        AddResultFrame(result.ptr());
    } else if (IsIterable(result.ptr())) {
        py::object items = Steal(PyObject_GetIter(result.ptr()));
        while (PyObject* next = PyIter_Next(items.ptr())) {
            py::object item = py::reinterpret_steal<py::object>(next);
            AddResultFrame(item.ptr());
        }
        Python::ThrowIfPythonError();
    } else {
        ReplaceError(ErrorType::ModuleRuntimeError,
                     "Expected AnalyzerFrame or iterable list of dictionaries from decode()", {});
    }
}

void HighLevelAnalyzer::AddResultFrame(_object* result) {
    FrameV2Data frame;
    if (!Python::ParseFrameV2Object(result, frame)) {
        throw py::error_already_set();
    }
    const GraphInterval& times = frame.mGraphInterval;
    if (!(times.mBegin < times.mEnd)) {
        ReplaceError(ErrorType::RuntimeError,
                     fmt::format("Invalid begin/end time for frame type '{}', begin must be less "
                                 "than end.",
                                 frame.mType),
                     {});
        return;
    }
    if (mLastOutputEnd && times.mBegin < *mLastOutputEnd) {
        ReplaceError(ErrorType::RuntimeError,
                     fmt::format("Invalid begin time for frame type '{}', begin must start after "
                                 "the previous frame.",
                                 frame.mType),
                     {});
        return;
    }
    const GraphTime frameEnd = times.mEnd;
    mOutput->PushBack(std::move(frame));
    mLastOutputEnd = frameEnd;
}

bool HighLevelAnalyzer::HasUnprocessedFrames() const {
    if (!IsReady()) {
        return false;
    }
    AnalyzerDataCollection::Reader reader = mInput->GetReader();
    return mNextInputIndex < reader.GetLastIndex();
}

std::optional<HlaProgress> HighLevelAnalyzer::GetProgress() const {
    if (!mInput) {
        return std::nullopt;
    }
    AnalyzerDataCollection::Reader input = mInput->GetReader();
    AnalyzerDataCollection::Reader output = mOutput->GetReader();
    HlaProgress progress;
    if (!input.Empty()) {
        progress.mAvailable.mBegin = input[input.GetFirstIndex()].mGraphInterval.mBegin;
        progress.mAvailable.mEnd = input[input.GetLastIndex() - 1].mGraphInterval.mEnd;
    }
    progress.mProcessed.mBegin = progress.mAvailable.mBegin;
    progress.mProcessed.mEnd = mLastProcessedEnd.value_or(progress.mAvailable.mBegin);
    progress.mFramesAnalyzed = output.GetLastIndex();
    return progress;
}

void HighLevelAnalyzer::Cancel() {
    mCancelRequested.store(true);
    if (mDecodingThread.load() == 0) {
        return;
    }
    // The decoding thread clears its mark with the interpreter lock held, so
    // a mark seen under the lock belongs to a decode step still running.
    py::gil_scoped_acquire gil;
    const unsigned long thread = mDecodingThread.load();
    if (thread != 0) {
        RaisePythonTaskCancel(thread);
    }
}

void HighLevelAnalyzer::ReplaceError(ErrorType error, std::string message,
                                     std::vector<std::string> traceback) {
    mError = error;
    mErrorMessage = std::move(message);
    mErrorTraceback = std::move(traceback);
}

} // namespace Varnel::Graph
