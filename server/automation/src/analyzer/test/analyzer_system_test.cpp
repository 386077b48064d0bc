/*
 * Drives AnalyzerSystem with real plug-in libraries copied into a temporary directory and checks
 * ids, exact error texts, descriptions and the lifetime of plug-in instances. The fixture builds a
 * chain: the injector supplies allocators and executors, the collection manager holds the capture
 * data, and the system is then constructed on the plug-in directory and the shared id allocator. A
 * test has to call PointAtCapture before an add can succeed. Graph teardown runs asynchronously on
 * the memory-deleter executor, so code that counts instances or destroys the fixture first waits
 * for that executor to be idle.
 */
#include "automation_analyzer/analyzer_system.h"

#include "analyzer_test_util.h"

#include "allocators/allocator_provider.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor.h"
#include "task_executor/task_executor_provider.h"
#include "varnel_base/dynamic_library.h"
#include "varnel_base/varnel_exception.h"

#include "test_support/result_matchers.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

namespace fs = std::filesystem;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Used as a directory that is joined with "<name>.so", while kSerialPlugin below is the path of
// one library file.
const fs::path kTestPlugins = ANALYZER_TEST_PLUGIN_DIR;
const fs::path kSerialPlugin = ASYNC_SERIAL_PLUGIN;

// The system starts out pointed at no capture, so a test can check that state before it calls
// PointAtCapture. Members are destroyed in reverse order: the system goes before the manager and
// the injector it was built from, and the plug-in directory goes last.
class AnalyzerSystemTest : public ::testing::Test {
protected:
    // The order matters: the plug-ins must be in the directory before the system is given it, and
    // the providers must be in the injector before the manager and the system are built from it.
    AnalyzerSystemTest()
    {
        for (const char* plugin : {"good_a", "good_b", "null_create", "refusing_settings"}) {
            fs::copy_file(kTestPlugins / (std::string(plugin) + ".so"), mPlugins.Path() / (std::string(plugin) + ".so"));
        }
        fs::copy_file(kSerialPlugin, mPlugins.Path() / "serial.so");
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        (void)mManager->FindOrCreate_Digital(DataId("digital-0"));  // only the collection matters here
        mSystem = std::make_unique<AnalyzerSystem>(mInjector, std::vector<fs::path>{mPlugins.Path()}, mIds);
    }

    // Retired graphs are torn down on the memory-deleter executor: let that
    // finish while the fixture still holds the executors.
    ~AnalyzerSystemTest() override
    {
        // Must come before the wait below: dropping the system is what hands its remaining graphs
        // to the executor, and a wait made earlier would miss them.
        mSystem.reset();
        mInjector.Get<Graph::TaskExecutorProvider>()->GetMemoryDeleterExecutor()->WaitForIdle();
    }

    // Two channels are named but the constructor created a collection only for "digital-0". Index
    // 1 therefore names a channel of the capture that has no data, and index 2 is outside the
    // capture; the settings test needs both situations.
    void PointAtCapture() { mSystem->PointAtCapture(mManager, {DataId("digital-0"), DataId("digital-1")}, true); }

    // Instances of "Test Analyzer A" alive now, read through the plug-in's own export.
    int LiveTestAnalyzers() const
    {
        // Opens the fixture's copy, the file the system was pointed at, and not the one in
        // kTestPlugins: a library loaded from another file would have its own counter and say
        // nothing about the system's instances.
        DynamicLibrary library(mPlugins.Path() / "good_a.so");
        auto count = reinterpret_cast<int (*)()>(library.GetSymbol("TestPluginLiveInstances"));
        // A missing export gives -1, which matches neither of the expected counts 0 and 1, so it
        // cannot pass for "no instances left".
        return count == nullptr ? -1 : count();
    }

    Testing::TempDir mPlugins;
    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    std::shared_ptr<AnalyzerIdAllocator> mIds = std::make_shared<AnalyzerIdAllocator>();
    std::unique_ptr<AnalyzerSystem> mSystem;
};

