#pragma once

// Wakes a session's re-evaluation from any thread. Signals raised before the
// posted job runs merge into it; the job clears the pending flag before it
// looks the session up, so a signal raised while the handler runs leads to one
// more run. Copies share one state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Varnel::Automation {

class App;
class Session;
using SessionId = uint64_t;

class SessionSignal {
public:
    SessionSignal() = default;
    // The handler must not be empty (asserted).
    SessionSignal(App& app, SessionId sessionId, std::function<void(Session&)> handler);

    [[nodiscard]] bool Valid() const { return mState != nullptr; }
    // Any thread. Asserts Valid().
    void Signal() const;

private:
    struct State {
        App& mApp;
        SessionId mSessionId;
        std::function<void(Session&)> mHandler;
        std::atomic<bool> mPending{false};
    };

    std::shared_ptr<State> mState;
};

} // namespace Varnel::Automation
