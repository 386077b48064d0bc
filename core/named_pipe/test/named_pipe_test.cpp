#include "named_pipe/named_pipe.h"

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Varnel {
namespace {

// The reading process's end, in a test thread.
class Reader {
public:
    explicit Reader(const std::filesystem::path& path)
    {
        mSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        mConnected = ::connect(mSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Reader() { Close(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Connected() const { return mConnected; }

    // Reads exactly `count` bytes (blocking).
    std::string Read(std::size_t count)
    {
        std::string bytes;
        char buffer[4096];
        while (bytes.size() < count) {
            const ssize_t got = ::recv(mSocket, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
            if (got <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

    void Close()
    {
        if (mSocket >= 0) {
            ::close(mSocket);
            mSocket = -1;
        }
    }

private:
    int mSocket = -1;
    bool mConnected = false;
};

class NamedPipeTest : public ::testing::Test {
protected:
    Testing::TempDir mRuntimeDir;
    Testing::ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mRuntimeDir.Path().string()};
};

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

TEST_F(NamedPipeTest, SocketLivesInRuntimeDirectoryOwnerOnly)
{
    auto pipe = CreateNamedPipe("VarnelAnalyzer-1");
    const auto path = mRuntimeDir.Path() / "VarnelAnalyzer-1";
    EXPECT_EQ(GetNamedPipePath("VarnelAnalyzer-1"), path);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NamedPipeTest, ConnectsOnceReaderArrivesAndStaysConnected)
{
    auto pipe = CreateNamedPipe("VarnelHla-2");
    EXPECT_FALSE(pipe->TryConnect());
    EXPECT_FALSE(pipe->TryConnect());
    Reader reader(GetNamedPipePath("VarnelHla-2"));
    ASSERT_TRUE(reader.Connected());
    EXPECT_TRUE(pipe->TryConnect());
    EXPECT_TRUE(pipe->TryConnect());
}

TEST_F(NamedPipeTest, ReaderBeforeFirstTryConnectConnectsAtOnce)
{
    auto pipe = CreateNamedPipe("VarnelHla-3");
    Reader reader(GetNamedPipePath("VarnelHla-3"));
    ASSERT_TRUE(reader.Connected());
    EXPECT_TRUE(pipe->TryConnect());
}

TEST_F(NamedPipeTest, FlushBeforeReaderFails)
{
    auto pipe = CreateNamedPipe("VarnelHla-4");
    try {
        (void)pipe->Flush(0);
        FAIL() << "Flush before a reader must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Flush called when mConnected was false");
    }
}

TEST_F(NamedPipeTest, SecondPipeOfLivingNameFails)
{
    auto pipe = CreateNamedPipe("VarnelAnalyzer-5");
    try {
        (void)CreateNamedPipe("VarnelAnalyzer-5");
        FAIL() << "a second pipe of a living name must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("CreateNamedPipeA failed, error: Error(", 0), 0u) << error.what();
    }
}

TEST_F(NamedPipeTest, NameIsFreeAgainAfterPipeIsDestroyed)
{
    { auto pipe = CreateNamedPipe("VarnelAnalyzer-6"); }
    EXPECT_NO_THROW((void)CreateNamedPipe("VarnelAnalyzer-6"));
}

// The start-up sweep removes socket files nobody listens on. It must neither
// hand a living pipe a connection of its own (the pipe takes the first one
// as its reader) nor wait on a listener whose backlog is full.
TEST_F(NamedPipeTest, SweepRemovesOnlyAbandonedPipesAndNeverConnects)
{
    auto living = CreateNamedPipe("VarnelAnalyzer-7");

    auto bound = [&](const char* name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, GetNamedPipePath(name).c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        return std::make_pair(fd, address);
    };
    // A listener that accepts nothing, its backlog filled.
    const auto [busy, busyAddress] = bound("VarnelAnalyzer-8");
    ASSERT_EQ(::listen(busy, 1), 0);
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        (void)::connect(queued.back(), reinterpret_cast<const sockaddr*>(&busyAddress), sizeof(busyAddress));
    }
    // The file of a socket that ended without listening.
    const auto [ended, endedAddress] = bound("VarnelAnalyzer-9");
    ::close(ended);

    RemoveAbandonedNamedPipes("VarnelAnalyzer-");

    EXPECT_TRUE(std::filesystem::exists(GetNamedPipePath("VarnelAnalyzer-7")));
    EXPECT_TRUE(std::filesystem::exists(GetNamedPipePath("VarnelAnalyzer-8")));
    EXPECT_FALSE(std::filesystem::exists(GetNamedPipePath("VarnelAnalyzer-9")));
    EXPECT_FALSE(living->TryConnect());
    Reader reader(GetNamedPipePath("VarnelAnalyzer-7"));
    ASSERT_TRUE(reader.Connected());
    EXPECT_TRUE(living->TryConnect());

    for (const int fd : queued) {
        ::close(fd);
    }
    ::close(busy);
}

// Bytes leave in chunks of at most 1024, one chunk per Flush, in order.
TEST_F(NamedPipeTest, StreamsQueuedBytesInChunksToReader)
{
    auto pipe = CreateNamedPipe("VarnelAnalyzer-7");
    Reader reader(GetNamedPipePath("VarnelAnalyzer-7"));
    ASSERT_TRUE(pipe->TryConnect());
    EXPECT_TRUE(pipe->Flush(0)); // nothing queued

    const std::string bytes = Pattern(3000);
    pipe->Write(bytes);
    pipe->Write("");
    EXPECT_EQ(pipe->GetQueuedByteCount(), 3000u);
    EXPECT_FALSE(pipe->Flush(0));
    EXPECT_EQ(pipe->GetQueuedByteCount(), 1976u);
    EXPECT_FALSE(pipe->Flush(0));
    EXPECT_EQ(pipe->GetQueuedByteCount(), 952u);
    EXPECT_TRUE(pipe->Flush(0));
    EXPECT_EQ(pipe->GetQueuedByteCount(), 0u);
    EXPECT_EQ(reader.Read(3000), bytes);
}

// A Flush waiting without limit on a write the reader does not take ends on
// Cancel from another thread; the write stays pending and completes later.
// The reader as users run it: a process of its own that connects by path
// and reads the whole stream.
TEST_F(NamedPipeTest, StreamsToReaderInAnotherProcess)
{
    const std::string bytes = Pattern(20000);
    auto pipe = CreateNamedPipe("VarnelHla-3");
    const std::filesystem::path path = GetNamedPipePath("VarnelHla-3");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No test framework in the child: report through the exit code.
        Reader reader(path);
        const bool ok = reader.Connected() && reader.Read(bytes.size()) == bytes;
        ::_exit(ok ? 0 : 1);
    }

    EXPECT_TRUE(Testing::WaitUntil([&] { return pipe->TryConnect(); }));
    pipe->Write(bytes);
    EXPECT_TRUE(Testing::WaitUntil([&] { return pipe->Flush(100); }));
    // Closing our end lets a child still waiting for bytes finish, whatever failed.
    pipe.reset();

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(NamedPipeTest, CancelEndsUnlimitedWaitAndWriteCompletesLater)
{
    auto pipe = CreateNamedPipe("VarnelAnalyzer-8");
    Reader reader(GetNamedPipePath("VarnelAnalyzer-8"));
    ASSERT_TRUE(pipe->TryConnect());
    const std::string bytes = Pattern(1 << 20);
    pipe->Write(bytes);
    while (!pipe->IsWritePending()) {
        ASSERT_FALSE(pipe->Flush(0));
    }
    auto waiting = std::async(std::launch::async, [&] { return pipe->Flush(-1); });
    pipe->Cancel();
    ASSERT_EQ(waiting.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(pipe->IsWritePending());

    auto drained = std::async(std::launch::async, [&] { return reader.Read(bytes.size()); });
    while (!pipe->Flush(-1)) {
    }
    EXPECT_EQ(drained.get(), bytes);
}

TEST_F(NamedPipeTest, CancelWithoutWaiterEndsNextPendingFlushOnly)
{
    auto pipe = CreateNamedPipe("VarnelAnalyzer-9");
    Reader reader(GetNamedPipePath("VarnelAnalyzer-9"));
    ASSERT_TRUE(pipe->TryConnect());
    pipe->Write(Pattern(1 << 20));
    while (!pipe->IsWritePending()) {
        ASSERT_FALSE(pipe->Flush(0));
    }
    pipe->Cancel();
    EXPECT_FALSE(pipe->Flush(-1)); // returns at once on the stored cancel
    EXPECT_FALSE(pipe->Flush(10)); // waits normally, times out
    EXPECT_TRUE(pipe->IsWritePending());
}

TEST_F(NamedPipeTest, ReaderGoneMakesFlushFailAndKeepsBytes)
{
    auto pipe = CreateNamedPipe("VarnelAnalyzer-10");
    Reader reader(GetNamedPipePath("VarnelAnalyzer-10"));
    ASSERT_TRUE(pipe->TryConnect());
    reader.Close();
    pipe->Write(Pattern(100000));
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) {
        try {
            (void)pipe->Flush(0);
        } catch (const std::runtime_error& error) {
            failed = true;
            EXPECT_NE(std::string(error.what()).find("error"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_GT(pipe->GetQueuedByteCount(), 0u);
}

// The readiness requests that let a user wait without polling: for a reader,
// for room in the connection, and for a reader that went away.
TEST_F(NamedPipeTest, NotifyWhenReadyFiresOnceTryingAgainCanSucceed)
{
    auto pipe = CreateNamedPipe("VarnelAnalyzer-11");
    std::promise<void> readerWaits;
    pipe->NotifyWhenReady([&readerWaits] { readerWaits.set_value(); });
    auto fired = readerWaits.get_future();
    EXPECT_EQ(fired.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(pipe->TryConnect());

    Reader reader(GetNamedPipePath("VarnelAnalyzer-11"));
    ASSERT_TRUE(reader.Connected());
    ASSERT_EQ(fired.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    ASSERT_TRUE(pipe->TryConnect());

    // A connection the reader does not empty: ready again once it reads.
    const std::string bytes = Pattern(1 << 20);
    pipe->Write(bytes);
    while (!pipe->IsWritePending()) {
        ASSERT_FALSE(pipe->Flush(0));
    }
    std::promise<void> roomAgain;
    pipe->NotifyWhenReady([&roomAgain] { roomAgain.set_value(); });
    auto room = roomAgain.get_future();
    EXPECT_EQ(room.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    auto drained = std::async(std::launch::async, [&] { return reader.Read(bytes.size()); });
    ASSERT_EQ(room.wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    // Every request fires once: drain the rest by asking again each time.
    while (!pipe->Flush(0)) {
        if (pipe->IsWritePending()) {
            std::promise<void> next;
            pipe->NotifyWhenReady([&next] { next.set_value(); });
            ASSERT_EQ(next.get_future().wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
        }
    }
    EXPECT_EQ(drained.get(), bytes);

    // A reader that went away makes the connection ready too: Flush then fails.
    pipe->Write(Pattern(1 << 20));
    while (!pipe->IsWritePending()) {
        ASSERT_FALSE(pipe->Flush(0));
    }
    std::promise<void> gone;
    pipe->NotifyWhenReady([&gone] { gone.set_value(); });
    reader.Close();
    ASSERT_EQ(gone.get_future().wait_for(Testing::kDefaultWaitDeadline), std::future_status::ready);
    EXPECT_THROW(
        {
            while (!pipe->Flush(0)) {
            }
        },
        std::runtime_error);
}

TEST_F(NamedPipeTest, ALaterRequestReplacesAnEarlierOneAndDestroyingThePipeEndsIt)
{
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto pipe = CreateNamedPipe("VarnelAnalyzer-12");
    pipe->NotifyWhenReady([&first] { ++first; });
    pipe->NotifyWhenReady([&second] { ++second; });
    Reader reader(GetNamedPipePath("VarnelAnalyzer-12"));
    ASSERT_TRUE(reader.Connected());
    ASSERT_TRUE(Testing::WaitUntil([&] { return second.load() == 1; }));
    ASSERT_TRUE(pipe->TryConnect());

    // Still waiting for room when the pipe goes: the reader's leaving later
    // reaches nobody.
    pipe->Write(Pattern(1 << 20));
    while (!pipe->IsWritePending()) {
        ASSERT_FALSE(pipe->Flush(0));
    }
    pipe->NotifyWhenReady([&first] { first += 10; });
    pipe.reset();
    reader.Close();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
}

} // namespace
} // namespace Varnel
