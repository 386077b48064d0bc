/*
 * Drives a digital store node inside a running graph and checks what it stores, forwards,
 * publishes and saves. Records enter through a graph input, requests go to the node's mailbox, and
 * results come back as recorded output, node state or an Api reader. The node works apart from the
 * test's own calls, so a test runs the SetWriteAllowedKeep barrier, directly or through a helper,
 * before it looks at results of pushed data. The file tests poll as well, because a save or load
 * goes on after its request has returned.
 */
#include "digital_store/digital_store.h"

#include "node_testing/engine_test_support.h"

#include "digital/rle.h"
#include "graph/graph.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "node_types/node_types.h"
#include "varnel_base/binary_archive.h"
#include "varnel_base/json_converter.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace Varnel::Graph {
namespace {

using Digital::BitState;

// At 1,000,000 samples per second one millisecond is 1000 samples and 0.001 ms is one sample; the
// tests below convert between times and sample numbers with this.
const SamplingConfiguration kConfiguration{1'000'000.0, GraphTime(1'700'000'000'000, 0.0)};

// Builds a record from run lengths whose levels alternate, starting with the initial one: {3, 4}
// with High is 3 high samples, then 4 low ones.
std::shared_ptr<DigitalData> Runs(const std::vector<int64_t>& runs, BitState initial)
{
    // Sized for the longest code of each run, so AppendRle cannot write past the end. The bytes
    // used are usually fewer, which is why length is tracked apart.
    auto* bytes = new uint8_t[runs.size() * Digital::kMaxRleEntryBytes];
    int64_t length = 0;
    for (int64_t run : runs) {
        Digital::AppendRle(bytes, length, run);
    }
    // The record takes over the buffer: the deleter passed here frees it with delete[], so it must
    // not be freed in this function.
    return std::make_shared<DigitalData>(Digital::MakeDigitalInternals(
        Digital::Detail::MakeByteArrayInternals(bytes, static_cast<uint64_t>(length),
                                                [](const uint8_t* p, uint64_t) { delete[] p; }),
        initial, 1, 1));
}

std::string TypeOf(const std::shared_ptr<const Data>& data)
{
    return *data->GetTypeId();
}

// A digital store in a graph: graph input "src" feeds its "in", its "out"
// feeds graph output "sink", which the test records.
class DigitalStoreTest : public ::testing::Test {
protected:
    DigitalStoreTest()
    {
        mEnvironment.mInjector.Add(std::shared_ptr<KernelFactory>(MakeKernelFactory()));
        mGraph = std::make_unique<Graph>(mEnvironment.mInjector, nullptr, 100);
        // The graph may deliver output on another thread than the test's, so both this callback
        // and Output take mMutex.
        mGraph->SetGraphOutputCallback([this](const std::string&, uint64_t, std::shared_ptr<const Data> data) {
            std::lock_guard lock(mMutex);
            mOutput.push_back(std::move(data));
        });
        mStore = mGraph->AddNode("store", "Varnel::Graph::DigitalStore");
        // Node id 0 stands for the graph itself, so the first pipe starts at a graph input and the
        // second ends at a graph output.
        mGraph->AddPipe(0, "src", 0, mStore, "in", 0);
        mGraph->AddPipe(mStore, "out", 0, 0, "sink", 0);
        mGraph->Start();
        // Request and StateJson need these converters to turn JSON into node types and back.
        mRegistry.AddConverters(*std::make_unique<std::vector<std::unique_ptr<Converter>>>(
            mEnvironment.mInjector.Get<KernelFactory>()->GetConverters()));
    }

    // The graph goes first by hand. Members are destroyed in reverse order, so mOutput and mMutex
    // would otherwise be gone while the graph could still call the output callback that uses them.
    ~DigitalStoreTest() override { mGraph.reset(); }

    void Push(std::shared_ptr<const Data> data) { mGraph->PushInput("src", 0, std::move(data)); }
    void Configure(const SamplingConfiguration& configuration = kConfiguration)
    {
        Push(std::make_shared<SamplingConfigurationData>(configuration));
    }

