/*
 * Runs a store's save or load on a background thread and reports back through the store's mailbox.
 * Start claims the in-progress flags under the mutex and creates the thread, whose body does the
 * file work and posts each status. Saves and failed loads end on that thread through Finish, while
 * a load that was read well ends on the mailbox after the store's own completion. The flags and
 * the thread handle change under the mutex; the status needs no lock because just posted functions
 * write it.
 */
#include "store_common/store_serialization.h"

#include "store_common/store_file.h"
#include "varnel_base/utilities.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

StoreSerialization::StoreSerialization(Settings settings, PostFunction post, std::function<void()> stateChanged)
    : mSettings(std::move(settings)), mPost(std::move(post)), mStateChanged(std::move(stateChanged))
{
}

// The thread body uses this object's members, and destroying a std::thread that is still joinable
// ends the program, so the wait has to come before the members go.
StoreSerialization::~StoreSerialization()
{
    Join();
}

// Takes the handle out under the mutex and leaves mThread empty, so a second call has nothing to
// wait for. Functions the thread posted may still be queued when this returns.
void StoreSerialization::Join()
{
    std::thread thread;
    {
        std::lock_guard lock(mMutex);
        thread = std::move(mThread);
    }
    // The thread takes the mutex as its last step: join without it.
    if (thread.joinable()) {
        thread.join();
    }
}

bool StoreSerialization::IsLoadInProgress() const
{
    return mLoadInProgress.load();
}

void StoreSerialization::UpdateSerializationStatus(const SerializationStatus& status)
{
    // The status is copied because the function runs later, when the caller's object may be gone.
    // `this` is a bare pointer, so the function may run only while this object lives.
    mPost([this, status] {
        mSerializationStatus = status;
        mStateChanged();
    });
}

const std::optional<SerializationStatus>& StoreSerialization::GetSerializationStatus() const
{
    return mSerializationStatus;
}

bool StoreSerialization::CanStartSerialization()
{
    // No thread to wait for: none was started yet, or Join already took it.
    if (!mThread.joinable()) {
        return true;
    }
    if (mSerializationInProgress.load(std::memory_order_acquire)) {
        return false;
    }
    VARNEL_LOG_INFO(*mSettings.mLogger,
                    "{}::CanStartSerialization: joining previous serialization thread - which has completed",
                    mSettings.mStoreName);
    // Joining with the mutex held works because the flag is cleared under that same mutex: the
    // thread is past that point, or has handed its completion to the mailbox, and has little left
    // to do. The handle must be joined before Start assigns a new thread to it, as assigning over
    // a joinable thread ends the program.
    mThread.join();
    return true;
}

// Runs on the background thread, or on the mailbox after a good load. A start holds the same
// mutex, so it sees both flags set or both cleared; IsLoadInProgress reads its flag without the
// lock.
void StoreSerialization::ClearSerializationInProgress()
{
    std::lock_guard lock(mMutex);
    mLoadInProgress.store(false, std::memory_order_release);
    mSerializationInProgress.store(false, std::memory_order_release);
}

void StoreSerialization::Finish(const std::filesystem::path& path, SerializationMode mode, std::string message)
{
    // The in-progress flag is cleared before the final status goes out, so a
    // client that sees the outcome can start the next save or load at once.
    ClearSerializationInProgress();
    const bool complete =
        mode == SerializationMode::SerializationComplete || mode == SerializationMode::DeserializationComplete;
    UpdateSerializationStatus({mode, complete ? 100.0 : 0.0, path, std::move(message)});
}

void StoreSerialization::Start(bool load, std::function<void()> body)
{
    const std::string& name = mSettings.mStoreName;
    // Held until mThread is assigned: a body that ends at once waits in
    // ClearSerializationInProgress until then, so the handle is in place before the flags can be
    // cleared.
    std::lock_guard lock(mMutex);
    if (!CanStartSerialization()) {
        VARNEL_LOG(*mSettings.mLogger, load ? mSettings.mFailureLevel : LogLevels::Info,
                   "{}::CanStartSerialization: failed - de/serialization already in progress", name);
        throw std::runtime_error(name + ": a save or load is already in progress");
    }
    if (load) {
        VARNEL_LOG_INFO(*mSettings.mLogger, "{}::OnStartDeserialization: Creating deserialization thread", name);
    } else {
        VARNEL_LOG_INFO(*mSettings.mLogger, "{}::OnStartSerialization: Creating serialization thread", name);
    }
    // Set before the thread exists, so a load cannot be reading while IsLoadInProgress still says
    // false.
    mSerializationInProgress.store(true);
    mLoadInProgress.store(load);
    try {
        mThread = std::thread([threadName = load ? mSettings.mLoadThreadName : mSettings.mSaveThreadName,
                               body = std::move(body)] {
            if (!threadName.empty()) {
                Utilities::SetCurrentThreadName(threadName);
            }
            body();
        });
    } catch (...) {
        // No thread will run to clear the flags. Left set, the load flag would keep
        // IsLoadInProgress true with no load behind it.
        mLoadInProgress.store(false);
        mSerializationInProgress.store(false);
        throw;
    }
}

void StoreSerialization::StartSerialization(const std::filesystem::path& path,
                                            std::function<void(std::ostream&)> write)
{
    Start(false, [this, path, write = std::move(write)] { SerializeOnThread(path, write); });
}

void StoreSerialization::StartDeserialization(const std::filesystem::path& path,
                                              std::function<void(std::istream&)> read,
                                              std::function<void()> finish)
{
    // The lambda is mutable so that it can give its copy of `finish` away; the body runs once per
    // start.
    Start(true, [this, path, read = std::move(read), finish = std::move(finish)]() mutable {
        DeserializeOnThread(path, read, std::move(finish));
    });
}

