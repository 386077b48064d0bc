#pragma once

// The save and load of a sample store node: one background thread at a time
// writes the store's file or reads one into the store, and the progress and
// outcome become the store's SerializationStatus. A member of the store; the
// start calls and the status belong to the store's mailbox thread, the file
// work runs on the thread a start creates.
//
// States (one save or load at a time): idle -> running (a start; a start while
// one runs is refused) -> finished (the thread cleared the in-progress flag;
// after a good load, the completion on the mailbox does) -> running (the next
// start joins the finished thread).

#include "store_common/store_state.h"

#include "varnel_base/varnel_log.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Varnel::Graph {

class StoreSerialization {
public:
    struct Settings {
        // The store's class name: the prefix of the log lines and of the
        // refusal's error text ("DigitalStore").
        std::string mStoreName;
        // The category the log lines go to (read when a line is written).
        const LoggerHandle* mLogger = &Loggers::store;
        // The level of the lines about a failed save or load and a refused load.
        LogLevel mFailureLevel = LogLevels::Warn;
        // Names of the save and the load thread; empty leaves a thread unnamed.
        std::string mSaveThreadName;
        std::string mLoadThreadName;
    };
    // Hands a function to the store's mailbox thread; callable from any
    // thread, functions run in the order they were handed over.
    using PostFunction = std::function<void(std::function<void()>)>;

    // `stateChanged` runs on the mailbox thread whenever the status changed.
    StoreSerialization(Settings settings, PostFunction post, std::function<void()> stateChanged);
    // Waits for a running save or load.
    ~StoreSerialization();
    StoreSerialization(const StoreSerialization&) = delete;
    StoreSerialization& operator=(const StoreSerialization&) = delete;

    // Mailbox thread. Saves to `path` on a new thread: `write` writes the whole
    // file (archive header and body) to the stream it is given; it runs twice,
    // once to count the bytes for the progress, once into the file. Throws
    // std::runtime_error "<store name>: a save or load is already in progress"
    // while one runs, and std::thread's std::system_error when no thread
    // starts; nothing changes then.
    void StartSerialization(const std::filesystem::path& path, std::function<void(std::ostream&)> write);
    // Mailbox thread. Loads `path` on a new thread with `read`, which reads the
    // whole file from the stream it is given. After a good load `finish` runs
    // on the mailbox thread while the load still counts as in progress; then
    // the load ends and DeserializationComplete follows. Throws as
    // StartSerialization.
    void StartDeserialization(const std::filesystem::path& path, std::function<void(std::istream&)> read,
                              std::function<void()> finish);

    // From an accepted load start until the load ended. Any thread.
    [[nodiscard]] bool IsLoadInProgress() const;

    // Any thread: stores the status on the mailbox, in posting order.
    void UpdateSerializationStatus(const SerializationStatus& status);
    // Mailbox thread: the last status, none before the first save or load.
    [[nodiscard]] const std::optional<SerializationStatus>& GetSerializationStatus() const;

    // Waits for a running save or load to end. The store calls it before
    // anything that `write`, `read` or `finish` use is destroyed.
    void Join();

private:
    // REQUIRES: mMutex held. Joins a finished thread.
    bool CanStartSerialization();
    void Start(bool load, std::function<void()> body);
    void SerializeOnThread(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);
    void DeserializeOnThread(const std::filesystem::path& path, const std::function<void(std::istream&)>& read,
                             std::function<void()> finish);
    void ClearSerializationInProgress();
    // Ends the save or load: clears the in-progress flags, then publishes the
    // final status (100 percent when complete, else 0).
    void Finish(const std::filesystem::path& path, SerializationMode mode, std::string message = {});

    const Settings mSettings;
    const PostFunction mPost;
    const std::function<void()> mStateChanged;
    std::optional<SerializationStatus> mSerializationStatus;  // mailbox thread only
    std::mutex mMutex;  // guards mThread and the setting and clearing of the flags below
    std::thread mThread;
    std::atomic<bool> mSerializationInProgress{false};
    std::atomic<bool> mLoadInProgress{false};
};

} // namespace Varnel::Graph
