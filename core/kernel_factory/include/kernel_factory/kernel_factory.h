#pragma once

// The registry of the graph's node types: maps each node class's type name
// ("Varnel::Graph::AnalogStore") to a constructor of its kernel and to the
// list of JSON converters of the messages it exchanges. One factory serves one
// graph, which finds it in its dependency injector. The registry is filled
// before the factory is shared and only read afterwards, so any number of
// threads may create kernels and list converters at once.

#include "kernel/kernel.h"
#include "task_executor/dependency_injector.h"

#include "varnel_base/json_converter.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {

class KernelFactory : public virtual DependencyInjectionBase {
public:
    struct Registration {
        // A new, not yet initialized kernel.
        std::function<std::unique_ptr<Kernel>()> create;
        // Newly built converters of the node type's messages.
        std::function<std::vector<std::unique_ptr<Converter>>()> converters;
    };

    // An empty factory; RegisterNodeTypes (nodes/node_types) adds the node types.
    KernelFactory();
    ~KernelFactory() override;

    // A new kernel of the type registered under exactly `typeName`. Throws
    // std::runtime_error "Unknown kernel type: " + typeName otherwise.
    [[nodiscard]] std::unique_ptr<Kernel> CreateKernel(const std::string& typeName) const;
    // The graph's converters, the kernel base's, then those of every node type
    // in ascending type-name order; never de-duplicated.
    [[nodiscard]] std::vector<std::unique_ptr<Converter>> GetConverters() const;
    // The registered type names in ascending order.
    [[nodiscard]] std::vector<std::string> GetKernelTypes() const;

    // Registers node class T (no-argument constructor, static TypeName() and
    // GetConverters()) under its type name; a later registration of the same
    // name replaces the earlier one. Only while the factory is being set up,
    // before it is shared.
    template <typename T>
    void AddKernel()
    {
        AddRegistration(*T::TypeName(), Registration{[] { return std::unique_ptr<Kernel>(new T()); },
                                                     [] { return T::GetConverters(); }});
    }

    void AddRegistration(const std::string& typeName, Registration registration);

private:
    std::map<std::string, Registration> mRegistrations;
};

} // namespace Varnel::Graph