    // A request given as JSON, read through the node types' converters.
    void Request(const std::string& json)
    {
        rapidjson::Document document;
        document.Parse(json.c_str());
        std::unique_ptr<ConvertableObject> object;
        SerializeData data(&document);
        // The "type" entry of the JSON selects the class that is created in object.
        mRegistry.Transfer(object, data);
        // The cast throws std::bad_cast when the JSON names a type that is no request. A handler
        // that throws makes this call throw too, which SecondStartIsRefused relies on.
        mGraph->SendRequestSync(mStore, dynamic_cast<const KernelRequest&>(*object));
    }
    void SetWriteAllowed(bool allowed)
    {
        Request(std::string(R"({"type":"Varnel::Graph::StoreActions::SetWriteAllowed","writeAllowed":)") +
                (allowed ? "true" : "false") + "}");
    }

    std::vector<std::shared_ptr<const Data>> Output()
    {
        // Returns a copy made under the lock, so a test can walk through it while the graph still
        // adds records.
        std::lock_guard lock(mMutex);
        return mOutput;
    }
    std::vector<std::string> OutputTypes()
    {
        std::vector<std::string> types;
        for (const auto& data : Output()) {
            types.push_back(TypeOf(data));
        }
        return types;
    }

    // The node's state as JSON text ("" when it publishes none), read after
    // every mail queued so far has run.
    std::string StateJson()
    {
        // Runs the barrier first; without it the state could be read before the node has handled
        // the records just pushed.
        SetWriteAllowedKeep();
        std::shared_ptr<const ConvertableObject> state = mGraph->GetNodeState(mStore).state;
        if (!state) {
            return "";
        }
        rapidjson::Document document;
        // The document only lends its allocator here, and the value written by Transfer lives in
        // it, so the document must stay alive until JsonText is done.
        SerializeData data(&document.GetAllocator());
        mRegistry.Transfer(state, data);
        return JsonText(*data.GetValue());
    }
    // A request that changes nothing and is not priority mail: a barrier
    // behind the mail queued so far.
    void SetWriteAllowedKeep() { mGraph->SendRequestSync(mStore, NodeActions::StartExecution()); }

    static std::string JsonText(const JsonValue& value)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return buffer.GetString();
    }

    std::shared_ptr<DigitalStoreApiInstance> Instance()
    {
        return mGraph->GetApi<DigitalStoreApi>(mStore)->CreateInstance();
    }

    // Opens a new instance and reader on each call, so it gives the interval stored at that
    // moment. It runs no barrier itself. The end is exclusive: {0, 9} means samples 0 to 8.
    SampleInterval StoredInterval() { return Instance()->CreateReader().GetSampleInterval(); }

    // First, so it outlives the graph and a save or load still running.
    Varnel::Testing::TempDir mTemp;
    // Declared before mGraph, so the injector the graph was built with is destroyed after it.
    Testing::EngineEnvironment mEnvironment;
    JsonConverterRegistry mRegistry;
    std::unique_ptr<Graph> mGraph;
    // Id of the node the helpers address. A test may point it at another store, as
    // SaveThenLoadInAnotherStore does.
    uint64_t mStore = 0;
    std::mutex mMutex;  // guards mOutput
    std::vector<std::shared_ptr<const Data>> mOutput;
};

// Data flows while writing is allowed; the gate, PipeDone and the first
// configuration decide what is stored and forwarded.
TEST_F(DigitalStoreTest, WriteGateAndPipeDone)
{
    Push(Runs({5}, BitState::High));  // before any configuration: refused
    Configure();
    Push(Runs({3, 4}, BitState::High));
    // This request must take effect after the {3, 4} record and before the {100} one, or the
    // stored interval below would differ.
    SetWriteAllowed(false);
    Push(Runs({100}, BitState::Low));
    // Arrives while writing is off and must leave no trace: the output below holds a single
    // configuration.
    Configure();
    SetWriteAllowed(true);
    Push(Runs({2}, BitState::Low));
    Push(std::make_shared<PipeDone>());
    // Comes after PipeDone, which has closed the gate again, so these 9 samples are dropped.
    Push(Runs({9}, BitState::Low));
    SetWriteAllowedKeep();

    EXPECT_EQ(OutputTypes(), (std::vector<std::string>{"Varnel::Graph::SamplingConfigurationData",
                                                       "Varnel::Graph::DigitalData", "Varnel::Graph::DigitalData"}));
    // 3 + 4 + 2 = 9: the records of 5, 100 and 9 samples were refused.
    EXPECT_EQ(StoredInterval(), (SampleInterval{0, 9}));
    EXPECT_TRUE(Instance()->IsDone());
    const std::string state = StateJson();
    EXPECT_NE(state.find(R"("writeAllowed":false)"), std::string::npos) << state;
}

