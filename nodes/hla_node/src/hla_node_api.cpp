/*
 * Gives callers a way to register for a node's events and read its results even after the node is
 * gone. A registration takes a shared pointer to the node's callback registry under mMutex, gives
 * the lock back and then registers through RegisterOn. The getters hold mMutex for the whole read,
 * so the node cannot be detached halfway. Detach clears the node pointer under that mutex and
 * leaves behind the generation numbers that the getters return from then on.
 */
#include "hla_node/hla_node_api.h"

#include "hla_node/hla_node.h"

#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

HlaNodeApi::HlaNodeApi(HlaNode* node) : mNode(node) {}

HlaNodeApi::~HlaNodeApi() = default;

namespace {

// Registers on `implementation` (null once the node is gone: empty handle).
// The registry's own lock is taken without this object's: a callback running
// under it may call back into the API.
template <typename Implementation, typename Function>
RegistrationHandle RegisterOn(const std::shared_ptr<Implementation>& implementation, Function callback)
{
    if (!callback) {
        // The registry's refusal, also once the node is gone.
        throw std::runtime_error("Cannot register a nullptr function");
    }
    if (implementation == nullptr) {
        return {};
    }
    return implementation->RegisterCallback(std::move(callback));
}

} // namespace

RegistrationHandle HlaNodeApi::RegisterResultsChangedCallback(std::function<void()> callback)
{
    // The shared pointer keeps the registry alive once the lock is released, so a Detach between
    // the two steps cannot pull it away from RegisterOn.
    std::shared_ptr<Detail::CallbackProviderImplementation<std::function<void()>>> registry;
    {
        std::lock_guard lock(mMutex);
        if (mNode != nullptr) {
            registry = mNode->mFramesReplacedCallbacks.GetImplementation();
        }
    }
    return RegisterOn(registry, std::move(callback));
}

RegistrationHandle HlaNodeApi::RegisterAnalysisCompleteCallback(std::function<void()> callback)
{
    std::shared_ptr<Detail::CallbackProviderImplementation<std::function<void()>>> registry;
    {
        std::lock_guard lock(mMutex);
        if (mNode != nullptr) {
            registry = mNode->mAnalysisCompleteCallbacks.GetImplementation();
        }
    }
    return RegisterOn(registry, std::move(callback));
}

RegistrationHandle HlaNodeApi::RegisterProgressCallback(std::function<void(GraphInterval)> callback)
{
    std::shared_ptr<Detail::CallbackProviderImplementation<std::function<void(GraphInterval)>>> registry;
    {
        std::lock_guard lock(mMutex);
        if (mNode != nullptr) {
            registry = mNode->mProcessedIntervalCallbacks.GetImplementation();
        }
    }
    return RegisterOn(registry, std::move(callback));
}

RegistrationHandle HlaNodeApi::RegisterFramesV2CompleteCallback(std::function<void()> callback)
{
    // No event per batch of new frames: these run with analysis complete.
    return RegisterAnalysisCompleteCallback(std::move(callback));
}

RegistrationHandle HlaNodeApi::RegisterAnalysisFailedCallback(std::function<void(std::string)> callback)
{
    std::shared_ptr<Detail::CallbackProviderImplementation<std::function<void(std::string)>>> registry;
    {
        std::lock_guard lock(mMutex);
        if (mNode != nullptr) {
            registry = mNode->mAnalysisFailedCallbacks.GetImplementation();
        }
    }
    return RegisterOn(registry, std::move(callback));
}

int64_t HlaNodeApi::GetCompletedResultsGeneration()
{
    std::lock_guard lock(mMutex);
    if (mNode == nullptr) {
        return mDetachedCompletedGeneration;
    }
    // An atomic load, so the node's own mutex is not needed here; mMutex alone keeps the pointer
    // valid.
    return mNode->mCompletedGeneration.load();
}

FramesV2Snapshot HlaNodeApi::GetFramesV2Snapshot()
{
    std::lock_guard lock(mMutex);
    FramesV2Snapshot snapshot;
    if (mNode == nullptr) {
        // After Detach the snapshot carries the stored generation, and mFrames keeps its default.
        snapshot.mGeneration = mDetachedGeneration;
        return snapshot;
    }
    // Lock order is this object's mutex, then the node's. Code that holds the node's mutex must
    // not call into this object, or the two could deadlock. Reading generation and collection
    // under one node lock keeps them a matching pair.
    std::lock_guard nodeLock(mNode->mMutex);
    snapshot.mGeneration = mNode->mAnalyzerGeneration;
    if (mNode->mAnalyzer) {
        snapshot.mFrames = mNode->mAnalyzer->GetOutputCollection();
    }
    return snapshot;
}

// Waits for a getter that is still reading the node. Once this returns, no method here touches the
// node, so it has to run before the node is destroyed.
void HlaNodeApi::Detach(int64_t generation, int64_t completedGeneration)
{
    std::lock_guard lock(mMutex);
    mNode = nullptr;
    mDetachedGeneration = generation;
    mDetachedCompletedGeneration = completedGeneration;
}

} // namespace Varnel::Graph
