/*
 * Stores each registration in a map keyed by type name and answers lookups and listings from it.
 * AddRegistration is the one method that changes the map; the others are const and read it. Both
 * listings take their order from the map's sorted keys, not from the order of registration.
 */
#include "kernel_factory/kernel_factory.h"

#include "graph_messages/graph_actions.h"

#include <stdexcept>

namespace Varnel::Graph {

KernelFactory::KernelFactory()
{
    // Node types live above this library: RegisterNodeTypes (nodes/node_types)
    // fills a factory with every node type of the program.
}

KernelFactory::~KernelFactory() = default;

void KernelFactory::AddRegistration(const std::string& typeName, Registration registration)
{
    // A plain insert would keep the earlier entry; this one overwrites it.
    mRegistrations.insert_or_assign(typeName, std::move(registration));
}

std::unique_ptr<Kernel> KernelFactory::CreateKernel(const std::string& typeName) const
{
    auto it = mRegistrations.find(typeName);
    if (it == mRegistrations.end()) {
        throw std::runtime_error("Unknown kernel type: " + typeName);
    }
    return it->second.create();
}

std::vector<std::unique_ptr<Converter>> KernelFactory::GetConverters() const
{
    // The same list as Graph::GetConverters.
    std::vector<std::unique_ptr<Converter>> converters = GetGraphConverters();
    // Converters are uniquely owned, so each is moved out of the returned temporary, which lives
    // until the loop ends.
    for (auto& converter : Kernel::GetConverters()) {
        converters.push_back(std::move(converter));
    }
    for (const auto& [name, registration] : mRegistrations) {
        for (auto& converter : registration.converters()) {
            converters.push_back(std::move(converter));
        }
    }
    return converters;
}

std::vector<std::string> KernelFactory::GetKernelTypes() const
{
    std::vector<std::string> types;
    types.reserve(mRegistrations.size());
    for (const auto& [name, registration] : mRegistrations) {
        types.push_back(name);
    }
    return types;
}

} // namespace Varnel::Graph
