// A chain of four forwarding nodes in a graph: records per second end to end,
// and the latency of one record through the chain divided by the hops.

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "kernel/convenience_kernel.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/type_name.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace Varnel;
using namespace Varnel::Graph;

class Sample : public Data {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::BenchSample")
    Sample() : Data(TypeName()) {}
};

class Forwarder : public ConvenienceKernel {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::BenchForwarder")
    static std::vector<std::unique_ptr<Converter>> GetConverters() { return {}; }
    Forwarder() : ConvenienceKernel(TypeName()) {}
    KernelConfiguration Initialize(DependencyInjector, Configuration) override
    {
        RegisterPipeHandler<Sample>(PipeForwarderAll(this, "out"));
        KernelConfiguration configuration;
        configuration.inputs["in"] = {};
        configuration.outputs["out"] = {};
        return configuration;
    }
};

constexpr int kHops = 4;

struct Chain {
    Chain()
    {
        auto factory = std::make_shared<KernelFactory>();
        factory->AddKernel<Forwarder>();
        injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        injector.Add(std::make_shared<AllocatorProvider>());
        injector.Add(std::make_shared<DataCollectionManager>(injector));
        injector.Add(factory);
        graph = std::make_unique<Varnel::Graph::Graph>(injector, nullptr);
        graph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data>) {
            if (received.fetch_add(1) + 1 >= target.load()) {
                std::lock_guard lock(mutex);
                done.notify_all();
            }
        });
        uint64_t previous = 0;
        std::string previousPort = "in";
        for (int i = 0; i < kHops; ++i) {
            const uint64_t node = graph->AddNode("forwarder", *Forwarder::TypeName());
            graph->AddPipe(previous, previousPort, 0, node, "in", 0);
            previous = node;
            previousPort = "out";
        }
        graph->AddPipe(previous, "out", 0, 0, "result", 0);
        graph->Start();
    }

    void RunBatch(int64_t count)
    {
        target = received.load() + count;
        for (int64_t i = 0; i < count; ++i) {
            graph->PushInput("in", 0, std::make_shared<Sample>());
        }
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return received.load() >= target.load(); });
    }

    DependencyInjector injector;
    std::unique_ptr<Varnel::Graph::Graph> graph;
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> target{0};
    std::mutex mutex;
    std::condition_variable done;
};

void BM_ChainThroughput(benchmark::State& state)
{
    Chain chain;
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        chain.RunBatch(batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChainThroughput)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChainLatencyPerHop(benchmark::State& state)
{
    Chain chain;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        chain.RunBatch(1);
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin);
        state.SetIterationTime(elapsed.count() / kHops);
    }
}
BENCHMARK(BM_ChainLatencyPerHop)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
