/*
 * Checks that HlaTerminalPipe shields its caller from exceptions of the NamedPipe it owns. A fake
 * pipe is made to throw in the middle of its use, and the test then watches the wrapper destroy it
 * and carry on with fixed answers.
 */
#include "hla_node_terminal_pipe.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

// A pipe with a reader whose calls fail once `mFailing` is set.
class FailingPipe : public NamedPipe {
public:
    // The flag lives outside the object so that it can be read after the pipe is gone; it must
    // outlive the pipe.
    explicit FailingPipe(bool* destroyed) : mDestroyed(destroyed) {}
    ~FailingPipe() override { *mDestroyed = true; }

    // The comma operator runs Check() first, so when it throws, the rest of the expression has no
    // effect and the queue stays as it was.
    bool TryConnect() override { return Check(), true; }
    void Write(const std::string& bytes) override { Check(), mQueued += bytes; }
    bool Flush(int /*timeoutMs*/) override { return Check(), mQueued.clear(), true; }
    bool IsWritePending() override { return Check(), false; }
    // Cancel and GetQueuedByteCount skip Check(), so they work even while `mFailing` is set.
    void Cancel() override {}
    std::size_t GetQueuedByteCount() override { return mQueued.size(); }

    bool mFailing = false;

private:
    void Check() const
    {
        if (mFailing) {
            throw std::runtime_error("WriteFile failed");
        }
    }

    bool* mDestroyed;
    std::string mQueued;
};

// Whichever call meets the failure, the pipe is dropped and every later call
// behaves as a pipe without a reader, without throwing.
TEST(HlaTerminalPipeTest, AFailingPipeIsDroppedAtItsFirstFailure)
{
    struct Case {
        const char* name;
        std::function<void(NamedPipe&)> failingCall;
    };
    const std::vector<Case> cases = {
        {"connect", [](NamedPipe& pipe) { EXPECT_FALSE(pipe.TryConnect()); }},
        {"write", [](NamedPipe& pipe) { pipe.Write("x"); }},
        {"flush", [](NamedPipe& pipe) { EXPECT_TRUE(pipe.Flush(0)); }},
        {"pending write", [](NamedPipe& pipe) { EXPECT_FALSE(pipe.IsWritePending()); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        bool destroyed = false;
        auto inner = std::make_unique<FailingPipe>(&destroyed);
        // Taken before the move, as `inner` is null afterwards. It dangles once the wrapper drops
        // the pipe, so it must not be used after the failing call.
        FailingPipe* raw = inner.get();
        HlaTerminalPipe pipe(std::move(inner), "VarnelHla-1");
        pipe.Write("queued");
        EXPECT_TRUE(pipe.HasOutputInFlight());
        raw->mFailing = true;
        testCase.failingCall(pipe);
        // `pipe` is still in scope here, so the wrapper released the inner pipe at the failure and
        // not in its own destructor.
        EXPECT_TRUE(destroyed);
        EXPECT_TRUE(pipe.Failed());
        EXPECT_FALSE(pipe.TryConnect());
        pipe.Write("dropped");
        EXPECT_EQ(pipe.GetQueuedByteCount(), 0u);
        EXPECT_TRUE(pipe.Flush(0));
        EXPECT_FALSE(pipe.HasOutputInFlight());
    }
}

} // namespace
} // namespace Varnel::Graph
