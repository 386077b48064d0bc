// Runs of the high-level analyzers: an instance per HLA bound to the frames
// of its input analyzer, built again when the input's version changes, and
// driven on the calling thread in short slices until it has caught up.

#include "automation_analyzer/hla_extension.h"
#include "automation_analyzer/hla_system.h"

#include "hla_runtime.h"

#include "frame_db/frame_collections.h"
#include "hla_node/high_level_analyzer.h"
#include "session/data_collection_manager.h"
#include "varnel_base/utilities.h"
#include "varnel_python/manager.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::Automation {

namespace {

AddAnalyzerError Failed(std::string message) {
    return AddAnalyzerError{AddAnalyzerError::kAnalyzerFailed, std::move(message)};
}

} // namespace

// Returns the instance already bound to the current input version, or builds and publishes a new
// one. An error return happens before anything is published, so the earlier instance and its
// output collection stay in place.
Result<std::shared_ptr<Graph::HighLevelAnalyzer>, AddAnalyzerError> HlaSystem::StartRun(
    const std::shared_ptr<Runtime>& runtime, DataCollectionManager& dataCollections) {
    const HlaConfiguration& configuration = runtime->mConfiguration;
    const AnalyzerId inputId = configuration.mInputAnalyzerId;
    std::optional<DataCollectionManager::AnalyzerCollectionEntry> found =
        dataCollections.Find_Analyzer(DataId("analyzer-" + std::to_string(inputId)));
    std::shared_ptr<Graph::AnalyzerDataCollection> input;
    if (found) {
        input = std::dynamic_pointer_cast<Graph::AnalyzerDataCollection>(found->mCollection);
    }
    // Covers both an absent entry and an entry of another collection type. Past this point `found`
    // is known to hold a value, which the uses of mGeneration below depend on.
    if (!input) {
        return AddAnalyzerError{
            AddAnalyzerError::kUnknownAnalyzer,
            fmt::format("High level analyzer \"{}\" reads analyzer {}, which no longer exists.",
                        Utilities::EchoedText(configuration.mCustomName), inputId)};
    }
    {
        std::lock_guard state(mStateMutex);
        // With a stored version of 3 and a generation of 3 the instance is reused and carries on
        // with its remaining frames; a generation of 4 leads to a rebuild.
        if (runtime->mAnalyzer && runtime->mInputVersion == found->mGeneration) {
            return runtime->mAnalyzer;
        }
    }

    // mPython exists: every registered HLA was loaded through it.
    std::shared_ptr<Graph::HighLevelAnalyzer> instance;
    try {
        instance = std::make_shared<Graph::HighLevelAnalyzer>(
            *mPython, configuration.mExtensionDirectory, configuration.mEntryText, nullptr);
        // A load failure is recorded on the instance instead of thrown, so it is checked before
        // the setting descriptors are used.
        if (instance->GetError() != Graph::HighLevelAnalyzer::ErrorType::None) {
            return Failed(HighLevelAnalyzerErrorText(*instance));
        }
        // Settings are checked again for each new instance, against the descriptors of the
        // extension as it was just loaded.
        auto validated = ValidateHlaSettings(instance->GetSettingDescriptors(), configuration.mSettings);
        if (!validated.HasValue()) {
            return validated.Error();
        }
        instance->SetAnalyzerDataCollection(std::move(input));
        instance->SetSettings(validated.Value());
    } catch (const std::exception& error) {
        // The module space could not be made, or the extension changed on
        // disk into something the importer refuses.
        return Failed(error.what());
    }
    // Catches errors left on the instance while its input and settings were applied, before it can
    // replace the previous one.
    if (instance->GetError() != Graph::HighLevelAnalyzer::ErrorType::None) {
        return Failed(HighLevelAnalyzerErrorText(*instance));
    }

    std::shared_ptr<Graph::AnalyzerDataCollection> output = instance->GetOutputCollection();
    std::shared_ptr<Graph::HighLevelAnalyzer> replaced;
    {
        // Instance, input version, run count and published output change under one lock, so
        // another holder of mStateMutex cannot pair the new instance with the old version. The old
        // instance is moved out to be released later.
        std::lock_guard state(mStateMutex);
        replaced = std::exchange(runtime->mAnalyzer, instance);
        runtime->mInputVersion = found->mGeneration;
        ++runtime->mRunCount;
        dataCollections.Set_Analyzer(runtime->mDescription.mCollectionName, runtime->mRunCount,
                                     std::move(output));
    }
    // The previous instance, unless a run still holds it, goes outside the
    // state lock: destroying it enters Python.
    replaced.reset();
    return instance;
}

