/*
 * Drives the store inside a running graph and checks what comes out of it, its published state and
 * what readers see. Pushes are asynchronous, so the helpers send a synchronous, non-priority
 * request as a barrier before they look at results. Discards are priority requests and may
 * overtake earlier pushes, which decides where a test needs a barrier of its own. The file tests
 * add a second store and poll its state until a save or load has ended.
 */
#include "analog_store/analog_store.h"

#include "node_testing/engine_test_support.h"

#include "graph/graph.h"
#include "node_types/node_types.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "varnel_base/binary_archive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

namespace Varnel::Graph {
namespace {

// At 1000 samples per second one sample lasts one millisecond, so the zero time plus n
// milliseconds is the time of sample n.
const SamplingConfiguration kConfiguration{1000.0, GraphTime(1'700'000'000'000, 0.0)};

// Codes count up from first, so Chunk(3, 100) holds 100, 101 and 102 and a sample's code tells
// which chunk it came from.
std::shared_ptr<const AnalogData> Chunk(int count, int16_t first = 0)
{
    auto samples = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        (*samples)[static_cast<size_t>(i)] = static_cast<int16_t>(first + i);
    }
    return std::make_shared<const AnalogData>(std::move(samples));
}

// An analog store in a graph: graph input "src" feeds its "in", its "out"
// feeds graph output "sink", which the test records.
class AnalogStoreTest : public ::testing::Test {
protected:
    AnalogStoreTest()
    {
        mEnvironment.mInjector.Add(std::shared_ptr<KernelFactory>(MakeKernelFactory()));
        mGraph = std::make_unique<Graph>(mEnvironment.mInjector, nullptr, 100);
        // Set before Start, so that no record passes unseen; the lock is needed because the test
        // thread reads mOutput while the graph may be adding to it.
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            std::lock_guard lock(mMutex);
            mOutput.push_back(std::move(data));
        });
        mStore = AddStore("store");
        mGraph->AddPipe(0, "src", 0, mStore, "in", 0);
        mGraph->AddPipe(mStore, "out", 0, 0, "sink", 0);
        mGraph->Start();
    }

    uint64_t AddStore(const std::string& name) { return mGraph->AddNode(name, "Varnel::Graph::AnalogStore"); }
    void Push(std::shared_ptr<const Data> data) { mGraph->PushInput("src", 0, std::move(data)); }
    void Configure(const SamplingConfiguration& configuration = kConfiguration)
    {
        Push(std::make_shared<SamplingConfigurationData>(configuration));
    }
    // Not priority mail: every mail queued before it has run when it returns.
    void Barrier(uint64_t node = 0) { mGraph->SendRequestSync(node == 0 ? mStore : node, NodeActions::StartExecution()); }
    // On return the gate is set, and chunks pushed earlier have already been judged by the old
    // setting.
    void SetWriteAllowed(bool allowed)
    {
        StoreActions::SetWriteAllowed request;
        request.mWriteAllowed = allowed;
        mGraph->SendRequestSync(mStore, request);
    }
    // The barrier makes the state cover all earlier pushes. The result is null when the node
    // publishes no state, which is the case before the first configuration unless a save or load
    // has left a status.
    std::shared_ptr<const AnalogStoreState2> State(uint64_t node = 0)
    {
        Barrier(node);
        return std::dynamic_pointer_cast<const AnalogStoreState2>(
            mGraph->GetNodeState(node == 0 ? mStore : node).state);
    }
    std::shared_ptr<AnalogStoreApi> Api(uint64_t node = 0)
    {
        return mGraph->GetApi<AnalogStoreApi>(node == 0 ? mStore : node);
    }
    // (sample number, code) of every readable sample.
    std::vector<std::pair<int64_t, int16_t>> Samples(uint64_t node = 0)
    {
        Barrier(node);
        std::vector<std::pair<int64_t, int16_t>> samples;
        // One reader serves the whole loop, so a discard or push during it does not change the
        // range being walked.
        const auto reader = Api(node)->GetReader();
        for (auto it = reader.Begin(); !it.AtEnd(); ++it) {
            samples.emplace_back(it.GetSampleNumber(), *it);
        }
        return samples;
    }
    size_t OutputCount()
    {
        std::lock_guard lock(mMutex);
        return mOutput.size();
    }

    Varnel::Testing::TempDir mTemp;  // outlives the graph
    Testing::EngineEnvironment mEnvironment;
    std::unique_ptr<Graph> mGraph;
    uint64_t mStore = 0;
    std::mutex mMutex;  // guards mOutput
    std::vector<std::shared_ptr<const Data>> mOutput;
};

