/*
 * Checks what an analyzer node does around a run: loading plug-ins, selecting one, applying
 * settings, publishing state and answering its APIs. Tests with a graph send requests in the order
 * load, select, settings, since each step works on what the one before left, and then read the
 * published state. The others drive a node directly to reach result announcements, channel
 * mappings and discards. Bad plug-ins, names and settings show up as texts or a missing analyzer
 * in the state, while misuse of an API throws.
 */
#include "analyzer_node/analyzer_node.h"

#include "allocators/allocator_provider.h"
#include "digital_data/digital_data_collection2.h"
#include "graph/graph.h"
#include "graph_messages/node_actions.h"
#include "node_types/node_types.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"

#include "test_support/json_test_util.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_map>
#include <regex>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

namespace fs = std::filesystem;
using LegacyAnalyzer::AnalyzerPlugin;
using LegacyAnalyzer::FailedAnalyzerPlugin;
using Testing::TempDir;

const fs::path kPlugins = ANALYZER_TEST_PLUGIN_DIR;
const fs::path kSerial = ASYNC_SERIAL_PLUGIN;

fs::path Plugin(const std::string& name)
{
    return kPlugins / (name + ".so");
}

// Live instances of a test plug-in, read through its own export.
int LiveInstances(const fs::path& plugin)
{
    // Opening a file the process has already loaded gives the same loaded library, so the count
    // covers the node's instances. A copy of the file at another path is a library of its own with
    // its own count.
    DynamicLibrary library(plugin);
    auto count = reinterpret_cast<int (*)()>(library.GetSymbol("TestPluginLiveInstances"));
    // -1 marks a plug-in without the counting export, so a check for 0 or more live instances
    // fails instead of passing by chance.
    return count == nullptr ? -1 : count();
}

// Builds a new graph with one analyzer node for each test and wraps the node's requests, so that a
// test reads as load, select, set and look at the state.
class AnalyzerNodeTest : public ::testing::Test {
protected:
    AnalyzerNodeTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(mManager);
        auto factory = MakeKernelFactory();
        auto converters = factory->GetConverters();
        // The factory's converters go into the test's own registry, which the JSON test uses to
        // write the node's state.
        mRegistry.AddConverters(converters);
        mInjector.Add(factory);
        mGraph = std::make_unique<Graph>(mInjector, nullptr);
        mNode = mGraph->AddNode("analyzer", "Varnel::Graph::AnalyzerNode");
    }
    ~AnalyzerNodeTest() override { mGraph.reset(); }

    // Replaces the list of available plug-ins, so an empty list of paths clears it. Waits for the
    // answer; the result is null if it has another type.
    std::shared_ptr<const LegacyAnalyzerActions::LoadAnalyzersResult> Load(std::vector<fs::path> paths)
    {
        auto request = std::make_unique<LegacyAnalyzerActions::LoadAnalyzers>();
        request->mPaths = std::move(paths);
        auto result = mGraph->SendRequestAsync(mNode, std::move(request)).get();
        return std::dynamic_pointer_cast<const LegacyAnalyzerActions::LoadAnalyzersResult>(result);
    }

    // An unknown name or a plug-in that cannot be created does not throw; it leaves the state
    // without a current analyzer.
    void Select(const std::string& name)
    {
        LegacyAnalyzerActions::SelectAnalyzer request;
        request.mAnalyzerPlugin.mName = name;
        request.mAnalyzerId = "7";
        mGraph->SendRequestSync(mNode, request);
    }

    // The channel map is empty by default, which leaves the mapping as it was. Values the node
    // refuses do not throw; they make the analyzer not ready and leave a text in its settings.
    void SetSettings(std::vector<LegacyAnalyzer::SettingValue> values,
                     std::unordered_map<int32_t, DataId> channels = {})
    {
        LegacyAnalyzerActions::SetAnalyzerSettings request;
        request.mNewSettings = std::move(values);
        request.mChannelIndexToDataId = std::move(channels);
        mGraph->SendRequestSync(mNode, request);
    }

    std::shared_ptr<const AnalyzerNodeState> State()
    {
        return std::dynamic_pointer_cast<const AnalyzerNodeState>(mGraph->GetNodeState(mNode).state);
    }

    // The reference points into mState, which keeps the snapshot alive. The next call of Current
    // or Ready replaces that snapshot, so do not use an older reference after it.
    const LegacyAnalyzer::Analyzer& Current()
    {
        mState = State();
        EXPECT_TRUE(mState->mCurrentAnalyzer.has_value());
        return *mState->mCurrentAnalyzer;
    }

    bool Ready() { return std::holds_alternative<LegacyAnalyzer::Analyzer::AnalyzerReady>(Current().mState); }

    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    JsonConverterRegistry mRegistry;
    std::unique_ptr<Graph> mGraph;
    uint64_t mNode = 0;
    std::shared_ptr<const AnalyzerNodeState> mState;
};