TEST(AnalyzerIdAllocatorTest, StartsAtOneAndNeverRepeats)
{
    AnalyzerIdAllocator ids;
    EXPECT_EQ(ids.Allocate(), 1U);
    EXPECT_EQ(ids.Allocate(), 2U);
    EXPECT_EQ(ids.Allocate(), 3U);
}

// The injector is empty, so the constructor itself has to throw; the provider is not first looked
// for when an analyzer is added.
TEST(AnalyzerSystemConstructionTest, NeedsATaskExecutorProvider)
{
    try {
        AnalyzerSystem system(DependencyInjector{}, {}, std::make_shared<AnalyzerIdAllocator>());
        FAIL() << "constructed without executors";
    } catch (const VarnelException& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("Unable to obtain desired interface"));
    }
}

// Every failed add uses up its id; ids come from the allocator the session
// shares with its high-level analyzers.
TEST_F(AnalyzerSystemTest, FailedAddsReportTheirCauseAndUseUpTheirIds)
{
    // Takes id 1 although there is no capture yet. The next three failures take 2, 3 and 4.
    EXPECT_THAT(mSystem->AddAnalyzer("Test Analyzer A", "before"),
                Testing::HoldsError(AddAnalyzerError{3, "The session has no data collections."}));
    PointAtCapture();
    // Names are matched with their case. The list holds "Test Analyzer A" and "test analyzer a",
    // and the mixed spelling asked for here equals neither. The list is in byte order, which puts
    // capitals before small letters.
    EXPECT_THAT(mSystem->AddAnalyzer("test analyzer A", "wrong case"),
                Testing::HoldsError(AddAnalyzerError{
                    0, "There is no analyzer called \"test analyzer A\". Available analyzers: Async Serial, "
                       "Broken null_create, Broken refusing_settings, Test Analyzer A, test analyzer a"}));
    EXPECT_THAT(mSystem->AddAnalyzer("Broken null_create", "no instance"),
                Testing::HoldsError(AddAnalyzerError{3, "The analyzer \"Broken null_create\" could not be created."}));
    AnalyzerConfiguration refused;
    refused.mType = "Broken refusing_settings";
    refused.mName = "refused";
    // The plug-in's own refusal text is expected as the message, with error type 1, where a failed
    // creation gives type 3.
    refused.mSettings = AnalyzerSettingsMap{{"Accept", false}};
    EXPECT_THAT(mSystem->AddAnalyzer(refused),
                Testing::HoldsError(AddAnalyzerError{1, "The analyzer refuses these settings"}));
    EXPECT_THAT(mSystem->DescribeAnalyzers(), IsEmpty());
    // Four failed adds used up 1 to 4, so the allocator gives 5. This call takes an id too, which
    // is why the add below gets 6.
    EXPECT_EQ(mIds->Allocate(), 5U);
    EXPECT_THAT(mSystem->AddAnalyzer("Test Analyzer A", "good"), Testing::IsOkAndHolds(6U));
}

// A capture holds at most kMaxCaptureAnalyzers: a further add is refused
// before it looks at anything or takes an id, and a removal makes room.
TEST_F(AnalyzerSystemTest, ACaptureHoldsAtMostTheStatedNumberOfAnalyzers)
{
    // Ids start at 1 for each test because the fixture has a new allocator, so the loop hands out
    // 1 to kMaxCaptureAnalyzers.
    PointAtCapture();
    for (std::size_t added = 0; added < kMaxCaptureAnalyzers; ++added) {
        ASSERT_OK(mSystem->AddAnalyzer("Test Analyzer A", "many"));
    }
    const AddAnalyzerError full{AddAnalyzerError::kTooManyAnalyzers,
                                "A capture holds at most 256 analyzers; remove one before adding another."};
    EXPECT_THAT(mSystem->AddAnalyzer("Test Analyzer A", "one more"), Testing::HoldsError(full));
    // An unknown name gets the same "full" error and not the list of available analyzers, which
    // shows that the limit is checked before the name.
    EXPECT_THAT(mSystem->AddAnalyzer("No such analyzer", "unknown"), Testing::HoldsError(full));
    EXPECT_THAT(mSystem->DescribeAnalyzers(), SizeIs(kMaxCaptureAnalyzers));

    EXPECT_TRUE(mSystem->RemoveAnalyzer(1));
    // With the limit of 256 the new id is 257: the two refused adds took none, and the removed id
    // 1 is not given out again.
    EXPECT_THAT(mSystem->AddAnalyzer("Test Analyzer A", "again"), Testing::IsOkAndHolds(kMaxCaptureAnalyzers + 1));
    EXPECT_THAT(mSystem->AddAnalyzer("Test Analyzer A", "one more"), Testing::HoldsError(full));
}

