/*
 * Checks lookup by type in a list of shared providers: adding, finding and removing entries, and
 * what copies and clones see of each other's changes. Interface and OtherProvider are unrelated
 * types mixed in one injector, so a lookup has to pass over entries of the wrong type.
 * NamedProvider carries a name, which lets NameOf tell two matches for the same interface apart.
 */
#include "task_executor/dependency_injector.h"

#include "task_executor/task_executor_provider.h"

#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Varnel {
namespace {

// With a virtual base, a base pointer can be turned into an Interface only by a dynamic cast, so
// lookups here cover that case.
class Interface : public virtual DependencyInjectionBase {
public:
    virtual std::string Name() const = 0;
};

class NamedProvider : public Interface {
public:
    explicit NamedProvider(std::string name)
        : mName(std::move(name))
    {
    }
    std::string Name() const override { return mName; }

private:
    std::string mName;
};

class OtherProvider : public DependencyInjectionBase {};

std::string NameOf(const DependencyInjector& injector)
{
    return injector.Get<Interface>()->Name();
}

TEST(DependencyInjectorTest, EmptyInjectorFindsNothing)
{
    DependencyInjector injector;
    try {
        (void)injector.Get<Interface>();
        FAIL() << "Get on an empty injector must throw";
    } catch (const VarnelException& error) {
        EXPECT_EQ(error.message(), "Unable to obtain desired interface");
    }
    // Unlike Get, these two report a missing interface by returning false.
    EXPECT_FALSE(injector.Has<Interface>());
    EXPECT_FALSE(injector.Remove<Interface>());
}

TEST(DependencyInjectorTest, MissingInterfaceFailsWhileOthersAreFound)
{
    DependencyInjector injector;
    // The list is not empty here, so the failures below come from the type and not from a missing
    // list.
    injector.Add(std::make_shared<OtherProvider>());
    EXPECT_TRUE(injector.Has<OtherProvider>());
    EXPECT_FALSE(injector.Has<Interface>());
    EXPECT_THROW((void)injector.Get<Interface>(), VarnelException);
}

TEST(DependencyInjectorTest, FirstAddedMatchWinsUntilRemoved)
{
    DependencyInjector injector;
    auto first = std::make_shared<NamedProvider>("A");
    injector.Add(std::make_shared<OtherProvider>());
    injector.Add(first);
    injector.Add(std::make_shared<NamedProvider>("B"));

    // Held in a variable for the owner count below: first, the list's entry and found make three.
    const auto found = injector.Get<Interface>();
    EXPECT_EQ(found.get(), first.get());
    // The result shares ownership with the provider in the list.
    EXPECT_EQ(first.use_count(), 3);

    // Each call takes out one match: the first drops A and leaves B, the second drops B.
    // OtherProvider stays throughout.
    EXPECT_TRUE(injector.Remove<Interface>());
    EXPECT_EQ(NameOf(injector), "B");
    EXPECT_TRUE(injector.Has<OtherProvider>());
    EXPECT_TRUE(injector.Remove<Interface>());
    EXPECT_FALSE(injector.Has<Interface>());
}

TEST(DependencyInjectorTest, CopiesShareTheListAndClonesDoNot)
{
    DependencyInjector original;
    original.Add(std::make_shared<NamedProvider>("A"));

    DependencyInjector copy = original;
    // The original already had a list when it was copied, so an entry added through the copy shows
    // up in both.
    copy.Add(std::make_shared<OtherProvider>());
    EXPECT_TRUE(original.Has<OtherProvider>());

    DependencyInjector clone = original.Clone();
    clone.Add(std::make_shared<NamedProvider>("clone"));
    // The clone holds A and then "clone". Removing the first match takes A out of the clone only,
    // so the original still answers A.
    EXPECT_TRUE(clone.Remove<Interface>());
    EXPECT_EQ(NameOf(clone), "clone");
    EXPECT_EQ(NameOf(original), "A");
    EXPECT_TRUE(clone.Has<OtherProvider>());
}

TEST(DependencyInjectorTest, CloneOfEmptyInjectorIsIndependent)
{
    DependencyInjector empty;
    DependencyInjector clone = empty.Clone();
    clone.Add(std::make_shared<OtherProvider>());
    EXPECT_TRUE(clone.Has<OtherProvider>());
    EXPECT_FALSE(empty.Has<OtherProvider>());
}

// Adding to an injector without a list gives it a list of its own, which its
// earlier copies do not see.
TEST(DependencyInjectorTest, AddToBodylessInjectorIsNotSharedWithEarlierCopies)
{
    DependencyInjector empty;
    DependencyInjector earlierCopy = empty;
    empty.Add(std::make_shared<OtherProvider>());
    EXPECT_FALSE(earlierCopy.Has<OtherProvider>());
}

TEST(DependencyInjectorTest, TaskExecutorProviderIsFoundByItsInterface)
{
    DependencyInjector injector;
    auto provider = std::make_shared<Graph::DefaultTaskExecutorProvider>();
    injector.Add(provider);
    EXPECT_EQ(injector.Get<Graph::TaskExecutorProvider>().get(), provider.get());
}

} // namespace
} // namespace Varnel