std::vector<std::string> Names(const std::vector<AnalyzerPlugin>& plugins)
{
    std::vector<std::string> names;
    for (const auto& plugin : plugins) {
        names.push_back(plugin.mName);
    }
    return names;
}

TEST(AnalyzerNodePipeTest, IdentifiersHaveTheirFormAndAreNotShared)
{
    // Both identifiers are held at the same time, which is why they must differ; they are given
    // back at the end.
    const std::string first = DrawPipeIdentifier();
    const std::string second = DrawPipeIdentifier();
    EXPECT_TRUE(std::regex_match(first, std::regex("VarnelAnalyzer-[0-9]{1,5}"))) << first;
    EXPECT_NE(first, second);
    ReleasePipeIdentifier(first);
    ReleasePipeIdentifier(second);
}

TEST(SharedLibraryExtensionTest, AcceptsExactlyDotSo)
{
    for (const std::string text : {".so", ".SO", ".So", ".so.1", "so", "", ".dll"}) {
        SCOPED_TRACE(text);
        // Upper case does not count and neither does a version suffix: ".SO" and ".so.1" are
        // refused. The folder scan in the next test follows the same rule.
        EXPECT_EQ(HasSharedLibraryExtension(text.c_str(), text.size()), text == ".so");
    }
}

// Scans a folder laid out like an analyzer path, with the names and exact
// failure texts each entry must give.
TEST_F(AnalyzerNodeTest, LoadingReportsEachPluginAndFailure)
{
    TempDir folder;
    const fs::path dir = folder.Path() / "analyzers";
    fs::create_directories(dir / "sub");
    fs::copy_file(kSerial, dir / "serial.so");
    fs::copy_file(Plugin("good_a"), dir / "a.so");
    fs::copy_file(Plugin("missing_export"), dir / "missing.so");
    fs::copy_file(Plugin("null_name"), dir / "nullname.so");
    fs::copy_file(Plugin("throwing_export"), dir / "throwing.so");
    // This file and the one in "sub" hold good_b again. Had either been loaded, the good_b named
    // directly below would be reported as a duplicate, so the exact failure list also proves that
    // both were passed over.
    fs::copy_file(Plugin("good_b"), dir / "X.SO");
    fs::copy_file(Plugin("good_b"), dir / "sub" / "y.so");
    std::ofstream(dir / "notes.txt") << "not a plug-in";
    std::ofstream(dir / "broken.so") << "not a library";

    // The order matters twice: the missing path comes first and is expected as the first failure,
    // and duplicate_a comes after the folder, so it is the one that loses the name. The text file
    // causes no failure, even when named directly.
    const auto result = Load({folder.Path() / "missing-path", dir, Plugin("duplicate_a"), Plugin("good_b"),
                              dir / "notes.txt"});
    ASSERT_NE(result, nullptr);
    std::vector<std::string> names = Names(result->mAnalyzerPlugins);
    // Sorted because a directory is listed in no fixed order. Names compare by case, so "Test
    // Analyzer A" and "test analyzer a" can both load.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Async Serial", "Test Analyzer A", "test analyzer a"}));

    std::map<std::string, std::string> failures;
    for (const auto& failure : result->mFailedAnalyzerPlugins) {
        // Keyed by file name alone, which works because the failing files all have different
        // names.
        failures[fs::path(failure.mFilepath).filename().string()] = failure.mErrorMessage;
    }
    EXPECT_EQ(failures, (std::map<std::string, std::string>{
                            {"missing-path", "Path does not exist"},
                            {"missing.so", "Loaded library does not have required functions"},
                            {"nullname.so", "Loaded library did not return a valid analyzer name"},
                            {"throwing.so", "name export failed"},
                            {"broken.so", "Unable to load library: " + (dir / "broken.so").string()},
                            {"duplicate_a.so", "Analyzer name \"Test Analyzer A\" already exists"},
                        }));
    EXPECT_EQ(result->mFailedAnalyzerPlugins.front().mFilepath, (folder.Path() / "missing-path").string());

    const auto state = State();
    // The state shows the same two lists that the request returned.
    EXPECT_EQ(state->mAvailableAnalyzerPlugins, result->mAnalyzerPlugins);
    EXPECT_EQ(state->mFailedAnalyzerPlugins, result->mFailedAnalyzerPlugins);
}