void StoreSerialization::SerializeOnThread(const std::filesystem::path& path,
                                           const std::function<void(std::ostream&)>& write)
{
    const std::string& name = mSettings.mStoreName;
    const LoggerHandle& logger = *mSettings.mLogger;
    const LogLevel failure = mSettings.mFailureLevel;
    try {
        VARNEL_LOG_INFO(logger, "Serializing data to file: {}", path.string());
        // Posted by hand because PercentReporter counts 0 as already reported, so its first status
        // is 1 percent or more.
        UpdateSerializationStatus({SerializationMode::Serializing, 0, path, {}});
        std::optional<PercentReporter> reporter;
        // The total is known only after the counting pass, so the reporter is made at the first
        // progress call, which comes from the second pass.
        const StoreFileOutcome outcome = SaveStoreFile(path, write, [&](int64_t written, int64_t total) {
            if (!reporter) {
                VARNEL_LOG_INFO(logger, "{}::OnStartSerialization: Size of serialized data: {}", name, total);
                reporter.emplace(total, [&](double percent) {
                    UpdateSerializationStatus({SerializationMode::Serializing, percent, path, {}});
                });
            }
            reporter->Update(written);
        });
        // SaveStoreFile does not return Empty, so the other branch means Done.
        if (outcome == StoreFileOutcome::NotFound) {
            VARNEL_LOG(logger, failure, "{}::OnStartSerialization: File not found - {}", name, path.string());
            Finish(path, SerializationMode::SerializationErrored, "File not found");
        } else {
            VARNEL_LOG_INFO(logger, "{}::OnStartSerialization: serialization complete. file = {}", name,
                            path.string());
            Finish(path, SerializationMode::SerializationComplete);
        }
    } catch (const std::exception& error) {
        // An exception that left the thread's function would end the program, so it becomes a
        // status here. A failed flush, for example, reads "Serialization exception: Failed to
        // write the file" at 0 percent.
        Finish(path, SerializationMode::SerializationErrored, "Serialization exception: " + ErrorText(error));
        VARNEL_LOG(logger, failure,
                   "{}::OnStartSerialization: Serialization exception encountered. exception: {}; file: {}", name,
                   ErrorText(error), path.string());
    } catch (...) {
        Finish(path, SerializationMode::SerializationErrored, "Serialization exception: unknown error");
        VARNEL_LOG(logger, failure, "{}::OnStartSerialization: Serialization exception encountered", name);
    }
}

// A load has two ways to end. A missing or empty file, or a throw from `read`, ends it on this
// thread and `finish` is never run. Otherwise the load flag stays set when this function returns,
// and the function posted to the mailbox clears it.
void StoreSerialization::DeserializeOnThread(const std::filesystem::path& path,
                                             const std::function<void(std::istream&)>& read,
                                             std::function<void()> finish)
{
    const std::string& name = mSettings.mStoreName;
    const LoggerHandle& logger = *mSettings.mLogger;
    const LogLevel failure = mSettings.mFailureLevel;
    try {
        VARNEL_LOG_INFO(logger, "Deserializing data from file: {}", path.string());
        UpdateSerializationStatus({SerializationMode::Deserializing, 0, path, {}});
        std::optional<PercentReporter> reporter;
        const StoreFileOutcome outcome = LoadStoreFile(path, read, [&](int64_t bytesRead, int64_t total) {
            if (!reporter) {
                reporter.emplace(total, [&](double percent) {
                    UpdateSerializationStatus({SerializationMode::Deserializing, percent, path, {}});
                });
            }
            reporter->Update(bytesRead);
        });
        if (outcome == StoreFileOutcome::NotFound) {
            VARNEL_LOG(logger, failure, "{}::OnStartDeserialization: File not found - {}", name, path.string());
            Finish(path, SerializationMode::DeserializationErrored, "File not found");
        } else if (outcome == StoreFileOutcome::Empty) {
            VARNEL_LOG(logger, failure, "{}::OnStartDeserialization: File is empty - {}", name, path.string());
            Finish(path, SerializationMode::DeserializationErrored, "File is empty");
        } else {
            // The store completes the load on its mailbox, so no record queued
            // during the load slips in before the gate closes; then the load
            // ends and the outcome follows.
            mPost([this, path, finish = std::move(finish)] {
                // The load ends even when the store fails to take the data.
                try {
                    finish();
                } catch (const std::exception& error) {
                    Finish(path, SerializationMode::DeserializationErrored,
                           "Deserialization exception: " + ErrorText(error));
                    // Passed on to whatever runs the mailbox, after Finish has already cleared the
                    // flags and posted the error.
                    throw;
                } catch (...) {
                    Finish(path, SerializationMode::DeserializationErrored, "Deserialization exception: unknown error");
                    throw;
                }
                // Kept outside the try, so a throw from here does not run Finish a second time.
                // The status is posted, not set directly, so it is applied in a later mailbox
                // function.
                Finish(path, SerializationMode::DeserializationComplete);
            });
        }
    } catch (const std::exception& error) {
        Finish(path, SerializationMode::DeserializationErrored, "Deserialization exception: " + ErrorText(error));
        VARNEL_LOG(logger, failure,
                   "{}::OnStartDeserialization: Deserialization exception encountered. exception: {}; file: {}",
                   name, ErrorText(error), path.string());
    } catch (...) {
        Finish(path, SerializationMode::DeserializationErrored, "Deserialization exception: unknown error");
        VARNEL_LOG(logger, failure,
                   "{}::OnStartDeserialization: Deserialization exception encountered. unknown error. file: {}",
                   name, path.string());
    }
}

} // namespace Varnel::Graph