// Compares the whole text, so a changed key, field order or number format fails here.
TEST_F(DigitalStoreTest, StateJson)
{
    EXPECT_EQ(StateJson(), "");  // nothing before the configuration
    Configure();
    Push(Runs({1000}, BitState::High));
    // 1000 samples last 1 ms, so the end is 1700000000001, one more than the begin. No save or
    // load was started, so no serialization status appears.
    EXPECT_EQ(StateJson(),
              R"({"type":"Varnel::Graph::DigitalStoreState2",)"
              R"("processedInterval":{"begin":{"unixTimeMilliseconds":1700000000000,"fractionalMilliseconds":0.0},)"
              R"("end":{"unixTimeMilliseconds":1700000000001,"fractionalMilliseconds":0.0}},)"
              R"("writeAllowed":true,)"
              R"("samplingConfiguration":{"sampleRate":1000000.0,)"
              R"("sampleZeroTime":{"unixTimeMilliseconds":1700000000000,"fractionalMilliseconds":0.0}}})");
}

// A later stream that starts after the stored data is bridged by one gap run.
TEST_F(DigitalStoreTest, GapFill)
{
    Configure();
    // 400,000 samples cover the first 400 ms.
    Push(Runs({400'000}, BitState::High));
    SamplingConfiguration later = kConfiguration;
    // 500 ms is sample 500,000, which leaves 100,000 samples without data between the end of the
    // stored record and this start.
    later.mSampleZeroTime = kConfiguration.mSampleZeroTime.AddMilliseconds(500);
    Configure(later);
    Configure(kConfiguration);  // starts inside the stored data: nothing
    // 1e14 ms at 1000 samples each is 1e17 samples, above 2^55, which is about 3.6e16.
    later.mSampleZeroTime = kConfiguration.mSampleZeroTime.AddMilliseconds(1e14);
    Configure(later);  // a gap of 2^55 samples or more: refused
    SetWriteAllowedKeep();

    const auto output = Output();
    // The configuration, the data record and the gap. The two configurations pushed last add
    // neither output nor samples.
    ASSERT_EQ(output.size(), 3u);
    const auto gap = std::dynamic_pointer_cast<const DigitalData>(output[2]);
    ASSERT_NE(gap, nullptr);
    const auto bytes = gap->GetRleData();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{0x46, 0x8D, 0x1F}));
    EXPECT_EQ(gap->GetFlags(), 2);
    // 400,000 recorded samples plus the gap of 100,000.
    EXPECT_EQ(StoredInterval(), (SampleInterval{0, 500'000}));
}

// Discards are priority mail: one queued behind data overtakes it. The
// mailbox is held inside the Api's new-data callback while mail queues: the
// pipe hands each record to the mailbox as it is pushed, and the request is
// queued before SendRequestAsync returns.
TEST_F(DigitalStoreTest, DiscardOvertakesQueuedData)
{
    Configure();
    auto instance = Instance();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    instance->SetNewDataCallback([&] {
        // Only the first call blocks. Later calls must pass straight through, also because setting
        // the promise a second time would throw.
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
    });
    Push(Runs({10}, BitState::High));
    // Waits until the mailbox is really held inside the callback; records pushed earlier than that
    // might be handled before the discard is queued.
    entered.get_future().wait();
    Push(Runs({10}, BitState::Low));
    Push(Runs({10}, BitState::High));
    auto discard = std::make_unique<StoreActions::SetDiscardData>();
    // 0.002 ms times 1000 samples per ms gives sample 2, and 0.005 ms gives sample 5. Sample 5 is
    // kept, so the exclusive end of the interval is 6.
    discard->mBegin = kConfiguration.mSampleZeroTime.AddMilliseconds(0.002);  // sample 2
    discard->mEnd = kConfiguration.mSampleZeroTime.AddMilliseconds(0.005);    // keeps up to sample 5
    auto done = mGraph->SendRequestAsync(mStore, std::move(discard));
    // Lets the mailbox go on; by now two records and the discard are waiting behind the callback.
    release.set_value();
    // The wait has a deadline, so a request that is never handled fails the test instead of
    // hanging it.
    ASSERT_EQ(done.wait_for(Varnel::Testing::kDefaultWaitDeadline), std::future_status::ready);
    SetWriteAllowedKeep();
    // The back trim came first, so the queued records were refused.
    EXPECT_EQ(StoredInterval(), (SampleInterval{2, 6}));
    // The configuration and the first record; the two queued records were not forwarded.
    EXPECT_EQ(OutputTypes().size(), 2u);
}

// The discard is accepted without a configuration and creates no state. The 10 samples that arrive
// later are all kept, although the discard began at sample 2.
TEST_F(DigitalStoreTest, DiscardBeforeTheConfigurationWaitsForIt)
{
    StoreActions::SetDiscardData discard;
    discard.mBegin = kConfiguration.mSampleZeroTime.AddMilliseconds(0.002);
    mGraph->SendRequestSync(mStore, discard);
    EXPECT_EQ(StateJson(), "");
    Configure();
    Push(Runs({10}, BitState::High));
    SetWriteAllowedKeep();
    EXPECT_EQ(StoredInterval(), (SampleInterval{0, 10}));
}

// The elements of one message are stored one after another, in order, while the store's output
// stays silent about them.
TEST_F(DigitalStoreTest, VectorMessageIsStoredNotForwarded)
{
    Configure();
    auto message = std::make_shared<VectorMsoDigitalMessage>();
    for (int i = 0; i < 3; ++i) {
        MsoDigitalMessage element;
        // The levels are High, Low, High, so neighbouring elements differ.
        element.mDigitalData = Runs({4}, i % 2 == 0 ? BitState::High : BitState::Low);
        message->mMessages.push_back(element);
    }
    message->mMessages.push_back(MsoDigitalMessage{});  // without data: skipped
    Push(message);
    SetWriteAllowedKeep();
    // Three elements of 4 samples make 12; the element without data adds none and does not stop
    // the others.
    EXPECT_EQ(StoredInterval(), (SampleInterval{0, 12}));
    // Only the configuration was forwarded.
    EXPECT_EQ(OutputTypes().size(), 1u);
}

// Covers both orders: a callback set before the store is ready runs at the first configuration,
// and one set afterwards runs at once.
TEST_F(DigitalStoreTest, ReadyCallbackRunsOnceEitherWay)
{
    auto before = Instance();
    std::atomic<int> early{0};
    before->SetReadyCallback([&] { ++early; });
    Configure();
    SetWriteAllowedKeep();
    // A repeated configuration must not run the callback again, so the count stays 1.
    Configure();
    SetWriteAllowedKeep();
    EXPECT_EQ(early.load(), 1);
    int late = 0;
    Instance()->SetReadyCallback([&] { ++late; });
    // Checked without a barrier, because the callback has to run inside SetReadyCallback itself.
    EXPECT_EQ(late, 1);
}

// An Api instance may outlive its node. Its calls must then throw std::runtime_error rather than
// reach into the destroyed store.
TEST_F(DigitalStoreTest, DestroyedStoreDetachesItsInstances)
{
    Configure();
    SetWriteAllowedKeep();
    auto instance = Instance();
    EXPECT_TRUE(instance->IsReady());
    mGraph->RemoveNode(mStore);
    mGraph.reset();
    EXPECT_THROW((void)instance->IsReady(), std::runtime_error);
    EXPECT_THROW((void)instance->CreateReader(), std::runtime_error);
}

// Adds saving and loading to the fixture. Save and Load only start the work on the node mStore
// names; WaitForOutcome tells when it has ended.
class DigitalStoreFileTest : public DigitalStoreTest {
protected:
    std::optional<SerializationStatus> Status()
    {
        // Empty both when the node publishes no state and when no save or load has been started on
        // it.
        SetWriteAllowedKeep();
        auto state = std::dynamic_pointer_cast<const DigitalStoreState2>(mGraph->GetNodeState(mStore).state);
        return state ? state->mSerializationStatus : std::nullopt;
    }
    // Waits until the status of the save or load of `path` has a final mode.
    SerializationStatus WaitForOutcome(const std::string& path)
    {
        // Comparing the path matters when one store runs several saves or loads: the status of the
        // previous one is also final and would end the wait too early.
        std::optional<SerializationStatus> status;
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            status = Status();
            return status && status->filepath == path && status->mode != SerializationMode::Serializing &&
                   status->mode != SerializationMode::Deserializing;
        }));
        // After a timeout this returns the last status seen, or a default one, so the caller's
        // checks fail normally instead of throwing.
        return status.value_or(SerializationStatus{});
    }
    std::string Path(const std::string& name) { return (mTemp.Path() / name).string(); }
    void Save(const std::string& path)
    {
        // The path is put into the JSON unescaped, so it must hold no quote, backslash or control
        // character.
        Request(R"({"type":"Varnel::Graph::NodeActions::StartSerialization","path":")" + path + R"("})");
    }
    void Load(const std::string& path)
    {
        Request(R"({"type":"Varnel::Graph::NodeActions::StartDeserialization","path":")" + path + R"("})");
    }
};

TEST_F(DigitalStoreFileTest, SaveThenLoadInAnotherStore)
{
    Configure();
    Push(Runs({3, 70, 1}, BitState::High));
    // The first record ends High and this one starts High, so there is no edge at sample 74 where
    // they meet.
    Push(Runs({1, 9000}, BitState::High));
    const std::string path = Path("d.bin");
    Save(path);
    EXPECT_EQ(WaitForOutcome(path).mode, SerializationMode::SerializationComplete);
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    // The file of an empty collection serves as a yardstick: a larger file shows that the samples
    // were written too.
    std::ostringstream expected;
    WriteDigitalStoreFile(expected, *std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration()));
    EXPECT_GT(bytes.str().size(), expected.str().size());

    // Each edge becomes one number, sample times 2 plus 1 for High, so a single comparison covers
    // positions and levels: sample 73 with High gives 147. Taken before mStore moves to the other
    // node.
    const std::vector<int64_t> levels = [&] {
        std::vector<int64_t> edges;
        auto reader = Instance()->CreateReader();
        for (auto it = reader.EdgeBegin(); it != reader.EdgeEnd(); it.Next()) {
            edges.push_back(it.GetSampleNumber() * 2 + (it.Bit() == BitState::High ? 1 : 0));
        }
        return edges;
    }();

    // From here on the helpers address the new store, which has no pipes, so whatever it holds
    // comes from the file.
    mStore = mGraph->AddNode("copy", "Varnel::Graph::DigitalStore");
    auto instance = Instance();
    std::atomic<int> ready{0};
    instance->SetReadyCallback([&] { ++ready; });
    Load(path);
    const SerializationStatus status = WaitForOutcome(path);
    EXPECT_EQ(status.mode, SerializationMode::DeserializationComplete);
    EXPECT_EQ(status.percentComplete, 100.0);
    // A load makes a store ready in the same way as a first configuration does, and the callback
    // runs once.
    EXPECT_EQ(ready.load(), 1);
    EXPECT_TRUE(instance->IsDone());
    std::vector<int64_t> loaded;
    auto reader = instance->CreateReader();
    for (auto it = reader.EdgeBegin(); it != reader.EdgeEnd(); it.Next()) {
        loaded.push_back(it.GetSampleNumber() * 2 + (it.Bit() == BitState::High ? 1 : 0));
    }
    EXPECT_EQ(loaded, levels);
    const std::string state = StateJson();
    EXPECT_NE(state.find(R"("writeAllowed":false)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("sampleRate":1000000.0)"), std::string::npos) << state;
}