TEST_F(AnalyzerNodeTest, ADirectoryNamedTwiceGivesOneDuplicatePerPlugin)
{
    TempDir folder;
    fs::copy_file(Plugin("good_a"), folder.Path() / "a.so");
    fs::copy_file(kSerial, folder.Path() / "serial.so");
    // Two plug-ins load from the first listing, and the second listing finds both names taken,
    // which makes two failures.
    const auto result = Load({folder.Path(), folder.Path()});
    EXPECT_EQ(result->mAnalyzerPlugins.size(), 2u);
    ASSERT_EQ(result->mFailedAnalyzerPlugins.size(), 2u);
    for (const auto& failure : result->mFailedAnalyzerPlugins) {
        EXPECT_TRUE(failure.mErrorMessage.ends_with("\" already exists")) << failure.mErrorMessage;
    }
}

// The selected instance keeps its library: a later load must not unmap the
// code its DestroyAnalyzer runs.
TEST_F(AnalyzerNodeTest, ReloadAfterSelectionKeepsTheInstanceUntilItIsReplaced)
{
    TempDir folder;
    const fs::path copy = folder.Path() / "a.so";
    // A copy gives this test a library with its own instance count, apart from the good_a that
    // other tests load.
    fs::copy_file(Plugin("good_a"), copy);
    Load({copy});
    Select("Test Analyzer A");
    ASSERT_TRUE(State()->mCurrentAnalyzer.has_value());
    EXPECT_EQ(LiveInstances(copy), 1);

    // Clears the available plug-ins, yet the selected instance lives on, as the count after it
    // shows.
    Load({});
    EXPECT_TRUE(State()->mAvailableAnalyzerPlugins.empty());
    EXPECT_EQ(LiveInstances(copy), 1);

    Load({Plugin("good_b")});
    // Selecting another analyzer is what finally destroys the old instance.
    Select("test analyzer a");
    EXPECT_EQ(Current().mName, "test analyzer a");
    EXPECT_EQ(LiveInstances(copy), 0);
}