TEST_F(AnalogStoreTest, WriteGateAndNumbering)
{
    Push(Chunk(5));  // stored before any configuration, but no state yet
    EXPECT_EQ(State(), nullptr);
    Configure();
    SetWriteAllowed(false);
    // Dropped while the gate is closed, as is the configuration after it, so neither reaches the
    // output.
    Push(Chunk(7));
    Configure();
    SetWriteAllowed(true);
    // Takes numbers 5 to 7 after the first chunk's 0 to 4. That makes eight samples, an interval
    // end of 8 ms and a last sample of number 7 with code 102.
    Push(Chunk(3, 100));
    Push(std::make_shared<PipeDone>());
    Push(Chunk(2));
    const auto state = State();
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->mWriteAllowed);
    // The dropped chunk left no hole: the third follows the first.
    EXPECT_EQ(state->mProcessedInterval.mEnd, kConfiguration.mSampleZeroTime.AddMilliseconds(8));
    EXPECT_EQ(Samples().back(), (std::pair<int64_t, int16_t>{7, 102}));
    EXPECT_EQ(OutputCount(), 3u);  // two chunks and the first configuration
}

// A discard that reaches the store before its first configuration is applied
// with that configuration, not with rate 0.
TEST_F(AnalogStoreTest, DiscardBeforeTheConfigurationWaitsForIt)
{
    Push(Chunk(100));
    StoreActions::SetDiscardData discard;
    discard.mBegin = kConfiguration.mSampleZeroTime.AddMilliseconds(3);
    discard.mEnd = kConfiguration.mSampleZeroTime.AddMilliseconds(10);
    // As priority mail this may run even before the chunk is stored; in both orders it is held
    // until Configure supplies the rate.
    mGraph->SendRequestSync(mStore, discard);
    Configure();
    const auto samples = Samples();
    ASSERT_FALSE(samples.empty());
    // 3 ms at rate 1000 gives floor(3.000000000001), so sample 3 is the first one kept.
    EXPECT_EQ(samples.front().first, 3);
    EXPECT_EQ(samples.back().first, 10);
}

TEST_F(AnalogStoreTest, DifferentLaterConfigurationIsRefusedWhileSamplesAreStored)
{
    Configure();
    Configure();  // the same one again is fine
    Push(Chunk(10));
    SamplingConfiguration other = kConfiguration;
    other.mSampleRate = 2000.0;
    Configure(other);
    const auto state = State();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->mSamplingConfiguration, kConfiguration);
    // Ten samples at the old rate end at 10 ms; had the rate of 2000 been taken over, they would
    // end at 5 ms.
    EXPECT_EQ(state->mProcessedInterval.mEnd, kConfiguration.mSampleZeroTime.AddMilliseconds(10));
    // The two equal configurations and the chunk were passed on, the refused configuration was
    // not.
    EXPECT_EQ(OutputCount(), 3u);
}

