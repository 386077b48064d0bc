#pragma once

// The host of one Python high-level analyzer: a user's class, named by an
// entry point under an extension directory, loaded into a module space of its
// own, checked, and created with the caller's settings. Failures of the
// extension are recorded as an error kind, message and traceback; the host
// never passes a Python error to its caller.
//
// Once it has its settings and its input frames, ProcessFrames feeds the
// input frames one by one to the instance's decode() in time-boxed batches
// and appends what decode() returns, in time order, to the output collection.
//
// Threads: the host has no lock; its client serialises every call, except
// Cancel, which any thread may call at any time. Each call into Python takes
// the interpreter lock for the calling thread.

#include "frame_db/frame_collections.h"
#include "hla_node/hla_setting_descriptors.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct _object;

namespace Varnel {
class NamedPipe;
namespace Python {
class PythonManager;
}
} // namespace Varnel

namespace Varnel::Graph {

using HlaSettingValue = std::variant<std::string, double>;
using HlaSettingValues = std::unordered_map<std::string, HlaSettingValue>;

// A value returned by an extension has the wrong shape. Caught by the host.
class PythonValidationError : public std::runtime_error {
public:
    explicit PythonValidationError(std::string message);
    std::string mMessage;
};

VARNEL_REFLECTED_ENUM(HlaErrorType, int32_t, None = 0, ModuleLoadError = 1,
                      ObjectCreationError = 2, ModuleRuntimeError = 3, RuntimeError = 4);

// How far an analysis has come.
struct HlaProgress {
    // From the begin of the first input frame still held to the end of the
    // last one; both zero while the input holds no frame.
    GraphInterval mAvailable;
    // From that same begin to the end of the last frame handed to decode();
    // empty (both ends at that begin) before the first.
    GraphInterval mProcessed;
    // Frames appended to the output so far.
    uint64_t mFramesAnalyzed = 0;
};

class HighLevelAnalyzer {
public:
    using ErrorType = HlaErrorType;

    // Queued console text above this many bytes is dropped (logged once).
    static constexpr uint64_t kMaxQueuedOutputBytes = 1024 * 1024;

    // Loads the class named by `entryPoint` from under `rootPath` and reads
    // its settings. `pipe` (may be null, not owned, must outlive the host)
    // receives what the extension prints. Throws only for a failure to create
    // the module space and for non-Python failures such as an entry point
    // without a dot (std::runtime_error "invalid import path").
    HighLevelAnalyzer(Python::PythonManager& manager, const std::filesystem::path& rootPath,
                      std::string entryPoint, NamedPipe* pipe);
    ~HighLevelAnalyzer();
    HighLevelAnalyzer(const HighLevelAnalyzer&) = delete;
    HighLevelAnalyzer& operator=(const HighLevelAnalyzer&) = delete;

    // Creates the instance and reads its result types. Throws
    // std::runtime_error "Tried setting settings when not expected" out of turn.
    void SetSettings(const HlaSettingValues& settings);
    // Attaches the input frames. Throws std::runtime_error "Tried setting
    // analyzer data collection when not expected" out of turn.
    void SetAnalyzerDataCollection(std::shared_ptr<AnalyzerDataCollection> collection);

    [[nodiscard]] ErrorType GetError() const { return mError; }
    [[nodiscard]] std::string GetErrorMessage() const { return mErrorMessage; }
    [[nodiscard]] std::vector<std::string> GetErrorTraceback() const { return mErrorTraceback; }
    // The message (or the kind's name when empty), then each traceback line
    // after a line feed.
    [[nodiscard]] std::string GetErrorText() const;
    [[nodiscard]] const std::unordered_map<std::string, HlaSettingDescriptor>&
    GetSettingDescriptors() const {
        return mSettingDescriptors;
    }
    [[nodiscard]] const std::unordered_map<std::string, HlaResultType>& GetResultTypes() const {
        return mResultTypes;
    }
    [[nodiscard]] bool HasSettings() const { return mSettingsApplied; }
    [[nodiscard]] AnalyzerDataCollection* GetInputCollection() const { return mInput.get(); }
    [[nodiscard]] std::shared_ptr<AnalyzerDataCollection> GetOutputCollection() const {
        return mOutput;
    }
    // 0 while setting up, 1 once the settings and the input are in place.
    [[nodiscard]] int32_t GetPhase() const { return mPhase; }