TEST_F(AnalyzerNodeTest, SelectionCases)
{
    Load({Plugin("good_a"), Plugin("good_b"), Plugin("null_create"), Plugin("no_settings")});
    Select("Test Analyzer A");
    Select("Test Analyzer A");
    // The first instance went when the second was made.
    EXPECT_EQ(LiveInstances(Plugin("good_a")), 1);
    const LegacyAnalyzer::Analyzer& analyzer = Current();
    EXPECT_EQ(analyzer.mName, "Test Analyzer A");
    // Selection alone does not make an analyzer ready; that is decided when settings are applied.
    EXPECT_TRUE(std::holds_alternative<LegacyAnalyzer::Analyzer::AnalyzerNotReady>(analyzer.mState));
    // These six positions are the order in which setting values must be sent: Clock, Mode, Count,
    // a file path, Swap and a second channel.
    ASSERT_EQ(analyzer.mSettings.mSettings.size(), 6u);
    EXPECT_EQ(analyzer.mSettings.mSettings[0].mTitle, "Clock");
    EXPECT_EQ(analyzer.mSettings.mSettings[0].mTooltip, "clock channel");
    EXPECT_EQ(std::get<LegacyAnalyzer::Channel>(analyzer.mSettings.mSettings[0].mSetting),
              (LegacyAnalyzer::Channel{true, std::nullopt}));
    EXPECT_EQ(std::get<LegacyAnalyzer::NumberList>(analyzer.mSettings.mSettings[1].mSetting),
              (LegacyAnalyzer::NumberList{{{"One", "first", 1.0}, {"Two", "", 2.0}, {"", "", 3.0}}, 1.0}));
    EXPECT_EQ(std::get<LegacyAnalyzer::Integer>(analyzer.mSettings.mSettings[2].mSetting),
              (LegacyAnalyzer::Integer{0, 10, 0}));
    EXPECT_EQ(std::get<LegacyAnalyzer::Text>(analyzer.mSettings.mSettings[3].mSetting).mTextType,
              LegacyAnalyzer::TextType::FilePath);
    EXPECT_EQ(std::get<LegacyAnalyzer::Bool>(analyzer.mSettings.mSettings[4].mSetting).mCheckboxText, "swap bits");

    for (const std::string name : {"Unknown", "Broken null_create", "Broken no_settings"}) {
        SCOPED_TRACE(name);
        // Selects a good analyzer first in each round, so there is a published one for the failing
        // selection to remove.
        Select("Test Analyzer A");
        Select(name);
        EXPECT_FALSE(State()->mCurrentAnalyzer.has_value());
        // The earlier instance lives until the next successful selection.
        EXPECT_EQ(LiveInstances(Plugin("good_a")), 1);
    }
    // Without a published analyzer only the channel mapping changes.
    SetSettings({});
    EXPECT_FALSE(State()->mCurrentAnalyzer.has_value());

    // Zero settings: the empty list is the right count.
    Select("test analyzer a");
    // With zero settings an empty list of values still has to be sent, and it makes the analyzer
    // ready.
    EXPECT_TRUE(Current().mSettings.mSettings.empty());
    SetSettings({});
    EXPECT_TRUE(Ready());
    EXPECT_EQ(LiveInstances(Plugin("good_a")), 0);
}