// An analyzer added without settings is selected but never started: waits
// time out on it, and its description is there until it is removed.
TEST_F(AnalyzerSystemTest, AddedWithoutSettingsIsDescribedButNotStarted)
{
    // With no analyzer selected there is nothing to wait for, so even a limit of 0 succeeds. The
    // last line of the test relies on the same rule after the removal.
    EXPECT_OK(mSystem->WaitForAnalyzer(0));
    PointAtCapture();
    ASSERT_THAT(mSystem->AddAnalyzer("Test Analyzer A", "clocked"), Testing::IsOkAndHolds(1U));
    const auto description = mSystem->DescribeAnalyzer(1);
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->mTypeName, "Test Analyzer A");
    EXPECT_EQ(description->mLabel, "clocked");
    EXPECT_EQ(description->mRunState, 0);
    // The collection name is "analyzer-" followed by the id.
    EXPECT_EQ(description->mCollectionName, DataId("analyzer-1"));
    EXPECT_FALSE(mSystem->DescribeAnalyzer(2).has_value());

    EXPECT_THAT(mSystem->WaitForAnalyzer(0),
                Testing::HoldsError(AddAnalyzerError{3, "Timed out waiting for analyzer \"clocked\"."}));
    EXPECT_THAT(mSystem->WaitForAnalyzer(20),
                Testing::HoldsError(AddAnalyzerError{3, "Timed out waiting for analyzer \"clocked\"."}));

    EXPECT_TRUE(mSystem->RemoveAnalyzer(1));
    // Removal reports whether something was removed, so repeating it is harmless and returns
    // false.
    EXPECT_FALSE(mSystem->RemoveAnalyzer(1));
    EXPECT_FALSE(mSystem->DescribeAnalyzer(1).has_value());
    EXPECT_OK(mSystem->WaitForAnalyzer(0));
}

// A waiter without a time limit ends when its analyzer is removed.
TEST_F(AnalyzerSystemTest, RemovalEndsAWaitWithoutLimit)
{
    PointAtCapture();
    ASSERT_OK(mSystem->AddAnalyzer("Test Analyzer A", "clocked"));
    // The waiter may begin before or after the removal below. Both orders must give success: a
    // wait in progress is ended, and a late one finds no analyzer to wait for.
    auto waiter = std::async(std::launch::async, [&] { return mSystem->WaitForAnalyzer(std::nullopt); });
    EXPECT_TRUE(mSystem->RemoveAnalyzer(1));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_OK(waiter.get());
}

