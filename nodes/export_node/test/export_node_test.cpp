#include "export_node/export_node.h"

#include "export_node_test_support.h"

#include "node_testing/engine_test_support.h"
#include "waveform_data_testing/waveform_test_util.h"

#include "graph/graph.h"
#include "node_types/node_types.h"
#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "trigger_data/trigger_data_collection.h"
#include "waveform_data/waveform_data_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

namespace Varnel::Graph {
namespace {

namespace fs = std::filesystem;
using Testing::ActionJson;
using Testing::AnalogChannelJson;
using Testing::ChannelJson;
using Testing::IntervalMember;
using Testing::StateJson;
using Varnel::Testing::Failure;
using Varnel::Testing::RuntimeError;

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An export node in a graph whose data collection manager holds:
// "d" digital, 1 s to 5 s, low until 3 s, then high;
// "a" analog, 2 s to 6 s, codes 0, 1, 2, ...; "late" analog, 7 s to 8 s;
// "dnr" and "anr", collections without a sampling configuration;
// "w" waveforms 1 (samples 0 to 3) and 2 (samples 10 to 13) at 1 kHz;
// trigger 1 without a waveform and trigger 2 with waveform 2.
// Actions and states travel as JSON through the node types' converters.
class ExportNodeTest : public ::testing::Test {
protected:
    ExportNodeTest()
    {
        auto& manager = *mEnvironment.mDataCollectionManager;
        Testing::AddDigital(manager, "d", 1.0, {2000, 2000});
        Testing::AddAnalog(manager, "a", 2.0, 4000);
        Testing::AddAnalog(manager, "late", 7.0, 1000);
        (void)manager.FindOrCreate_Digital(DataId("dnr"));
        (void)manager.FindOrCreate_Analog(DataId("anr"));
        AddWaveforms(manager);

        auto factory = MakeKernelFactory();
        auto converters = factory->GetConverters();
        mRegistry.AddConverters(converters);
        mEnvironment.mInjector.Add(std::shared_ptr<KernelFactory>(std::move(factory)));
        mGraph = std::make_unique<Graph>(mEnvironment.mInjector, nullptr, 100);
        mNode = mGraph->AddNode("export", "Varnel::Graph::ExportNode");
        mGraph->Start();
    }

    static void AddWaveforms(DataCollectionManager& manager)
    {
        const SamplingConfiguration rate{1000.0, Testing::kCaptureStart};
        {
            auto writer = manager.FindOrCreate_Waveform(DataId("w"))->GetWriter();
            for (const auto& [id, first, codes] :
                 {std::tuple<uint64_t, int64_t, std::vector<int16_t>>{1, 0, {0, 2, 4, 6}},
                  std::tuple<uint64_t, int64_t, std::vector<int16_t>>{2, 10, {10, 12, 14, 16}}}) {
                RawWaveformData chunk = Testing::MakeChunk(id, 0, 1, first, codes, Testing::kCaptureStart, id);
                chunk.mSamplingConfiguration = rate;
                chunk.mTransform = LinearTransform{1.0, 0.0};
                chunk.mTriggerSample = first;
                writer.PushBack(chunk);
            }
        }
        auto writer = manager.GetTriggerDataCollection()->GetWriter();
        (void)writer.PushTrigger(TriggerData{0, Testing::kCaptureStart, TriggerSourceType::Oscilloscope, true,
                                             Waveform_NotEnabled{}});
        (void)writer.PushTrigger(TriggerData{0, Testing::kCaptureStart + 0.01, TriggerSourceType::Oscilloscope,
                                             true, Waveform_DataAvailable{2}});
    }

    // Sends the action read from `json`; the failure it was refused with.
    Failure Send(const std::string& json)
    {
        auto request = Varnel::Testing::ReadMessage(mRegistry, json);
        return Varnel::Testing::CaptureFailure(
            [&] { mGraph->SendRequestSync(mNode, dynamic_cast<const KernelRequest&>(*request)); });
    }

    // The state's JSON once every mail queued so far has run.
    std::string State()
    {
        mGraph->SendRequestSync(mNode, NodeActions::StartExecution());
        std::shared_ptr<const ConvertableObject> state = mGraph->GetNodeState(mNode).state;
        EXPECT_NE(state, nullptr);
        if (state == nullptr) {
            return "";
        }
        auto copy = std::const_pointer_cast<ConvertableObject>(state);
        return Varnel::Testing::WriteMessage(mRegistry, *copy);
    }