TEST_F(AnalyzerNodeTest, SettingsAreCheckedWrittenAndDecideReadiness)
{
    using namespace LegacyAnalyzer;
    Load({Plugin("good_a"), Plugin("refusing_settings")});
    Select("Test Analyzer A");
    // One value for each setting, in order. 42 lies outside the range 0 to 10 that Count shows but
    // is still accepted, and the last channel may stay empty, unlike the first.
    const std::vector<SettingValue> good{ChannelValue{3}, NumberListValue{2.0}, IntegerValue{42},
                                         TextValue{"a.txt"}, BoolValue{true}, ChannelValue{std::nullopt}};
    SetSettings(good);
    ASSERT_TRUE(Ready());
    EXPECT_FALSE(Current().mSettings.mSettingsChangeFailedString.has_value());
    // Values are written and descriptors refreshed; an integer outside the
    // interface's limits is written unchanged.
    EXPECT_EQ(std::get<Channel>(Current().mSettings.mSettings[0].mSetting).mValue, std::optional<uint64_t>(3));
    EXPECT_EQ(std::get<Integer>(Current().mSettings.mSettings[2].mSetting).mValue, 42);
    EXPECT_FALSE(std::get<Channel>(Current().mSettings.mSettings[5].mSetting).mValue.has_value());

    // One faulty list of values and the text the node must give for it.
    struct Case {
        const char* mName;
        std::vector<SettingValue> mValues;
        std::string mFailure;
    };
    // Copies the good values and replaces one of them, so each case is wrong in a single place and
    // the failure text can name only that setting.
    auto with = [&good](size_t index, SettingValue value) {
        auto values = good;
        values[index] = std::move(value);
        return values;
    };
    const std::vector<Case> cases{
        {"too few", {ChannelValue{3}}, "Incorrect number of settings"},
        {"wrong kind", with(4, TextValue{"yes"}), "Invalid value for setting: Swap"},
        {"2.5 not listed", with(1, NumberListValue{2.5}), "Invalid value for setting: Mode"},
        {"required channel missing", with(0, ChannelValue{std::nullopt}), "Invalid value for setting: Clock"},
        {"integer beyond 32 bits", with(2, IntegerValue{int64_t{1} << 40}), "Invalid value for setting: Count"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        // Returns to a ready analyzer before each case, so that "not ready" can only come from the
        // values of the case and no older failure text is left to match.
        SetSettings(good);
        ASSERT_TRUE(Ready());
        SetSettings(test.mValues);
        EXPECT_FALSE(Ready());
        EXPECT_EQ(Current().mSettings.mSettingsChangeFailedString, std::optional<std::string>(test.mFailure));
    }
    // Values before the failing one stay written.
    SetSettings(with(2, IntegerValue{7}));
    SetSettings(with(1, NumberListValue{2.5}));
    EXPECT_EQ(std::get<Channel>(Current().mSettings.mSettings[0].mSetting).mValue, std::optional<uint64_t>(3));

    // This plug-in turns down values that the node's own checks let through, so the failure text
    // is the plug-in's.
    Select("Broken refusing_settings");
    SetSettings({BoolValue{false}});
    EXPECT_FALSE(Ready());
    EXPECT_EQ(Current().mSettings.mSettingsChangeFailedString,
              std::optional<std::string>("The analyzer refuses these settings"));
    // A refusal is not final: acceptable values sent to the same instance make it ready.
    SetSettings({BoolValue{true}});
    EXPECT_TRUE(Ready());
}

TEST_F(AnalyzerNodeTest, StateTravelsAsJsonThroughTheGraph)
{
    Load({Plugin("good_b")});
    Select("test analyzer a");
    SetSettings({});
    // Casts away the const of a published snapshot that others may share, so nothing here may
    // change it.
    auto state = std::const_pointer_cast<AnalyzerNodeState>(State());
    const std::string json = Testing::WriteMessage(mRegistry, *state);
    const auto document = Testing::ParseJson(json);
    EXPECT_EQ(std::string(document["currentAnalyzer"]["name"].GetString()), "test analyzer a");
    // The state can be one of several types, and its JSON carries the type's name to tell them
    // apart.
    EXPECT_EQ(std::string(document["currentAnalyzer"]["state"]["type"].GetString()), "AnalyzerReady");
    EXPECT_TRUE(std::regex_match(std::string(document["namedPipeIdentifier"].GetString()),
                                 std::regex("VarnelAnalyzer-[0-9]{1,5}")));
}

TEST_F(AnalyzerNodeTest, ApisBeforeAnyRun)
{
    auto analyzerApi = std::dynamic_pointer_cast<AnalyzerApi>(mGraph->GetApi(mNode));
    ASSERT_NE(analyzerApi, nullptr);
    const FramesV2Snapshot frames = analyzerApi->GetFramesV2Snapshot();
    // Results generations start at -1, so the first announced results get number 0. Database
    // generations start at 0, and the first stored run gets number 1.
    EXPECT_EQ(frames.mGeneration, -1);
    EXPECT_EQ(frames.mFrames, nullptr);
    EXPECT_EQ(analyzerApi->GetCompletedResultsGeneration(), -1);
    // An empty callback is refused at registration, not later when it would have to be called.
    EXPECT_THROW((void)analyzerApi->RegisterResultsChangedCallback({}), std::runtime_error);

    // One object offers both interfaces.
    auto api = std::dynamic_pointer_cast<FrameDBApi>(mGraph->GetApi(mNode));
    ASSERT_NE(api, nullptr);
    const FrameDatabase snapshot = api->GetDatabase();
    EXPECT_EQ(snapshot.mGeneration, 0);
    EXPECT_EQ(snapshot.mDatabase, nullptr);
    EXPECT_EQ(api->GetCompletedDatabaseGeneration(), 0);
    EXPECT_THROW((void)api->RegisterFramesWrittenCallback({}), std::runtime_error);
}

// The smallest results object that can be created: the text methods do nothing, so a test can add
// frames and announce them without a plug-in.
class PlainResults final : public AnalyzerResults {
public:
    void GenerateBubbleText(uint64_t, const ::Channel&, DisplayBase) override {}
    void GenerateExportFile(const std::string&, DisplayBase, uint32_t) override {}
    void GenerateFrameTabularText(uint64_t, DisplayBase) override {}
};

// The library announces results to the node directly; generations, memory
// reports and the results-changed callbacks follow each announcement.
TEST(AnalyzerNodeResultsTest, ResultsAnnouncementsMoveTheGenerationAndTheMemoryReport)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<AllocatorProvider>());
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<DataCollectionManager>(injector));
    // Adds up the changes the node reports, so it should equal the memory of the current results
    // at any moment. Declared before the node, so it outlives the callback that refers to it.
    std::atomic<int64_t> memory{0};
    Kernel::Configuration configuration;
    configuration.updateQueuedBytes = [&memory](int64_t delta) { memory += delta; };

    AnalyzerNode node;
    const KernelConfiguration kernel = node.Initialize(injector, configuration);
    auto api = std::dynamic_pointer_cast<AnalyzerApi>(kernel.api);
    ASSERT_NE(api, nullptr);
    int changes = 0;
    // The handle has to stay alive for the count to go on.
    RegistrationHandle registration = api->RegisterResultsChangedCallback([&changes] { ++changes; });

    auto first = std::make_unique<PlainResults>();
    first->AddFrame(Frame{});
    node.ResultsChanged(first.get());
    // The first announcement moves the generation from -1 to 0.
    EXPECT_EQ(api->GetFramesV2Snapshot().mGeneration, 0);
    EXPECT_EQ(api->GetFramesV2Snapshot().mFrames, first->GetAnalyzerResultsData().GetFramesV2());
    EXPECT_EQ(memory.load(), first->GetAnalyzerResultsData().GetMemoryBytes());
    first->AddFrame(Frame{});
    // Once announced, results report their growth by themselves; no further ResultsChanged call is
    // needed.
    EXPECT_EQ(memory.load(), first->GetAnalyzerResultsData().GetMemoryBytes());

    PlainResults second;
    node.ResultsChanged(&second);
    // The switch takes back the bytes reported for the first results, and the second ones have no
    // frames yet, so the sum returns to 0.
    EXPECT_EQ(memory.load(), 0);
    first.reset();  // no longer the node's: its destruction changes nothing
    EXPECT_EQ(api->GetFramesV2Snapshot().mGeneration, 1);

    second.AddFrame(Frame{});
    EXPECT_EQ(memory.load(), second.GetAnalyzerResultsData().GetMemoryBytes());
    // Two announcements, two calls: adding frames changes the memory report but does not trigger
    // the results-changed callback.
    EXPECT_EQ(changes, 2);
    // Null is a valid announcement for "no results": it counts as a generation, calls the
    // callbacks and gives back the reported memory.
    node.ResultsChanged(nullptr);
    const FramesV2Snapshot snapshot = api->GetFramesV2Snapshot();
    EXPECT_EQ(snapshot.mGeneration, 2);
    EXPECT_EQ(snapshot.mFrames, nullptr);
    EXPECT_EQ(memory.load(), 0);
    EXPECT_EQ(changes, 3);
}