    // Decodes input frames, starting with the first one not yet decoded, until
    // `budgetMilliseconds` have passed (checked after each frame, so at least
    // one frame is decoded) or the input is used up. `moreAvailable` (may be
    // null) is set to whether input frames remain. Returns false when a
    // frame's Python step failed (decode() raised, a result did not convert,
    // or the run was cancelled): the error is recorded, a line "Error while
    // processing frames: <kind> - <message>" goes to standard output and the
    // frames of this call will not be decoded again. Results that break the
    // time order, or a decode() result of the wrong kind, record an error but
    // let the batch go on. Does nothing and returns true unless IsReady().
    // Throws what the output collection throws when it refuses a frame.
    // The module space (and with it the interpreter lock) is entered once per
    // slice of up to 2 ms of decoding, so other Python work interleaves
    // between slices.
    bool ProcessFrames(int64_t budgetMilliseconds, bool* moreAvailable);
    // No error, and both the settings and the input are in place.
    [[nodiscard]] bool IsReady() const { return mError == ErrorType::None && mPhase == 1; }
    // Ready, and the input holds frames that were not decoded yet.
    [[nodiscard]] bool HasUnprocessedFrames() const;
    // Empty while no input is attached.
    [[nodiscard]] std::optional<HlaProgress> GetProgress() const;

    // Stops the analysis for good, from any thread: Python code that a
    // ProcessFrames call is running receives the task cancel exception
    // (BaseException "python task was cancelled"), so that call returns false;
    // a later call records the same error without calling Python. Safe to call
    // more than once; each call raises the exception again while decode()
    // still runs. Must not be called from inside the extension's own code.
    void Cancel();

private:
    struct PythonState;
    class DecodeScope;

    void SetError(ErrorType error, std::string message, std::vector<std::string> traceback);
    // Frame processing records each failure, replacing an earlier one.
    void ReplaceError(ErrorType error, std::string message, std::vector<std::string> traceback);
    int Print(const std::string& text);
    // Decodes frames from `index` (advanced past each one decoded) in one
    // entry into the module space; false when the Python step failed.
    bool DecodeSlice(const AnalyzerDataCollection::Reader& reader, uint64_t& index,
                     uint64_t end, std::chrono::steady_clock::time_point start,
                     std::chrono::nanoseconds budget, bool& budgetUsed);
    // Throws pybind11::error_already_set for a Python error.
    void DecodeFrame(const FrameV2Data& frame);
    void AddResultFrame(_object* result);

    std::shared_ptr<AnalyzerDataCollection> mInput;
    std::shared_ptr<AnalyzerDataCollection> mOutput;
    uint64_t mNextInputIndex = 0;
    // End of the last input frame handed to decode().
    std::optional<GraphTime> mLastProcessedEnd;
    // End of the last frame appended to the output (all the time checks need).
    std::optional<GraphTime> mLastOutputEnd;
    NamedPipe* mPipe = nullptr;
    bool mOutputDropped = false;
    std::unique_ptr<PythonState> mPython;  // module space and Python references
    bool mSettingsApplied = false;
    std::unordered_map<std::string, HlaSettingDescriptor> mSettingDescriptors;
    std::unordered_map<std::string, HlaResultType> mResultTypes;
    ErrorType mError = ErrorType::None;
    std::string mErrorMessage;
    std::vector<std::string> mErrorTraceback;
    int32_t mPhase = 0;
    // Set by Cancel, never cleared.
    std::atomic<bool> mCancelRequested{false};
    // Python thread id of the thread running decode() for this host; 0 when
    // none. Written with the interpreter lock held; Cancel reads it under it.
    std::atomic<unsigned long> mDecodingThread{0};
};

} // namespace Varnel::Graph
