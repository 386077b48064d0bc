#include "store_common/store_serialization.h"

#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

// A store's mailbox stand-in: posted functions queue until the test runs them
// on its own thread; a function that throws is dropped as the node drops it.
class Mailbox {
public:
    StoreSerialization::PostFunction Poster()
    {
        return [this](std::function<void()> function) {
            std::lock_guard lock(mMutex);
            mQueue.push_back(std::move(function));
        };
    }
    void RunAll()
    {
        for (;;) {
            std::function<void()> function;
            {
                std::lock_guard lock(mMutex);
                if (mQueue.empty()) {
                    return;
                }
                function = std::move(mQueue.front());
                mQueue.pop_front();
            }
            try {
                function();
            } catch (const std::exception&) {
            }
        }
    }

private:
    std::mutex mMutex;  // guards mQueue
    std::deque<std::function<void()>> mQueue;
};

class StoreSerializationTest : public ::testing::Test {
protected:
    StoreSerializationTest()
        : mSerialization({"TestStore", &Loggers::store, LogLevels::Warn, "", ""}, mMailbox.Poster(), [this] {
              if (mSerialization.GetSerializationStatus()) {
                  mStatuses.push_back(*mSerialization.GetSerializationStatus());
              }
          })
    {
    }

    // Lets the running save or load end and runs what it posted.
    void Settle()
    {
        mSerialization.Join();
        mMailbox.RunAll();
    }

    std::string Path(const std::string& name) const { return (mTemp.Path() / name).string(); }

    void Save(const std::string& path, const std::string& content)
    {
        mSerialization.StartSerialization(path, [content](std::ostream& stream) { stream << content; });
    }

    Varnel::Testing::TempDir mTemp;
    Mailbox mMailbox;
    std::vector<SerializationStatus> mStatuses;  // every status the mailbox applied, in order
    StoreSerialization mSerialization;
};

// A good load completes on the mailbox while it still counts as running, and
// only then publishes its outcome; progress rises in whole percents.
TEST_F(StoreSerializationTest, GoodLoadCompletesBeforeItsOutcome)
{
    const std::string path = Path("store.bin");
    const std::string content(1000, 'x');
    Save(path, content);
    Settle();
    ASSERT_FALSE(mStatuses.empty());
    EXPECT_EQ(mStatuses.back(), (SerializationStatus{SerializationMode::SerializationComplete, 100, path, ""}));

    mStatuses.clear();
    std::string loaded;
    std::optional<bool> loadRunningInFinish;
    std::optional<SerializationStatus> statusInFinish;
    mSerialization.StartDeserialization(
        path,
        [&](std::istream& stream) {
            std::string block(100, '\0');
            for (int i = 0; i < 10 && stream.read(block.data(), 100); ++i) {
                loaded += block;
            }
        },
        [&] {
            loadRunningInFinish = mSerialization.IsLoadInProgress();
            statusInFinish = mSerialization.GetSerializationStatus();
        });
    EXPECT_TRUE(mSerialization.IsLoadInProgress());
    Settle();

    EXPECT_EQ(loaded, content);
    EXPECT_EQ(loadRunningInFinish, true);
    ASSERT_TRUE(statusInFinish.has_value());
    EXPECT_EQ(statusInFinish->mode, SerializationMode::Deserializing);
    EXPECT_FALSE(mSerialization.IsLoadInProgress());
    ASSERT_GE(mStatuses.size(), 3u);
    EXPECT_EQ(mStatuses.front(), (SerializationStatus{SerializationMode::Deserializing, 0, path, ""}));
    EXPECT_EQ(mStatuses.back(), (SerializationStatus{SerializationMode::DeserializationComplete, 100, path, ""}));
    for (size_t i = 1; i + 1 < mStatuses.size(); ++i) {
        EXPECT_EQ(mStatuses[i].mode, SerializationMode::Deserializing);
        EXPECT_GT(mStatuses[i].percentComplete, mStatuses[i - 1].percentComplete);
    }
}

// One save or load at a time: a start while one runs is refused with the
// store's text and leaves the running one alone; once it ended, a start works.
TEST_F(StoreSerializationTest, StartWhileOneRunsIsRefused)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string first = Path("first.bin");
    mSerialization.StartSerialization(first, [released](std::ostream& stream) {
        released.wait();
        stream << "data";
    });
    for (const bool load : {false, true}) {
        SCOPED_TRACE(load ? "load" : "save");
        try {
            if (load) {
                mSerialization.StartDeserialization(first, [](std::istream&) {}, [] {});
            } else {
                Save(Path("second.bin"), "other");
            }
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "TestStore: a save or load is already in progress");
        }
    }
    release.set_value();
    Settle();
    EXPECT_EQ(mStatuses.back(), (SerializationStatus{SerializationMode::SerializationComplete, 100, first, ""}));
    EXPECT_FALSE(std::filesystem::exists(Path("second.bin")));

    Save(Path("second.bin"), "other");
    Settle();
    EXPECT_EQ(mStatuses.back().mode, SerializationMode::SerializationComplete);
}

// A store that fails to take the loaded data still ends the load: the
// outcome names the failure and the next start is accepted.
TEST_F(StoreSerializationTest, FailedCompletionStillEndsTheLoad)
{
    const std::string path = Path("store.bin");
    Save(path, "data");
    Settle();
    mSerialization.StartDeserialization(
        path, [](std::istream& stream) { stream.ignore(100); },
        [] { throw std::runtime_error("Not taken"); });
    Settle();
    EXPECT_FALSE(mSerialization.IsLoadInProgress());
    EXPECT_EQ(mStatuses.back(),
              (SerializationStatus{SerializationMode::DeserializationErrored, 0, path, "Deserialization exception: Not taken"}));
    Save(path, "again");
    Settle();
    EXPECT_EQ(mStatuses.back().mode, SerializationMode::SerializationComplete);
}

} // namespace
} // namespace Varnel::Graph
