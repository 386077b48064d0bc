// A chain of four forwarding nodes in a graph: records per second end to end,
// and the latency of one record through the chain divided by the hops. Both
// also report the process's CPU time and context switches per record (every
// thread, from getrusage), which vary less than wall time on a busy machine.
// The latency also reports the median and 99th percentile per hop from the
// push of the record to its arrival at the graph output ("graph_"), which
// leaves out the wake-up of the bench's own waiting thread.

#include "allocators/allocator_provider.h"
#include "graph/graph.h"
#include "kernel/convenience_kernel.h"
#include "task_executor/task_executor_provider.h"
#include "task_executor/wake_flag.h"
#include "varnel_base/type_name.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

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

// CPU time and context switches of the whole process so far.
struct Usage {
    double mCpuSeconds = 0.0;
    double mSwitches = 0.0;

    static Usage Now()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
                static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
    }
};

void ReportPerRecord(benchmark::State& state, const Usage& begin, int64_t records)
{
    const Usage end = Usage::Now();
    const double count = static_cast<double>(std::max<int64_t>(records, 1));
    state.counters["cpu_us/rec"] = (end.mCpuSeconds - begin.mCpuSeconds) * 1e6 / count;
    state.counters["switches/rec"] = (end.mSwitches - begin.mSwitches) / count;
}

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
            lastOutput.store(std::chrono::steady_clock::now());
            if (received.fetch_add(1) + 1 >= target.load()) {
                done.Set();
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

    // The waiting thread sleeps on a wake flag, which costs the fewest system
    // calls per wake-up: the bench's own waiting is not what it measures.
    void RunBatch(int64_t count)
    {
        // The previous batch has arrived in full, so nothing sets the flag now.
        done.Reset();
        target = received.load() + count;
        for (int64_t i = 0; i < count; ++i) {
            graph->PushInput("in", 0, std::make_shared<Sample>());
        }
        done.Wait();
    }

    DependencyInjector injector;
    std::unique_ptr<Varnel::Graph::Graph> graph;
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> target{0};
    std::atomic<std::chrono::steady_clock::time_point> lastOutput{};
    Tasks::WakeFlag done;
};

void BM_ChainThroughput(benchmark::State& state)
{
    Chain chain;
    const int64_t batch = state.range(0);
    const Usage begin = Usage::Now();
    for (auto _ : state) {
        chain.RunBatch(batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    ReportPerRecord(state, begin, state.iterations() * batch);
}
BENCHMARK(BM_ChainThroughput)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChainLatencyPerHop(benchmark::State& state)
{
    Chain chain;
    std::vector<double> graphUs;
    const Usage usage = Usage::Now();
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        chain.RunBatch(1);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count() / kHops);
        graphUs.push_back(std::chrono::duration<double, std::micro>(chain.lastOutput.load() - begin).count() / kHops);
    }
    ReportPerRecord(state, usage, state.iterations());
    if (!graphUs.empty()) {
        std::sort(graphUs.begin(), graphUs.end());
        state.counters["graph_p50_us/hop"] = graphUs[graphUs.size() / 2];
        state.counters["graph_p99_us/hop"] = graphUs[graphUs.size() * 99 / 100];
    }
}
BENCHMARK(BM_ChainLatencyPerHop)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
