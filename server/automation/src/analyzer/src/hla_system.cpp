/*
 * Keeps the registered high-level analyzers by id and handles adding, removing, describing and
 * saving them. An add builds a throwaway instance to check the extension and its settings, then
 * stores just the configuration and a description marked not completed. The operation mutex makes
 * adds, removals and saves take turns, while the state mutex guards the map, the kept records and
 * the capture pointer for short moments; where both are needed, the operation mutex is taken
 * first. A process-wide set of systems lets one call cancel the runs of them all.
 */
#include "automation_analyzer/hla_system.h"

#include "automation_analyzer/analyzer_system.h"
#include "automation_analyzer/hla_extension.h"

#include "hla_runtime.h"

#include "hla_node/high_level_analyzer.h"
#include "session/data_collection_manager.h"
#include "varnel_base/utilities.h"
#include "varnel_python/manager.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace Varnel::Automation {

namespace {

AddAnalyzerError Failed(std::string message) {
    return AddAnalyzerError{AddAnalyzerError::kAnalyzerFailed, std::move(message)};
}

// Every live system of the process, for CancelAllRuns.
std::mutex gSystemsMutex;
// The pointers do not own their systems; they stay valid because the constructor inserts and the
// destructor erases under the same mutex.
std::set<HlaSystem*> gSystems;
// Set by CancelAllRuns: systems made later start cancelled.
bool gAllCancelled = false;

} // namespace

// Reading the flag and joining the set happen under one lock, so a system made during
// CancelAllRuns either starts cancelled or is found by its loop.
HlaSystem::HlaSystem(std::shared_ptr<AnalyzerIdAllocator> ids) : mIdAllocator(std::move(ids)) {
    std::lock_guard systems(gSystemsMutex);
    mCancelled = gAllCancelled;
    gSystems.insert(this);
}

// The lock makes destruction wait for a CancelAllRuns in progress, which could otherwise call into
// a system whose members are already gone.
HlaSystem::~HlaSystem() {
    std::lock_guard systems(gSystemsMutex);
    gSystems.erase(this);
}

void HlaSystem::CancelAllRuns() {
    std::lock_guard systems(gSystemsMutex);
    gAllCancelled = true;
    for (HlaSystem* system : gSystems) {
        system->CancelRuns();
    }
}

// Returns the new id, or the first problem met: directory, Python or entry point, extension error,
// then settings. The operation lock is held through the whole probe, but the state lock just for
// the insertion, so descriptions can still be read while the extension loads.
Result<AnalyzerId, AddAnalyzerError> HlaSystem::AddHighLevelAnalyzer(
    HlaConfiguration configuration) {
    std::lock_guard operation(mOperationMutex);
    if (!configuration.mExtensionDirectory.empty()) {
        std::error_code error;
        // The overload with an error code reports a missing directory as a value instead of
        // throwing. An empty directory skips this step and reaches the analyzer as it is.
        auto canonical = std::filesystem::canonical(configuration.mExtensionDirectory, error);
        if (error) {
            return Failed(fmt::format(
                "The high level analyzer extension directory \"{}\" could not be resolved. {}",
                Utilities::EchoedText(configuration.mExtensionDirectory.string()), error.message()));
        }
        configuration.mExtensionDirectory = std::move(canonical);
    }

    std::unique_ptr<Graph::HighLevelAnalyzer> probe;
    try {
        // Python starts with the first add that gets this far and is kept for later ones. If its
        // constructor throws, the pointer stays null and the next add tries again.
        if (!mPython) {
            mPython = std::make_unique<Python::PythonManager>();
        }
        probe = std::make_unique<Graph::HighLevelAnalyzer>(
            *mPython, configuration.mExtensionDirectory, configuration.mEntryText, nullptr);
    } catch (const std::exception& error) {
        // A Python start-up or module-space failure, or an entry point the
        // importer cannot split: the server stays up and the client is told.
        return Failed(error.what());
    }
    if (probe->GetError() != Graph::HighLevelAnalyzer::ErrorType::None) {
        return Failed(HighLevelAnalyzerErrorText(*probe));
    }
    // The result serves as a check alone: the settings are stored below as the client gave them.
    auto validated = ValidateHlaSettings(probe->GetSettingDescriptors(), configuration.mSettings);
    if (!validated.HasValue()) {
        return validated.Error();
    }

    // The id is drawn after the last check that can refuse the request, so a refused add uses up
    // no id.
    const AnalyzerId id = mIdAllocator->Allocate();
    auto runtime = std::make_shared<Runtime>();
    runtime->mDescription.mId = id;
    runtime->mDescription.mTypeName = configuration.mEntryText;
    runtime->mDescription.mLabel = configuration.mCustomName;
    runtime->mDescription.mRunState = AnalyzerDescription::kNotCompleted;
    runtime->mDescription.mCollectionName = DataId("analyzer-" + std::to_string(id));
    // The move comes last because the entry text and custom name are copied from the configuration
    // above.
    runtime->mConfiguration = std::move(configuration);
    {
        std::lock_guard state(mStateMutex);
        mRuntimes.emplace(id, std::move(runtime));
    }
    return id;
}

