/*
 * Checks the provider's registry, how it passes calls through to the stored callables, and its
 * promise that unregistering waits for calls in progress. Plain local integers stand for
 * analyzers, because only their addresses matter as keys. The two threaded tests use promises to
 * hold one thread inside a callable, and so under the provider's lock, while a second thread tries
 * to unregister. Each joins both threads before the locals they refer to go out of scope.
 */
#include "simulation_provider/simulation_provider.h"

#include "varnel_base/utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Varnel::Graph {
namespace {

// Builds an entry whose mPrepare notes its tag and whose generator returns a fixed result without
// touching the output pointer. It keeps a reference to `prepared`, so that vector must outlive any
// use of the entry.
SimulationAnalyzer Recording(std::vector<int>& prepared, int tag, uint32_t result = 0)
{
    return SimulationAnalyzer{[&prepared, tag](uint32_t) { prepared.push_back(tag); },
                              [result](uint64_t, uint32_t, SimulationChannelDescriptor**) { return result; }};
}

TEST(SimulationProviderTest, EmptyProviderListsAndPreparesNothing)
{
    SimulationProvider provider;
    EXPECT_TRUE(provider.GetAnalyzers().empty());
    // There is nothing to compare; the test fails here if the call throws.
    provider.PrepareSimulation(1000000);
}

// The registry is keyed by address: listing and preparing follow ascending
// addresses whatever the registration order.
TEST(SimulationProviderTest, AnalyzersAreListedAndPreparedInAddressOrder)
{
    // Elements of one array have ascending addresses, which gives a known order that separate
    // variables would not.
    int objects[3] = {};
    std::vector<int> prepared;
    SimulationProvider provider;
    provider.RegisterAnalyzer(&objects[2], Recording(prepared, 2));
    provider.RegisterAnalyzer(&objects[0], Recording(prepared, 0));
    provider.RegisterAnalyzer(&objects[1], Recording(prepared, 1));

    EXPECT_EQ(provider.GetAnalyzers(), (std::vector<void*>{&objects[0], &objects[1], &objects[2]}));
    provider.PrepareSimulation(500);
    EXPECT_EQ(prepared, (std::vector<int>{0, 1, 2}));
}

TEST(SimulationProviderTest, ReRegistrationReplacesBothCallables)
{
    int object = 0;
    std::vector<int> prepared;
    SimulationProvider provider;
    provider.RegisterAnalyzer(&object, Recording(prepared, 1, 11));
    provider.RegisterAnalyzer(&object, Recording(prepared, 2, 22));

    EXPECT_EQ(provider.GetAnalyzers().size(), 1u);
    provider.PrepareSimulation(1);
    // Only tag 2 was noted, so the first mPrepare is gone and not merely followed by the second.
    EXPECT_EQ(prepared, std::vector<int>{2});
    // A null output pointer is fine here, since the recording generator ignores it.
    EXPECT_EQ(provider.GenerateSimulationData(&object, 0, 1, nullptr), 22u);
}

TEST(SimulationProviderTest, UnregisteringUnknownOrTwiceChangesNothing)
{
    int a = 0;
    int b = 0;
    std::vector<int> prepared;
    SimulationProvider provider;
    provider.RegisterAnalyzer(&a, Recording(prepared, 1));
    // &b was not registered; the call must leave the entry of &a alone and must not throw.
    provider.UnregisterAnalyzer(&b);
    provider.UnregisterAnalyzer(&a);
    provider.UnregisterAnalyzer(&a);
    EXPECT_TRUE(provider.GetAnalyzers().empty());
}

TEST(SimulationProviderTest, GenerationPassesArgumentsAndResultThrough)
{
    int analyzer = 0;
    SimulationChannelDescriptor* channels[2] = {};
    // Just a recognizable address for comparison. The descriptor class is only declared here, and
    // the pointer must not be dereferenced.
    auto* fake = reinterpret_cast<SimulationChannelDescriptor*>(&channels[1]);
    SimulationProvider provider;
    provider.RegisterAnalyzer(&analyzer,
                              {[](uint32_t) {},
                               [fake](uint64_t minimum, uint32_t rate, SimulationChannelDescriptor** out) {
                                   // Larger than 32 bits can hold, so a sample index narrowed on
                                   // the way would be noticed.
                                   EXPECT_EQ(minimum, 123456789012u);
                                   EXPECT_EQ(rate, 50000000u);
                                   *out = fake;
                                   return 3u;
                               }});
    SimulationChannelDescriptor* out = nullptr;
    EXPECT_EQ(provider.GenerateSimulationData(&analyzer, 123456789012u, 50000000u, &out), 3u);
    EXPECT_EQ(out, fake);
}

// An analyzer removed while a capture still lists it is never called.
TEST(SimulationProviderTest, GenerationForUnregisteredAnalyzerReturnsZero)
{
    int analyzer = 0;
    SimulationProvider provider;
    SimulationChannelDescriptor* out = nullptr;
    EXPECT_EQ(provider.GenerateSimulationData(&analyzer, 0, 1, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

TEST(SimulationProviderTest, ThrowingGeneratorLeavesProviderUsable)
{
    int analyzer = 0;
    SimulationProvider provider;
    provider.RegisterAnalyzer(&analyzer, {[](uint32_t) {}, [](uint64_t, uint32_t, SimulationChannelDescriptor**) -> uint32_t {
                                              throw std::runtime_error("boom");
                                          }});
    EXPECT_THROW((void)provider.GenerateSimulationData(&analyzer, 0, 1, nullptr), std::runtime_error);
    // Would block if the exception had left the mutex locked. It also shows that a failed
    // generation does not remove the analyzer.
    EXPECT_EQ(provider.GetAnalyzers().size(), 1u);
    // Registers an entry with two empty functions, so the next generation has nothing to call and
    // throws std::bad_function_call.
    provider.RegisterAnalyzer(&analyzer, {});
    EXPECT_THROW((void)provider.GenerateSimulationData(&analyzer, 0, 1, nullptr), std::bad_function_call);
}

// The analyzer node destroys the analyzer right after unregistering it, so
// unregistering must wait for a generation in progress.
TEST(SimulationProviderTest, UnregisterWaitsForRunningGeneration)
{
    int analyzer = 0;
    SimulationProvider provider;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> releaseFuture = release.get_future().share();
    std::atomic<bool> generationReturned{false};
    // Signals that it has started, then blocks until released. The flag is set just before
    // returning, so anyone who sees it as false has overtaken the generation. It can run only
    // once, as a second set_value on the same promise throws.
    provider.RegisterAnalyzer(&analyzer, {[](uint32_t) {}, [&](uint64_t, uint32_t, SimulationChannelDescriptor**) {
                                              entered.set_value();
                                              releaseFuture.wait();
                                              generationReturned = true;
                                              return 1u;
                                          }});
    std::thread generator([&] { (void)provider.GenerateSimulationData(&analyzer, 0, 1, nullptr); });
    // From here on the generator thread is known to hold the provider's lock, so the remover
    // cannot get ahead of it.
    entered.get_future().wait();
    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        provider.UnregisterAnalyzer(&analyzer);
        // Holds whether the remover reaches the lock before or after the release below: in both
        // cases it gets the lock only when the generation has returned.
        EXPECT_TRUE(generationReturned.load());
        unregistered = true;
    });
    // Must come before the joins, because both threads wait for it, the remover through the lock.
    release.set_value();
    remover.join();
    generator.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_TRUE(provider.GetAnalyzers().empty());
}

// The reader sees what the generator made available, and is not called
// when there is nothing to read.
TEST(SimulationProviderTest, GenerateAndReadHandsTheGeneratedDescriptorsToTheReader)
{
    SimulationChannelDescriptor* slots[1] = {};
    auto* fake = reinterpret_cast<SimulationChannelDescriptor*>(&slots[0]);
    // One generator result and what should follow from it: `registered` decides if the provider
    // knows the analyzer, and `readerCalled` if the reader may run.
    struct Case {
        const char* name;
        bool registered;
        uint32_t count;
        SimulationChannelDescriptor* first;
        bool readerCalled;
    };
    // The reader needs both a count above 0 and an address, so each is left out once while the
    // other is present.
    const Case cases[] = {
        {"descriptors made available", true, 2, fake, true},
        {"count 0", true, 0, fake, false},
        {"no descriptor address", true, 3, nullptr, false},
        {"analyzer not registered", false, 2, fake, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int analyzer = 0;
        SimulationProvider provider;
        if (c.registered) {
            // Captures the case by reference, which is enough as the provider lives only within
            // this pass of the loop.
            provider.RegisterAnalyzer(&analyzer, {[](uint32_t) {},
                                                  [&c](uint64_t minimum, uint32_t rate, SimulationChannelDescriptor** out) {
                                                      EXPECT_EQ(minimum, 9000000000u);
                                                      EXPECT_EQ(rate, 25000000u);
                                                      *out = c.first;
                                                      return c.count;
                                                  }});
        }
        int calls = 0;
        const uint32_t result = provider.GenerateAndReadSimulationData(
            &analyzer, 9000000000u, 25000000u, [&](uint32_t count, const SimulationChannelDescriptor* first) {
                ++calls;
                EXPECT_EQ(count, c.count);
                EXPECT_EQ(first, c.first);
            });
        // The count comes back even when the reader was skipped: the case without a descriptor
        // address returns 3. An unregistered analyzer gives 0 whatever count the case names.
        EXPECT_EQ(result, c.registered ? c.count : 0u);
        // Counting the calls also catches a reader that runs twice for one generation.
        EXPECT_EQ(calls, c.readerCalled ? 1 : 0);
    }
}

// The analyzer node destroys the analyzer as soon as unregistering returns:
// the reader, which reads the analyzer's descriptors, must have finished.
TEST(SimulationProviderTest, UnregisterWaitsForTheReaderOfAGeneration)
{
    int analyzer = 0;
    SimulationChannelDescriptor* slots[1] = {};
    auto* fake = reinterpret_cast<SimulationChannelDescriptor*>(&slots[0]);
    SimulationProvider provider;
    provider.RegisterAnalyzer(&analyzer, {[](uint32_t) {}, [fake](uint64_t, uint32_t, SimulationChannelDescriptor** out) {
                                              *out = fake;
                                              return 1u;
                                          }});
    std::promise<void> reading;
    std::promise<void> release;
    std::shared_future<void> releaseFuture = release.get_future().share();
    std::atomic<bool> unregistered{false};
    // Starts as true, so the final check also fails if the reader never stored a value.
    std::atomic<bool> readerSawUnregistered{true};
    std::thread generator([&] {
        (void)provider.GenerateAndReadSimulationData(&analyzer, 0, 1, [&](uint32_t, const SimulationChannelDescriptor*) {
            // Tells the main thread that the reader is running. The generator has returned by now,
            // so only a lock kept during the read can hold up the remover.
            reading.set_value();
            releaseFuture.wait();
            // Read after the wait, still inside the reader. The remover sets `unregistered` only
            // once UnregisterAnalyzer has returned, so a true value here would mean it did not
            // wait for the reader.
            readerSawUnregistered = unregistered.load();
        });
    });
    // The remover starts only after this, so it cannot remove the analyzer before the generation
    // looks it up.
    reading.get_future().wait();
    std::thread remover([&] {
        provider.UnregisterAnalyzer(&analyzer);
        unregistered = true;
    });
    release.set_value();
    remover.join();
    generator.join();
    EXPECT_FALSE(readerSawUnregistered.load());
    EXPECT_TRUE(provider.GetAnalyzers().empty());
}

} // namespace
} // namespace Varnel::Graph
