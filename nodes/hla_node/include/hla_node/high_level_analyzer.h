#pragma once

// The host of one Python high-level analyzer: a user's class, named by an
// entry point under an extension directory, loaded into a module space of its
// own, checked, and created with the caller's settings. Failures of the
// extension are recorded as an error kind, message and traceback; the host
// never passes a Python error to its caller.
//
// Threads: the host has no lock; its client serialises every call. Each
// call into Python takes the interpreter lock for the calling thread.

#include "hla_node/hla_setting_descriptors.h"
#include "varnel_base/reflected_enum.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Varnel {
class NamedPipe;
namespace Python {
class PythonManager;
}
} // namespace Varnel

namespace Varnel::Graph {

class AnalyzerDataCollection;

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

private:
    struct PythonState;

    void SetError(ErrorType error, std::string message, std::vector<std::string> traceback);
    int Print(const std::string& text);

    std::shared_ptr<AnalyzerDataCollection> mInput;
    std::shared_ptr<AnalyzerDataCollection> mOutput;
    uint64_t mNextInputIndex = 0;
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
};

} // namespace Varnel::Graph