bool HlaSystem::RemoveHighLevelAnalyzer(AnalyzerId id) {
    std::lock_guard operation(mOperationMutex);
    std::shared_ptr<Runtime> removed;
    std::shared_ptr<DataCollectionManager> data;
    {
        std::lock_guard state(mStateMutex);
        auto found = mRuntimes.find(id);
        if (found == mRuntimes.end()) {
            return false;
        }
        // Declared outside the inner scope, this reference outlives the state lock, so if it is
        // the last one, the Python instance is not torn down while that lock is held.
        removed = std::move(found->second);
        mRuntimes.erase(found);
        data = mDataCollections;
    }
    if (data) {
        data->Remove_Analyzer(removed->mDescription.mCollectionName);
    }
    return true;
}

// Removes the direct readers of an analyzer and, through the growing set of ids, the readers of
// those. With 2 reading 1 and 3 reading 2, a call for 1 visits 2 first, adds it to the set and
// then drops 3 as well. The single pass relies on an input being visited before its readers.
void HlaSystem::RemoveHlasReading(AnalyzerId analyzerId) {
    std::lock_guard operation(mOperationMutex);
    std::vector<std::shared_ptr<Runtime>> removed;
    std::shared_ptr<DataCollectionManager> data;
    {
        std::lock_guard state(mStateMutex);
        data = mDataCollections;
        std::set<AnalyzerId> gone{analyzerId};
        for (auto it = mRuntimes.begin(); it != mRuntimes.end();) {
            if (gone.count(it->second->mConfiguration.mInputAnalyzerId) != 0) {
                gone.insert(it->first);
                removed.push_back(std::move(it->second));
                it = mRuntimes.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(mKept, [&gone](const PersistedHla& hla) {
            return gone.count(hla.mConfiguration.mInputAnalyzerId) != 0;
        });
    }
    if (data) {
        for (const auto& runtime : removed) {
            data->Remove_Analyzer(runtime->mDescription.mCollectionName);
        }
    }
}

std::optional<AnalyzerDescription> HlaSystem::DescribeHla(AnalyzerId id) const {
    std::lock_guard state(mStateMutex);
    auto found = mRuntimes.find(id);
    if (found == mRuntimes.end()) {
        return std::nullopt;
    }
    return found->second->mDescription;
}

std::vector<AnalyzerDescription> HlaSystem::DescribeHlas() const {
    std::lock_guard state(mStateMutex);
    std::vector<AnalyzerDescription> descriptions;
    descriptions.reserve(mRuntimes.size());
    for (const auto& [id, runtime] : mRuntimes) {
        descriptions.push_back(runtime->mDescription);
    }
    return descriptions;
}

std::vector<PersistedHla> HlaSystem::PersistHlas() const {
    // Waiting for the operation lock keeps a save from seeing an add or removal halfway through.
    std::lock_guard operation(mOperationMutex);
    std::lock_guard state(mStateMutex);
    std::vector<PersistedHla> saved;
    saved.reserve(mRuntimes.size() + mKept.size());
    for (const auto& [id, runtime] : mRuntimes) {
        saved.push_back(
            PersistedHla{runtime->mConfiguration, runtime->mConfiguration.mInputAnalyzerId});
    }
    saved.insert(saved.end(), mKept.begin(), mKept.end());
    return saved;
}

void HlaSystem::PointAtCapture(std::shared_ptr<DataCollectionManager> dataCollections) {
    // Declared before the lock guard, so it is destroyed after the guard: the old instances are
    // released once the state lock is free.
    std::vector<std::shared_ptr<Graph::HighLevelAnalyzer>> released;
    std::lock_guard state(mStateMutex);
    mDataCollections = std::move(dataCollections);
    for (auto& [id, runtime] : mRuntimes) {
        // A run holding its own reference keeps the instance alive.
        released.push_back(std::move(runtime->mAnalyzer));
        // Without a bound input version the runtime no longer counts as tied to the old capture's
        // data. The run count is left alone, so output versions keep rising across captures.
        runtime->mInputVersion.reset();
        runtime->mDescription.mRunState = AnalyzerDescription::kNotCompleted;
        runtime->mDescription.mError.reset();
    }
}

std::shared_ptr<DataCollectionManager> HlaSystem::GetDataCollections() const {
    std::lock_guard state(mStateMutex);
    return mDataCollections;
}

void HlaSystem::KeepSavedHighLevelAnalyzer(PersistedHla hla) {
    std::lock_guard state(mStateMutex);
    mKept.push_back(std::move(hla));
}

std::optional<AnalyzerDescription> FindAnalyzerDescription(const AnalyzerSystem& analyzers,
                                                           const HlaSystem& hlas,
                                                           AnalyzerId id) {
    if (auto description = analyzers.DescribeAnalyzer(id)) {
        return description;
    }
    return hlas.DescribeHla(id);
}

} // namespace Varnel::Automation
