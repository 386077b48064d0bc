/*
 * Provides the base class of the requests that nodes receive, and two basic requests built on it.
 * A derived class passes its own type name up through the KernelRequest constructor, which is how
 * a request held by base pointer can still be identified.
 */
#include "graph_messages/kernel_request.h"

#include "varnel_base/type_name.h"

#include <string>

namespace Varnel::Graph {

KernelRequest::KernelRequest(TypeId typeId) : ConvertableObject(typeId) {}

KernelRequest::~KernelRequest() = default;

VARNEL_DEFINE_TYPE_NAME(WorkRequest, "Varnel::Graph::WorkRequest")

WorkRequest::WorkRequest() : KernelRequest(TypeName()) {}

WorkRequest::~WorkRequest() = default;

VARNEL_DEFINE_TYPE_NAME(SleepRequest, "Varnel::Graph::SleepRequest")

SleepRequest::SleepRequest() : KernelRequest(TypeName()) {}

// Passes the type name itself, as it does not go through the default constructor.
SleepRequest::SleepRequest(uint64_t sleepTimeMillis)
    : KernelRequest(TypeName()), mSleepTimeMillis(sleepTimeMillis) {}

SleepRequest::~SleepRequest() = default;

// Falls back to the default only when no name was set; a name set to an empty string is returned
// as it is.
std::string MessageParams::TaskName() const {
    return mTaskName.value_or(std::string(kDefaultTaskName));
}

// Only SleepRequest gets a converter here; WorkRequest is not in the list.
std::vector<std::unique_ptr<Converter>> GetKernelBaseConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<SleepRequest>>());
    return converters;
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::WorkRequest>(Graph::WorkRequest& /*target*/, SerializeData& /*data*/) {}

template <>
void Serialize<Graph::SleepRequest>(Graph::SleepRequest& target, SerializeData& data) {
    SerializeField(target.mSleepTimeMillis, "/sleepTimeMillis", data);
}

} // namespace Varnel