    // The state's JSON once its status is "Idle" again.
    std::string IdleState()
    {
        std::string state;
        EXPECT_TRUE(Varnel::Testing::WaitUntil([&] {
            state = State();
            return state.find(R"("status":"Idle")") != std::string::npos;
        }));
        return state;
    }

    std::string Path(const std::string& name) const { return (mDir.Path() / name).string(); }

    // First, so that its files outlive an export still running.
    Varnel::Testing::TempDir mDir;
    Testing::EngineEnvironment mEnvironment;
    JsonConverterRegistry mRegistry;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
};

TEST_F(ExportNodeTest, RegisteredWithBothConverters)
{
    const auto types = MakeKernelFactory()->GetKernelTypes();
    EXPECT_NE(std::find(types.begin(), types.end(), "Varnel::Graph::ExportNode"), types.end());
    EXPECT_EQ(State(), StateJson("Idle", "0.0", ""));
}

// Each refusal names its reason, writes nothing and leaves the state alone.
TEST_F(ExportNodeTest, RefusalsLeaveStateAndFilesAlone)
{
    const std::string d = ChannelJson("d", "D");
    struct Case {
        const char* mName;
        ActionJson mAction;
        const char* mMessage;
    };
    const auto action = [&](std::vector<std::string> digital, std::vector<std::string> analog,
                            std::vector<std::string> waveform, std::string extra, bool intersection = false) {
        ActionJson json;
        json.mDigitalCsv = Path("digital.csv");
        json.mAnalogCsv = Path("analog.csv");
        json.mDigital = std::move(digital);
        json.mAnalog = std::move(analog);
        json.mWaveform = std::move(waveform);
        json.mExtra = std::move(extra);
        json.mIntersection = intersection;
        return json;
    };
    const std::string interval = IntervalMember(1.0, 5.0);
    const std::vector<Case> cases = {
        {"no channel", action({}, {}, {}, interval), "At least 1 channel must be specified for export"},
        {"unknown digital", action({ChannelJson("nothing", "N")}, {}, {}, interval),
         "Trying to export channel for digital channel that does not exist"},
        {"unconfigured digital", action({ChannelJson("dnr", "N")}, {}, {}, interval),
         "Cannot export data, a digital collection is not ready"},
        {"unknown analog", action({d}, {AnalogChannelJson("nothing", "N", 1, 0)}, {}, interval),
         "Trying to export channel for analog collection that does not exist"},
        {"unconfigured analog", action({}, {AnalogChannelJson("anr", "N", 1, 0)}, {}, interval),
         "Cannot export data, an analog collection is not ready"},
        {"digital checked before analog",
         action({ChannelJson("nothing", "N")}, {AnalogChannelJson("nothing", "N", 1, 0)}, {}, interval),
         "Trying to export channel for digital channel that does not exist"},
        {"unknown trigger", action({d}, {}, {}, interval + R"(,"triggerId":99)"),
         "Trigger ID not found in trigger store"},
        {"unknown waveform", action({}, {}, {ChannelJson("nothing", "N")}, interval),
         "Trying to export channel for waveform that does not exist"},
        {"no range", action({d}, {}, {}, ""), "Failed to export: there is no available data to export"},
        {"empty range", action({d}, {}, {}, IntervalMember(3.0, 3.0)),
         "Failed to export: there is no available data to export"},
        {"disjoint channels", action({d}, {AnalogChannelJson("late", "L", 1, 0)}, {}, "", true),
         "Failed to export: there is no available data to export"},
        {"range outside the data", action({d}, {}, {}, IntervalMember(6.0, 7.0), true),
         "Failed to export: there is no available data to export"},
        // The trigger has no waveform, so its waveform channels (not even
        // looked up) are dropped and nothing is left to export.
        {"trigger without waveform", action({}, {}, {ChannelJson("nothing", "N")}, interval + R"(,"triggerId":1)"),
         "Failed to export: there is no available data to export"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(Send(c.mAction.Text()), RuntimeError(c.mMessage));
        EXPECT_EQ(State(), StateJson("Idle", "0.0", ""));
    }
    EXPECT_TRUE(fs::is_empty(mDir.Path()));
}

// With no interval given, the range is what every channel holds (2 s to 5 s
// here); only a channel that cuts an existing range logs a warning.
TEST_F(ExportNodeTest, IntersectionOfDataFixesTheRange)
{
    Varnel::Testing::LogCapture log;
    ActionJson json;
    json.mDigitalCsv = Path("out/digital.csv");
    json.mAnalogCsv = Path("out/analog.csv");
    json.mDigital = {ChannelJson("d", "D")};
    json.mAnalog = {AnalogChannelJson("a", "A", 0.5, 1.0)};
    json.mIntersection = true;
    EXPECT_EQ(Send(json.Text()), Failure{});
    EXPECT_EQ(IdleState(), StateJson("Idle", "1.0", ""));

    EXPECT_EQ(ReadFile(Path("out/digital.csv")),
              "Time [s],D\n"
              "2.000000000,0\n"
              "3.000000000,1\n"
              "5.000000000,1\n");
    const std::vector<std::string> analog = Lines(ReadFile(Path("out/analog.csv")));
    ASSERT_EQ(analog.size(), 3001u);
    EXPECT_EQ(analog[0], "Time [s],A");
    EXPECT_EQ(analog[1], "2.000000000,1.000");  // code 0 x 0.5 + 1
    EXPECT_EQ(analog[3000], "4.999000000,1500.500");

    const std::string text = log.Text();
    const std::string warning = "Requested graph interval smaller than available range (mBegin): 1\n";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("(mEnd)"), std::string::npos) << text;
}

// Binary files go to each channel's own path; a given interval is kept as it
// is when the intersection is off.
TEST_F(ExportNodeTest, BinaryExportWritesOneFilePerChannel)
{
    ActionJson json;
    json.mFormat = "Binary";
    json.mDigital = {ChannelJson("d", "D", Path("bin/d.bin"))};
    json.mAnalog = {AnalogChannelJson("a", "A", 0.5, 1.0, Path("bin/a.bin"))};
    json.mExtra = IntervalMember(2.0, 2.004);
    EXPECT_EQ(Send(json.Text()), Failure{});
    EXPECT_EQ(IdleState(), StateJson("Idle", "1.0", ""));
    for (const char* name : {"bin/d.bin", "bin/a.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(Path(name)).substr(0, 8), "<VARNEL>");
    }
    // Analog: header, then four float32 volts of codes 0 to 3 (x 0.5 + 1).
    const std::string analog = ReadFile(Path("bin/a.bin"));
    ASSERT_GE(analog.size(), 16u);
    std::vector<float> volts(4);
    std::memcpy(volts.data(), analog.data() + analog.size() - 16, 16);
    EXPECT_EQ(volts, (std::vector<float>{1.0F, 1.5F, 2.0F, 2.5F}));
}

// A trigger with a waveform restricts the waveform channels to it; with the
// intersection on, the range spans the stored waveforms.
TEST_F(ExportNodeTest, TriggerSelectsItsWaveform)
{
    ActionJson json;
    json.mAnalogCsv = Path("waveforms.csv");
    json.mWaveform = {ChannelJson("w", "W")};
    json.mIntersection = true;
    json.mExtra = R"(,"triggerId":2)";
    EXPECT_EQ(Send(json.Text()), Failure{});
    EXPECT_EQ(IdleState(), StateJson("Idle", "1.0", ""));
    const std::vector<std::string> lines = Lines(ReadFile(Path("waveforms.csv")));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Trigger [s],Time [s],W");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const std::string volts = lines[i].substr(lines[i].rfind(',') + 1);
        EXPECT_EQ(volts, std::to_string(8 + 2 * i) + ".000000");  // waveform 2: 10, 12, 14, 16
    }
}

// A file that cannot be opened fails the export, not the action.
TEST_F(ExportNodeTest, ExportErrorEndsInTheState)
{
    fs::create_directories(mDir.Path() / "taken");
    ActionJson json;
    json.mDigitalCsv = Path("taken");
    json.mDigital = {ChannelJson("d", "D")};
    json.mExtra = IntervalMember(1.0, 5.0);
    EXPECT_EQ(Send(json.Text()), Failure{});
    EXPECT_EQ(IdleState(), StateJson("Idle", "1.0", "Failed while trying to open file"));

    // The next export starts afresh and clears the error.
    json.mDigitalCsv = Path("digital.csv");
    EXPECT_EQ(Send(json.Text()), Failure{});
    EXPECT_EQ(IdleState(), StateJson("Idle", "1.0", ""));
    const std::string written = ReadFile(Path("digital.csv"));
    EXPECT_FALSE(written.empty());

    // A refused action keeps the last export's state and files.
    json.mExtra.clear();
    EXPECT_EQ(Send(json.Text()), RuntimeError("Failed to export: there is no available data to export"));
    EXPECT_EQ(State(), StateJson("Idle", "1.0", ""));
    EXPECT_EQ(ReadFile(Path("digital.csv")), written);
}

} // namespace
} // namespace Varnel::Graph