// Destroyed results announce themselves: the node lets go of them.
TEST(AnalyzerNodeResultsTest, DestroyedResultsClearTheSnapshot)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<AllocatorProvider>());
    injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<DataCollectionManager>(injector));
    AnalyzerNode node;
    auto api = std::dynamic_pointer_cast<AnalyzerApi>(node.Initialize(injector, {}).api);
    ASSERT_NE(api, nullptr);
    {
        // The inner scope destroys the results while the node still exists, which is the case
        // under test.
        PlainResults results;
        node.ResultsChanged(&results);
        EXPECT_NE(api->GetFramesV2Snapshot().mFrames, nullptr);
    }
    // Generation 0 came from the announcement and 1 from the destruction, which acts like
    // announcing null.
    EXPECT_EQ(api->GetFramesV2Snapshot().mGeneration, 1);
    EXPECT_EQ(api->GetFramesV2Snapshot().mFrames, nullptr);
}

// A node driven directly, without a graph, over a session with the digital
// collections "d0" and "d1".
class AnalyzerNodeDirectTest : public ::testing::Test {
protected:
    AnalyzerNodeDirectTest()
    {
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<DefaultTaskExecutorProvider>());
        auto manager = std::make_shared<DataCollectionManager>(mInjector);
        mInjector.Add(manager);
        (void)manager->FindOrCreate_Digital(DataId("d0"));
        (void)manager->FindOrCreate_Digital(DataId("d1"));
        (void)mNode.Initialize(mInjector, {});
    }

    // Sends a mapping without values. No analyzer is selected in this fixture, so the channel
    // mapping is all that such a request changes.
    void MapChannels(std::unordered_map<int32_t, DataId> channels)
    {
        LegacyAnalyzerActions::SetAnalyzerSettings request;
        request.mChannelIndexToDataId = std::move(channels);
        (void)mNode.HandleRequest(request);
    }

    DependencyInjector mInjector;
    AnalyzerNode mNode;
};