// Settings problems come back unchanged and leave the stored configuration
// as it was.
TEST_F(AnalyzerSystemTest, ApplyingSettingsReportsRefusals)
{
    PointAtCapture();
    ASSERT_OK(mSystem->AddAnalyzer("Test Analyzer A", "clocked"));
    struct Case {
        const char* mName;
        AnalyzerId mId;
        AnalyzerSettingsMap mSettings;
        AddAnalyzerError mError;
    };
    // Only the setting named in a case is supplied, and each case fails for one cause: the id, the
    // setting's name, an index past the two channels, or a channel that exists without data. The
    // last two share type 2 and differ in their text.
    const std::vector<Case> cases = {
        {"unknown id", 9, {}, {3, "Unknown analyzer id 9."}},
        {"unknown name", 1, {{"Nope", true}}, {1, "Invalid setting name: Nope, available settings: Clock, Mode, Count, Label, Swap, Enable"}},
        {"index the capture lacks", 1, {{"Clock", int64_t{2}}}, {2, "Analyzer setting \"Clock\" names channel 2, which this capture does not have."}},
        {"channel without data", 1, {{"Clock", int64_t{1}}}, {2, "Analyzer setting \"Clock\" names a channel with no data in this capture."}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        EXPECT_THAT(mSystem->ApplyAnalyzerSettings(test.mId, test.mSettings), Testing::HoldsError(test.mError));
    }
    // The configuration has kept "no settings": saving shows the plug-in's own values.
    auto persisted = mSystem->PersistAnalyzers();
    ASSERT_OK(persisted);
    ASSERT_THAT(persisted.Value(), SizeIs(1));
    // Four refused applies came before this, so an empty optional shows that none of them was
    // stored, not even in part.
    EXPECT_FALSE(persisted.Value()[0].mConfiguration.mSettings.has_value());
}

TEST_F(AnalyzerSystemTest, ChannelIndexesResolveOnlyWhenAllowed)
{
    PointAtCapture();
    EXPECT_EQ(mSystem->ChannelDataIdForIndex(0), DataId("digital-0"));
    EXPECT_EQ(mSystem->ChannelDataIdForIndex(1), DataId("digital-1"));
    EXPECT_FALSE(mSystem->ChannelDataIdForIndex(2).has_value());
    EXPECT_FALSE(mSystem->ChannelDataIdForIndex(-1).has_value());
    // Index 0 resolved above with the same collection, so the last argument alone makes it fail
    // here.
    mSystem->PointAtCapture(mManager, {DataId("digital-0")}, false);
    EXPECT_FALSE(mSystem->ChannelDataIdForIndex(0).has_value());
}

// New capture data retire the graph at the next operation that checks; the
// configuration stays until removed.
TEST_F(AnalyzerSystemTest, NewCaptureRetiresRuntimesButKeepsConfigurations)
{
    PointAtCapture();
    ASSERT_OK(mSystem->AddAnalyzer("Test Analyzer A", "clocked"));
    EXPECT_EQ(LiveTestAnalyzers(), 1);
    // Pointing twice before anything checks must still retire the graph built for the first
    // capture.
    PointAtCapture();
    PointAtCapture();
    EXPECT_THAT(mSystem->DescribeAnalyzers(), SizeIs(1));  // nothing has checked yet
    // This is the operation that checks. The runtime is retired first, so id 1 is already unknown
    // when the settings would be applied.
    EXPECT_THAT(mSystem->ApplyAnalyzerSettings(1, {}),
                Testing::HoldsError(AddAnalyzerError{3, "Unknown analyzer id 1."}));
    EXPECT_THAT(mSystem->DescribeAnalyzers(), IsEmpty());
    // The old graph and its analyzer go on the teardown executor.
    mInjector.Get<Graph::TaskExecutorProvider>()->GetMemoryDeleterExecutor()->WaitForIdle();
    EXPECT_EQ(LiveTestAnalyzers(), 0);
    // The configuration is still stored but has no runtime to save from, so saving fails as a
    // whole and does not leave the entry out.
    EXPECT_THAT(mSystem->PersistAnalyzers(),
                Testing::HoldsError(AddAnalyzerError{3, "Analyzer 1 could not be prepared for saving."}));
    // Works on the configuration alone, since the runtime is gone. Once it is removed, saving
    // succeeds with an empty list.
    EXPECT_TRUE(mSystem->RemoveAnalyzer(1));
    EXPECT_FALSE(mSystem->RemoveAnalyzer(1));
    EXPECT_THAT(mSystem->PersistAnalyzers(), Testing::IsOkAndHolds(IsEmpty()));
}

} // namespace
} // namespace Varnel::Automation
