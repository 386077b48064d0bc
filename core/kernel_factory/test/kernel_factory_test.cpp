/*
 * Tests lookup by name and the listings of KernelFactory with two small kernels. Each registers
 * under the name its class declares, which need not match the C++ class name.
 */
#include "kernel_factory/kernel_factory.h"

#include "graph_messages/kernel_request.h"
#include "varnel_base/type_name.h"

#include <gtest/gtest.h>

namespace Varnel::Graph {
namespace {

class AlphaKernel : public Kernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::AlphaKernel")
    static std::vector<std::unique_ptr<Converter>> GetConverters()
    {
        std::vector<std::unique_ptr<Converter>> converters;
        // The same message as in the kernel base's own list, so a factory that dropped duplicates
        // would return one converter fewer.
        converters.push_back(std::make_unique<SerializeConverter<SleepRequest>>());
        return converters;
    }
    AlphaKernel() : Kernel(TypeName()) {}
};

// Its declared name, "AKernel", sorts before "AlphaKernel" because 'K' precedes 'l' in character
// order. Registered second yet listed first, it separates key order from registration order.
class BetaKernel : public Kernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::AKernel")
    static std::vector<std::unique_ptr<Converter>> GetConverters() { return {}; }
    BetaKernel() : Kernel(TypeName()) {}
};

TEST(KernelFactoryTest, CreatesRegisteredKernelsByExactName)
{
    KernelFactory factory;
    factory.AddKernel<AlphaKernel>();
    auto first = factory.CreateKernel("Varnel::Graph::AlphaKernel");
    auto second = factory.CreateKernel("Varnel::Graph::AlphaKernel");
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->GetTypeId(), AlphaKernel::TypeName());

    // A missing namespace, different letter case and a trailing space all have to fail, so the
    // lookup neither trims nor folds case.
    for (const std::string name : {"AlphaKernel", "Varnel::Graph::alphakernel", "Varnel::Graph::AlphaKernel ", ""}) {
        SCOPED_TRACE(name);
        try {
            (void)factory.CreateKernel(name);
            FAIL();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "Unknown kernel type: " + name);
        }
    }
}

TEST(KernelFactoryTest, ListsTypesAndConvertersInKeyOrder)
{
    KernelFactory factory;
    factory.AddKernel<AlphaKernel>();
    factory.AddKernel<BetaKernel>();
    EXPECT_EQ(factory.GetKernelTypes(),
              (std::vector<std::string>{"Varnel::Graph::AKernel", "Varnel::Graph::AlphaKernel"}));
    auto converters = factory.GetConverters();
    // 10 graph converters, the kernel base's SleepRequest, then AlphaKernel's.
    ASSERT_EQ(converters.size(), 12u);
    EXPECT_EQ(converters[10]->GetTypeName(), "Varnel::Graph::SleepRequest");
    // BetaKernel sorts first but contributes no converters, so AlphaKernel's follows the base's
    // directly.
    EXPECT_EQ(converters[11]->GetTypeName(), "Varnel::Graph::SleepRequest");
    // The second list lives until the comparison is done, so different addresses mean separately
    // built converters.
    EXPECT_NE(factory.GetConverters()[0].get(), converters[0].get());
}

} // namespace
} // namespace Varnel::Graph