// Processes slices until no frames remain. mStateMutex is not held during a slice, which lets
// CancelRuns reach the instance through mRunning; every return clears mRunning first.
Result<void, AddAnalyzerError> HlaSystem::DriveRun(
    const Runtime& runtime, const std::shared_ptr<Graph::HighLevelAnalyzer>& instance,
    const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    // Takes mStateMutex itself, so it is called outside the locked block below. The caller's
    // `instance` still owns the object, so this reset does not destroy it under the lock.
    const auto stopRunning = [this] {
        std::lock_guard state(mStateMutex);
        mRunning.reset();
    };
    try {
        while (instance->HasUnprocessedFrames()) {
            // The deadline is tested between slices and only while frames remain. A slice in
            // progress is not cut short by it, and an instance that has already caught up succeeds
            // even with a timeout of zero.
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                stopRunning();
                return Failed(fmt::format("Timed out waiting for high level analyzer \"{}\".",
                                          Utilities::EchoedText(runtime.mConfiguration.mCustomName)));
            }
            bool cancelled = false;
            {
                // Reading mCancelled and setting mRunning under the same lock leaves no gap:
                // CancelRuns either set the flag before this block, or finds the instance in
                // mRunning after it.
                std::lock_guard state(mStateMutex);
                cancelled = mCancelled;
                mRunning = instance;
            }
            if (cancelled) {
                // The slice then records the cancellation without calling Python.
                instance->Cancel();
            }
            if (!instance->ProcessFrames(kSliceMilliseconds, nullptr)) {
                stopRunning();
                return Failed(HighLevelAnalyzerErrorText(*instance));
            }
        }
    } catch (const std::exception& error) {
        // The output collection refused a frame.
        stopRunning();
        return Failed(error.what());
    }
    stopRunning();
    // Having no frames left does not prove success, so the recorded error is checked as well.
    if (instance->GetError() != Graph::HighLevelAnalyzer::ErrorType::None) {
        return Failed(HighLevelAnalyzerErrorText(*instance));
    }
    return {};
}

// Records the failure for later readers of the description and hands the error back so the caller
// can return it directly. It locks mStateMutex, so the caller must not hold it.
AddAnalyzerError HlaSystem::FailRuntime(Runtime& runtime, AddAnalyzerError error) {
    std::lock_guard state(mStateMutex);
    runtime.mDescription.mRunState = AnalyzerDescription::kFailed;
    runtime.mDescription.mError = error.mMessage;
    return error;
}

// Runs the registered analyzers one after another in the order of mRuntimes. The first failure
// ends the call, and the analyzers after it are not started and keep their earlier state.
Result<void, AddAnalyzerError> HlaSystem::RunHighLevelAnalyzers(
    std::optional<std::chrono::milliseconds> timeout) {
    // Held for the whole call, so two calls cannot interleave. Waiting for it does not use up the
    // timeout, because the deadline is computed afterwards.
    std::lock_guard operation(mOperationMutex);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) {
        // One deadline is shared by all analyzers: with a timeout of 500 ms, a first run that
        // takes 400 ms leaves about 100 ms for the rest.
        deadline = std::chrono::steady_clock::now() + *timeout;
    }
    std::shared_ptr<DataCollectionManager> dataCollections;
    std::vector<std::shared_ptr<Runtime>> runtimes;
    {
        // Copying the shared pointers keeps the runtimes and collections alive during the runs
        // without holding the state lock, which StartRun and DriveRun take themselves.
        std::lock_guard state(mStateMutex);
        dataCollections = mDataCollections;
        runtimes.reserve(mRuntimes.size());
        for (const auto& [id, runtime] : mRuntimes) {
            runtimes.push_back(runtime);
        }
    }
    // Nothing to run counts as success, even when there are no data collections.
    if (runtimes.empty()) {
        return {};
    }
    if (!dataCollections) {
        return Failed("The session has no data collections.");
    }
    for (const std::shared_ptr<Runtime>& runtime : runtimes) {
        auto started = StartRun(runtime, *dataCollections);
        if (!started.HasValue()) {
            return FailRuntime(*runtime, started.Error());
        }
        if (auto driven = DriveRun(*runtime, started.Value(), deadline); !driven.HasValue()) {
            return FailRuntime(*runtime, driven.Error());
        }
        // Clears the message of an earlier failed run along with setting the state. The lock ends
        // with this loop iteration, before the next StartRun needs it.
        std::lock_guard state(mStateMutex);
        runtime->mDescription.mRunState = AnalyzerDescription::kCompleted;
        runtime->mDescription.mError.reset();
    }
    return {};
}

// Does not take mOperationMutex, which a run holds until it ends; waiting for it here would delay
// the cancellation until there was nothing left to cancel.
void HlaSystem::CancelRuns() {
    std::shared_ptr<Graph::HighLevelAnalyzer> running;
    {
        std::lock_guard state(mStateMutex);
        // The flag matters even when mRunning is empty, since DriveRun reads it before its next
        // slice.
        mCancelled = true;
        // The copy keeps the instance alive once the lock is released, so Cancel is called without
        // holding mStateMutex.
        running = mRunning;
    }
    if (running) {
        running->Cancel();
    }
}

} // namespace Varnel::Automation