// Runs the failing saves and loads one after another on a single store, which also shows that a
// failure does not block the next start.
TEST_F(DigitalStoreFileTest, FailuresAreReported)
{
    struct Case {
        const char* mName;
        bool mSave;
        std::string mPath;
        SerializationMode mMode;
        std::string mMessage;
    };
    const std::string empty = Path("empty.bin");
    { std::ofstream touch(empty); }
    // Long enough to hold the eight magic characters, so the load fails on their content and not
    // on a short file.
    const std::string wrongMagic = Path("magic.bin");
    { std::ofstream(wrongMagic, std::ios::binary) << "<VARNAL>xxxxxxxxxxxx"; }
    // A body whose only chunk claims 5 samples but codes 2.
    const std::string malformed = Path("malformed.bin");
    {
        std::ofstream file(malformed, std::ios::binary);
        {
            // The inner scope ends the archive before the file stream it writes to is closed.
            VarnelBinaryOutputArchive archive(file, BinaryFileType::Digital);
            const uint8_t ready = 1;
            const uint8_t none = 0;
            const uint8_t runs = 0x01;
            // Written by hand in the order the collection reads its fields, with the types spelled
            // out, since a wrong width would shift all that follows. The 5 is the sample count the
            // expected message shows as [0, 5).
            archive(ready, kConfiguration.mSampleRate, kConfiguration.mSampleZeroTime.mUnixTimeMilliseconds,
                    kConfiguration.mSampleZeroTime.mFractionalMilliseconds, none, none, int64_t{1}, int64_t{0},
                    int64_t{5}, none, none, int64_t{1}, runs);
        }
    }
    // The wrong magic has to stay last: the check after the loop looks for its message in the
    // final state.
    const std::vector<Case> cases = {
        {"malformed body: the message without a stack trace", false, malformed,
         SerializationMode::DeserializationErrored,
         "Deserialization exception: Invalid digital chunk 0: runs do not cover samples [0, 5)"},
        {"save into a missing folder", true, Path("missing/d.bin"), SerializationMode::SerializationErrored,
         "File not found"},
        {"load of a missing file", false, Path("none.bin"), SerializationMode::DeserializationErrored,
         "File not found"},
        {"load of an empty file", false, empty, SerializationMode::DeserializationErrored, "File is empty"},
        {"load with a wrong magic", false, wrongMagic, SerializationMode::DeserializationErrored,
         "Deserialization exception: Invalid header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        if (c.mSave) {
            Save(c.mPath);
        } else {
            Load(c.mPath);
        }
        const SerializationStatus status = WaitForOutcome(c.mPath);
        EXPECT_EQ(status.mode, c.mMode);
        EXPECT_EQ(status.errorMessage, c.mMessage);
        EXPECT_EQ(status.percentComplete, 0.0);
    }
    // The store never got ready, yet shows the last outcome.
    EXPECT_NE(StateJson().find("Invalid header"), std::string::npos);
    // A failed save must not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

// A save that fails after writing keeps the earlier file and leaves no
// temporary file behind.
TEST_F(DigitalStoreFileTest, FailedSaveKeepsTheEarlierFile)
{
    Configure();
    Push(Runs({3, 4}, BitState::High));
    const std::string target = Path("target");
    // The target path is taken by a folder that is not empty, so the finished file cannot be put
    // in its place.
    std::filesystem::create_directory(target);
    { std::ofstream(target + "/kept") << "earlier"; }
    Save(target);
    const SerializationStatus status = WaitForOutcome(target);
    EXPECT_EQ(status.mode, SerializationMode::SerializationErrored);
    EXPECT_NE(status.errorMessage.find("Serialization exception: "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(target + "/kept"));
    // Counts only the top level of the temporary folder: the target folder is the one entry
    // allowed, so a leftover temporary file would make it 2.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(mTemp.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    // A good save over an existing file replaces it.
    const std::string file = Path("d.bin");
    { std::ofstream(file) << "old content"; }
    Save(file);
    EXPECT_EQ(WaitForOutcome(file).mode, SerializationMode::SerializationComplete);
    std::ifstream saved(file, std::ios::binary);
    // Exactly as long as the magic at the start of a file; the old content would differ here.
    std::string magic(8, '\0');
    saved.read(magic.data(), 8);
    EXPECT_EQ(magic, "<VARNEL>");
}

// A second start while a load is blocked (on a fifo) fails the request; the
// running load goes on.
TEST_F(DigitalStoreFileTest, SecondStartIsRefused)
{
    // Opening a fifo for reading blocks until someone opens it for writing, which holds the load
    // at a known point for as long as the test needs.
    const std::string fifo = Path("blocking.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Load(fifo);
    EXPECT_THROW(Save(Path("d.bin")), std::exception);
    EXPECT_THROW(Load(Path("d.bin")), std::exception);
    { std::ofstream release(fifo); }
    // Opening the fifo for writing released the load, and closing it without a byte left nothing
    // to read, so the load ends with an error.
    EXPECT_EQ(WaitForOutcome(fifo).mode, SerializationMode::DeserializationErrored);
    // Once it ended, a new start is accepted.
    Save(Path("d.bin"));
    // The store never got a configuration, and saving it still completes.
    EXPECT_EQ(WaitForOutcome(Path("d.bin")).mode, SerializationMode::SerializationComplete);
}

} // namespace
} // namespace Varnel::Graph
