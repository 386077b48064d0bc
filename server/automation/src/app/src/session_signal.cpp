/*
 * Turns calls to Signal() into handler runs posted to the App, folding signals that arrive while
 * one is already queued into that single run.
 */
#include "automation_app/session_signal.h"

#include "automation_app/app.h"

#include "varnel_base/assertions.h"

#include <utility>

namespace Varnel::Automation {

SessionSignal::SessionSignal(App& app, SessionId sessionId, std::function<void(Session&)> handler)
{
    VARNEL_ASSERT(handler != nullptr, "SessionSignal requires a handler");
    mState = std::make_shared<State>(app, sessionId, std::move(handler));
}

void SessionSignal::Signal() const
{
    VARNEL_ASSERT(Valid(), "Signal() on a default-constructed SessionSignal");
    if (mState->mPending.exchange(true)) {
        return;
    }
    mState->mApp.Post([state = mState](App::Context& context) {
        // Cleared before the handler runs, so a signal raised during it queues another run instead
        // of being lost.
        state->mPending.store(false);
        if (Session* session = context.FindSession(state->mSessionId)) {
            state->mHandler(*session);
        }
    });
}

} // namespace Varnel::Automation