// Trimmed memory is freed by the release task once no reader covers it; a
// reader taken before the discard keeps its range readable until it goes.
TEST_F(AnalogStoreTest, DiscardFreesMemoryAfterReadersGo)
{
    Configure();
    for (int i = 0; i < 4; ++i) {
        Push(Chunk(1000, static_cast<int16_t>(i)));
    }
    // The discard below could overtake the chunks, so all 4000 samples have to be stored before
    // the reader is taken.
    Barrier();
    auto api = Api();
    // Atomic because the callback runs on the memory-deleter thread while the test reads the
    // count.
    std::atomic<int> released{0};
    const RegistrationHandle handle = api->RegisterDataReleasedCallback([&] { ++released; });
    // Held in an optional so that the test can choose the moment the reader goes.
    std::optional<AnalogDataCollection::Reader> early(api->GetReader());
    StoreActions::SetDiscardData discard;
    // Sample 2500 lies inside the third chunk, so the first two chunks, samples 0 to 1999, are
    // wholly before the bound.
    discard.mBegin = kConfiguration.mSampleZeroTime.AddMilliseconds(2500);
    mGraph->SendRequestSync(mStore, discard);
    EXPECT_EQ(early->GetSampleInterval(), (SampleInterval{0, 4000}));
    EXPECT_EQ(api->GetReader().GetSampleInterval(), (SampleInterval{2500, 4000}));
    // The early reader still covers everything from sample 0, so no memory may have been freed
    // yet.
    EXPECT_EQ(released.load(), 0);
    early.reset();
    // The release runs on another thread after the reset, so the test has to wait for it.
    EXPECT_TRUE(Varnel::Testing::WaitUntil([&] { return released.load() > 0; }));
}

class AnalogStoreFileTest : public AnalogStoreTest {
protected:
    std::string Path(const std::string& name) { return (mTemp.Path() / name).string(); }
    template <typename Request>
    void Start(uint64_t node, const std::string& path)
    {
        // Sent synchronously, so a start that the store refuses throws here in the caller.
        Request request;
        request.mPath = path;
        mGraph->SendRequestSync(node, request);
    }
    // Polls until the store reports an ended save or load for this path. Comparing the path keeps
    // the outcome of an earlier run on the same store from being taken for this one. On a timeout
    // the expectation fails and the last status seen, or a default one, is returned.
    SerializationStatus WaitForOutcome(uint64_t node, const std::string& path)
    {
        std::optional<SerializationStatus> status;
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            // Status updates are stored through the mailbox, so each round first lets the queued
            // ones run.
            Barrier(node);
            auto state = std::dynamic_pointer_cast<const AnalogStoreState2>(mGraph->GetNodeState(node).state);
            status = state ? state->mSerializationStatus : std::nullopt;
            return status && status->filepath == path && status->mode != SerializationMode::Serializing &&
                   status->mode != SerializationMode::Deserializing;
        }));
        return status.value_or(SerializationStatus{});
    }
};

TEST_F(AnalogStoreFileTest, SaveThenLoadInAnotherStore)
{
    Configure();
    Push(Chunk(300));
    Push(Chunk(17, 40));
    StoreActions::SetDiscardData discard;
    discard.mBegin = kConfiguration.mSampleZeroTime.AddMilliseconds(20);
    mGraph->SendRequestSync(mStore, discard);
    const std::string path = Path("a.bin");
    Start<NodeActions::StartSerialization>(mStore, path);
    EXPECT_EQ(WaitForOutcome(mStore, path).mode, SerializationMode::SerializationComplete);

    const uint64_t copy = AddStore("copy");
    std::atomic<int> added{0};
    // Registered before the load starts, because the load itself invokes the callback when it
    // finishes.
    const RegistrationHandle handle = Api(copy)->RegisterDataAddedCallback([&] { ++added; });
    Start<NodeActions::StartDeserialization>(copy, path);
    const SerializationStatus status = WaitForOutcome(copy, path);
    EXPECT_EQ(status.mode, SerializationMode::DeserializationComplete);
    EXPECT_EQ(status.percentComplete, 100.0);
    // Compares with the source store rather than with fixed numbers, so the result does not depend
    // on whether the discard overtook the chunks.
    EXPECT_EQ(Samples(copy), Samples());
    const auto state = State(copy);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->mWriteAllowed);
    EXPECT_EQ(state->mSamplingConfiguration, kConfiguration);
    EXPECT_EQ(state->mProcessedInterval, State()->mProcessedInterval);
    // No chunk is pushed into the copy, so the single call comes from FinishDeserialization.
    EXPECT_EQ(added.load(), 1);
}

