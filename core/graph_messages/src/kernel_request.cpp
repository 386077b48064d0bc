#include "graph_messages/kernel_request.h"

#include <string>

namespace Varnel::Graph {

KernelRequest::KernelRequest(TypeId typeId) : ConvertableObject(typeId) {}

KernelRequest::~KernelRequest() = default;

TypeId WorkRequest::TypeName() {
    static const std::string name = "Varnel::Graph::WorkRequest";
    return &name;
}

WorkRequest::WorkRequest() : KernelRequest(TypeName()) {}

WorkRequest::~WorkRequest() = default;

TypeId SleepRequest::TypeName() {
    static const std::string name = "Varnel::Graph::SleepRequest";
    return &name;
}

SleepRequest::SleepRequest() : KernelRequest(TypeName()) {}

SleepRequest::SleepRequest(uint64_t sleepTimeMillis)
    : KernelRequest(TypeName()), mSleepTimeMillis(sleepTimeMillis) {}

SleepRequest::~SleepRequest() = default;

std::string MessageParams::TaskName() const {
    return mTaskName.value_or(std::string(kDefaultTaskName));
}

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