// Each channel mapped to a collection adds its four callbacks on that
// collection; a new mapping drops the old ones, an empty one keeps them.
TEST_F(AnalyzerNodeDirectTest, ChannelMappingsHoldFourCallbacksPerChannel)
{
    MapChannels({{0, DataId("d0")}, {1, DataId("d0")}});
    // Two channels on the same collection register separately: 2 times 4 makes 8.
    EXPECT_EQ(mNode.CollectionCallbackCount("d0"), 8u);
    MapChannels({});
    EXPECT_EQ(mNode.CollectionCallbackCount("d0"), 8u);
    // Replaces the whole mapping, so "d0" loses all its callbacks. A channel whose collection does
    // not exist is passed over and does not stop the other channel from being mapped.
    MapChannels({{0, DataId("d1")}, {2, DataId("missing")}});
    EXPECT_EQ(mNode.CollectionCallbackCount("d0"), 0u);
    EXPECT_EQ(mNode.CollectionCallbackCount("d1"), 4u);
    EXPECT_EQ(mNode.CollectionCallbackCount("missing"), 0u);
}

// Discarding needs results, and a time needs the run's sampling
// configuration: without results nothing happens, without a run it fails.
TEST_F(AnalyzerNodeDirectTest, DiscardWithoutResultsOrWithoutARun)
{
    StoreActions::SetDiscardData both;
    both.mBegin = GraphTime(1000, 0.0);
    both.mEnd = GraphTime(2000, 0.0);
    // With no results the request ends before any time has to be converted, so the lacking
    // configuration does not matter.
    EXPECT_NO_THROW((void)mNode.HandleRequest(both));

    // The results know their clock; the node, never having run, does not.
    PlainResults results;
    results.GetAnalyzerResultsData().SetSamplingConfiguration({1000.0, {}});
    // Makes three frames over the samples 0 to 9, 10 to 19 and 20 to 29.
    for (int64_t frame = 0; frame < 3; ++frame) {
        Frame added;
        added.mStartingSampleInclusive = frame * 10;
        added.mEndingSampleInclusive = frame * 10 + 9;
        results.AddFrame(added);
    }
    mNode.ResultsChanged(&results);
    // No begin and no end means there is no time to turn into a sample number, so this succeeds
    // without a configuration.
    EXPECT_NO_THROW((void)mNode.HandleRequest(StoreActions::SetDiscardData{}));
    try {
        (void)mNode.HandleRequest(both);
        // Reached only when the request did not throw.
        ADD_FAILURE() << "a discard by time without a sampling configuration succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CreateChannelData had not already cached the sampling configuration when "
                                   "GetSamplingConfiguration was called");
    }
    // All three frames are still there: the failed discard removed none of them.
    EXPECT_EQ(results.GetAnalyzerResultsData().GetFrames()->GetReader().Size(), 3u);
    // Takes the local results away from the node before they go out of scope.
    mNode.ResultsChanged(nullptr);
}

} // namespace
} // namespace Varnel::Graph