// A file whose body has no configuration loads without making the store
// ready: the store shows only the outcome.
TEST_F(AnalogStoreFileTest, BodyWithoutConfigurationLeavesTheStoreNotReady)
{
    const std::string path = Path("empty.bin");
    Start<NodeActions::StartSerialization>(mStore, path);
    EXPECT_EQ(WaitForOutcome(mStore, path).mode, SerializationMode::SerializationComplete);
    // Pins the size of a file without configuration or samples, so a change to the header or to
    // the empty body shows up here.
    EXPECT_EQ(std::filesystem::file_size(path), 17u);
    const uint64_t copy = AddStore("copy");
    Start<NodeActions::StartDeserialization>(copy, path);
    EXPECT_EQ(WaitForOutcome(copy, path).mode, SerializationMode::DeserializationComplete);
    EXPECT_FALSE(Api(copy)->IsReady());
    const auto state = State(copy);
    ASSERT_NE(state, nullptr);
    // FinishDeserialization copies the configuration only from a ready collection, so the member
    // keeps its initial rate of 0.
    EXPECT_EQ(state->mSamplingConfiguration.mSampleRate, 0.0);
}

TEST_F(AnalogStoreFileTest, FailuresAndRefusedStart)
{
    const std::string digital = Path("digital.bin");
    {
        std::ofstream file(digital, std::ios::binary);
        // Creating the archive is enough to write a header of the wrong type; the scope closes the
        // file before it is loaded.
        VarnelBinaryOutputArchive archive(file, BinaryFileType::Digital);
    }
    Start<NodeActions::StartDeserialization>(mStore, digital);
    const SerializationStatus wrongType = WaitForOutcome(mStore, digital);
    EXPECT_EQ(wrongType.mode, SerializationMode::DeserializationErrored);
    EXPECT_EQ(wrongType.errorMessage, "Deserialization exception: Unexpected file type");
    // Never ready, yet the failed load shows.
    ASSERT_NE(State(), nullptr);

    // Opening a FIFO for reading blocks until a writer opens it, which keeps the load running for
    // as long as the test needs.
    const std::string fifo = Path("blocking.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Start<NodeActions::StartDeserialization>(mStore, fifo);
    // Only one save or load may run at a time, and the refusal comes back through the synchronous
    // request.
    EXPECT_THROW(Start<NodeActions::StartSerialization>(mStore, Path("x.bin")), std::exception);
    // While the load runs, arriving records are dropped.
    Configure();
    Push(Chunk(4));
    Barrier();
    EXPECT_EQ(OutputCount(), 0u);
    { std::ofstream release(fifo); }
    // Opening the FIFO for writing lets the load go on, and closing it at once leaves an empty
    // input, so the load fails.
    EXPECT_EQ(WaitForOutcome(mStore, fifo).mode, SerializationMode::DeserializationErrored);
    // A failed load does not reach FinishDeserialization, so the gate is still open and this
    // configuration becomes the first output.
    Configure();
    Barrier();
    EXPECT_EQ(OutputCount(), 1u);
    // The directory does not exist, so the output file cannot be created.
    Start<NodeActions::StartSerialization>(mStore, Path("missing/x.bin"));
    const SerializationStatus missing = WaitForOutcome(mStore, Path("missing/x.bin"));
    EXPECT_EQ(missing.mode, SerializationMode::SerializationErrored);
    EXPECT_EQ(missing.errorMessage, "File not found");
    // A failed save shows too, on a store that is not ready.
    EXPECT_EQ(State()->mSerializationStatus, missing);
}

} // namespace
} // namespace Varnel::Graph
