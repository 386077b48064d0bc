#pragma once

// The base of every request queued on a node's mailbox, the two general
// requests every node understands, and the converter set of the kernel base.
//
// Every message type T of the graph (requests, graph actions, node states)
// follows one pattern: a static T::TypeName() returning the type id of T (a
// function-local static string holding T's fully qualified name, such as
// "Varnel::Graph::SleepRequest"), a default constructor that hands that id to
// its base, and a Serialize<T> transfer of its members in declaration order.
// The type name is also the key of T's converter and the "type" member of its
// JSON form.
//
// A request is owned by one holder at a time (std::unique_ptr<KernelRequest>,
// or the sender for the length of a synchronous call) and is handled on the
// receiving node's mailbox thread.

#include "varnel_base/convertable_object.h"
#include "varnel_base/json_converter.h"
#include "varnel_base/serialize_data.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Graph {

class KernelRequest : public ConvertableObject {
public:
    ~KernelRequest() override;

protected:
    explicit KernelRequest(TypeId typeId);
    KernelRequest(const KernelRequest&) = default;
    KernelRequest& operator=(const KernelRequest&) = default;
    KernelRequest(KernelRequest&&) noexcept = default;
    KernelRequest& operator=(KernelRequest&&) noexcept = default;
};

// Posted by a node to itself when it has work to do later on its own
// mailbox. Never converted to JSON.
class WorkRequest : public KernelRequest {
public:
    static TypeId TypeName();
    WorkRequest();
    ~WorkRequest() override;
    WorkRequest(const WorkRequest&) = default;
    WorkRequest& operator=(const WorkRequest&) = default;
};

// Blocks the receiving node's mailbox: the handling thread sleeps for
// mSleepTimeMillis milliseconds (0: not at all) and no other mail of that
// node is handled meanwhile.
class SleepRequest : public KernelRequest {
public:
    static TypeId TypeName();
    SleepRequest();
    explicit SleepRequest(uint64_t sleepTimeMillis);
    ~SleepRequest() override;
    SleepRequest(const SleepRequest&) = default;
    SleepRequest& operator=(const SleepRequest&) = default;

    uint64_t mSleepTimeMillis = 0; // "sleepTimeMillis"
};

// Options of a request a kernel posts to itself (Kernel::SendRequestToSelf):
// with a delay below 1 ns the request is queued on the node's mailbox at once;
// otherwise a one-shot task with that delay, named mTaskName or
// kDefaultTaskName, queues it later.
struct MessageParams {
    static constexpr std::string_view kDefaultTaskName = "KernelSelfRequest";

    std::chrono::nanoseconds mDelay{0};
    std::optional<std::string> mTaskName;

    [[nodiscard]] bool IsImmediate() const { return mDelay.count() < 1; }
    [[nodiscard]] std::string TaskName() const;
};

// The converters of the kernel base requests (one for SleepRequest): what
// every node accepts as JSON. A fresh list on every call; the caller owns it.
[[nodiscard]] std::vector<std::unique_ptr<Converter>> GetKernelBaseConverters();

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::WorkRequest>(Graph::WorkRequest& target, SerializeData& data);
template <>
void Serialize<Graph::SleepRequest>(Graph::SleepRequest& target, SerializeData& data);
} // namespace Varnel
