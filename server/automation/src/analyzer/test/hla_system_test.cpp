/*
 * Exercises the registry of Python high-level analyzers against a real interpreter and a small
 * extension written to a temporary directory. The fixture builds the extension, a data collection
 * manager and an id allocator shared with the system under test; the tests then add, describe,
 * persist and remove analyzers and compare the results. Ids come from one increasing sequence, so
 * the expected numbers depend on the order of the calls in each test.
 */
#include "automation_analyzer/hla_system.h"

#include "allocators/allocator_provider.h"
#include "frame_db/frame_collections.h"
#include "varnel_python_testing/python_test_support.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace Varnel::Automation {
namespace {

namespace fs = std::filesystem;

// Words has a required text setting and a number limited to 1 to 10, which the bad-settings case
// violates. NotAnAnalyzer imports cleanly but lacks the base class, so it reaches the subclass
// check.
constexpr const char* kWords = R"(
from varnel.analyzers.high_level_analyzer import *

class Words(HighLevelAnalyzer):
    separator = StringSetting()
    limit = NumberSetting(min_value=1, max_value=10)

class NotAnAnalyzer:
    pass
)";

class HlaSystemTest : public ::testing::Test {
protected:
    // Starts the interpreter before any test adds an analyzer, since adding one imports Python
    // code.
    HlaSystemTest() {
        (void)Python::Testing::StartedManager();  // the interpreter, with the test home
        // The unnamed stream closes at the end of the statement, so the file is complete on disk
        // before anything imports it.
        std::ofstream(mExtension.Path() / "words.py") << kWords;
        std::ofstream(mExtension.Path() / "extension.json")
            << R"({"extensions": {"Words": {"type": "HighLevelAnalyzer",
                                            "entryPoint": "words.Words"}}})";
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        mManager = std::make_shared<DataCollectionManager>(mInjector);
    }

    // Builds a valid configuration without registering it; tests change one part to provoke a
    // failure. Input 1 gives the custom name "words of 1".
    HlaConfiguration Configuration(AnalyzerId input, std::string entryPoint = "words.Words") {
        HlaConfiguration configuration;
        configuration.mExtensionDirectory = mExtension.Path();
        configuration.mName = "Words";
        configuration.mEntryText = std::move(entryPoint);
        configuration.mCustomName = "words of " + std::to_string(input);
        configuration.mInputAnalyzerId = input;
        configuration.mSettings = {{"separator", std::string(" ")}, {"limit", 5.0}};
        return configuration;
    }

    // Returns the new id, or 0 after recording a non-fatal failure, so the calling test carries
    // on. The streamed message is evaluated only when the expectation fails, so Error() is not
    // read on success.
    AnalyzerId Add(AnalyzerId input) {
        auto added = mSystem.AddHighLevelAnalyzer(Configuration(input));
        EXPECT_TRUE(added.HasValue()) << added.Error().mMessage;
        return added.HasValue() ? added.Value() : 0;
    }

    // Declared first and so destroyed last: the directory outlives the manager and the system.
    Varnel::Testing::TempDir mExtension;
    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    // Must precede mSystem, whose initializer reads it. Tests also allocate from it directly to
    // stand in for a protocol analyzer.
    std::shared_ptr<AnalyzerIdAllocator> mIds = std::make_shared<AnalyzerIdAllocator>();
    HlaSystem mSystem{mIds};
};

TEST_F(HlaSystemTest, RegistersWithTheSessionsIdsAndDescribesEachHla) {
    EXPECT_EQ(mIds->Allocate(), 1u);  // a protocol analyzer
    EXPECT_EQ(Add(1), 2u);
    EXPECT_EQ(Add(1), 3u);
    auto description = mSystem.DescribeHla(2);
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->mTypeName, "words.Words");
    EXPECT_EQ(description->mLabel, "words of 1");
    EXPECT_EQ(description->mRunState, AnalyzerDescription::kNotCompleted);
    EXPECT_EQ(description->mCollectionName, DataId("analyzer-2"));
    // Id 1 is allocated but belongs to no high-level analyzer, so the lookup comes back empty.
    EXPECT_FALSE(mSystem.DescribeHla(1).has_value());
    ASSERT_EQ(mSystem.DescribeHlas().size(), 2u);
    EXPECT_EQ(mSystem.DescribeHlas()[1].mId, 3u);

    auto saved = mSystem.PersistHlas();
    ASSERT_EQ(saved.size(), 2u);
    // Compared in canonical form because the temporary path may itself contain symbolic links.
    EXPECT_EQ(saved[0].mConfiguration.mExtensionDirectory, fs::canonical(mExtension.Path()));
    EXPECT_EQ(saved[0].mLlaNodeId, 1u);
}

TEST_F(HlaSystemTest, FailuresRegisterNothingAndUseNoId) {
    struct Case {
        const char* name;
        HlaConfiguration configuration;
        int32_t type;
        std::string message;
    };
    HlaConfiguration missingDirectory = Configuration(1);
    missingDirectory.mExtensionDirectory = mExtension.Path() / "absent";
    HlaConfiguration badSettings = Configuration(1);
    // Replaces both settings, giving two faults at once: 11 is above the limit of 10 and separator
    // is absent. The expected message joins both with a newline.
    badSettings.mSettings = {{"limit", 11.0}};
    const std::vector<Case> cases = {
        {"missing directory", missingDirectory, AddAnalyzerError::kAnalyzerFailed,
         "The high level analyzer extension directory \"" +
             (mExtension.Path() / "absent").string() +
             "\" could not be resolved. No such file or directory"},
        {"empty entry point", Configuration(1, ""), AddAnalyzerError::kAnalyzerFailed,
         "Entry point is empty"},
        {"not a subclass", Configuration(1, "words.NotAnAnalyzer"),
         AddAnalyzerError::kAnalyzerFailed,
         "words.NotAnAnalyzer must be a subclass of HighLevelAnalyzer"},
        {"no dot", Configuration(1, "words"), AddAnalyzerError::kAnalyzerFailed,
         "invalid import path"},
        {"bad settings", badSettings, AddAnalyzerError::kInvalidSetting,
         "\"limit\" must be in the range [1, 10]\nAn entry for separator is required"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto added = mSystem.AddHighLevelAnalyzer(entry.configuration);
        ASSERT_FALSE(added.HasValue());
        EXPECT_EQ(added.Error().mType, entry.type);
        EXPECT_EQ(added.Error().mMessage, entry.message);
    }
    EXPECT_TRUE(mSystem.DescribeHlas().empty());
    // The allocator is fresh for each test, so the first success gets 1 only if the five failures
    // took nothing.
    EXPECT_EQ(Add(1), 1u) << "no id was consumed by a failure";
}

// Removal follows the chain of inputs: dropping the readers of 100 takes 1, then 2, which reads 1,
// then 4, which reads 2. Only 3, reading 200, stays.
TEST_F(HlaSystemTest, RemovesHlasAloneOrWithTheAnalyzerTheyRead) {
    mSystem.PointAtCapture(mManager);
    const AnalyzerId a = Add(100);   // 1 reads analyzer 100
    const AnalyzerId b = Add(a);     // 2 reads HLA 1
    const AnalyzerId c = Add(200);   // 3 reads another analyzer
    const AnalyzerId d = Add(b);     // 4 reads HLA 2
    // Data is stored by hand under the name of analyzer 2, an indirect reader, to show that
    // removal also clears the collections of analyzers further down the chain.
    mManager->Set_Analyzer(DataId("analyzer-2"), 1,
                           std::make_shared<Graph::AnalyzerDataCollection>());
    // A kept analyzer is persisted but not described, so only the PersistHlas count can reveal
    // whether it was removed.
    PersistedHla kept;
    kept.mConfiguration = Configuration(100);
    mSystem.KeepSavedHighLevelAnalyzer(kept);

    mSystem.RemoveHlasReading(100);
    ASSERT_EQ(mSystem.DescribeHlas().size(), 1u);
    EXPECT_EQ(mSystem.DescribeHlas()[0].mId, c);
    EXPECT_FALSE(mManager->Find_Analyzer(DataId("analyzer-2")).has_value());
    EXPECT_EQ(mSystem.PersistHlas().size(), 1u) << "the kept HLA reading 100 is gone too";
    (void)d;

    EXPECT_TRUE(mSystem.RemoveHighLevelAnalyzer(c));
    EXPECT_FALSE(mSystem.RemoveHighLevelAnalyzer(c));
    EXPECT_TRUE(mSystem.PersistHlas().empty());
}

// Registration works with no capture attached, and attaching one later leaves the analyzer
// registered, not completed and without an error.
TEST_F(HlaSystemTest, PointAtCaptureKeepsRegistrationsAndTheData) {
    mSystem.PointAtCapture(nullptr);
    const AnalyzerId id = Add(7);
    mSystem.PointAtCapture(mManager);
    EXPECT_EQ(mSystem.GetDataCollections(), mManager);
    auto description = mSystem.DescribeHla(id);
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->mRunState, AnalyzerDescription::kNotCompleted);
    EXPECT_FALSE(description->mError.has_value());
    // Removal without data removes the registration alone.
    mSystem.PointAtCapture(nullptr);
    EXPECT_TRUE(mSystem.RemoveHighLevelAnalyzer(id));
}

TEST_F(HlaSystemTest, RelativeDirectoryIsStoredCanonical) {
    const fs::path previous = fs::current_path();
    fs::current_path(mExtension.Path().parent_path());
    HlaConfiguration configuration = Configuration(1);
    // Yields "./<name>/.", which resolves only from the parent directory and needs both dots
    // removed.
    configuration.mExtensionDirectory = fs::path(".") / mExtension.Path().filename() / ".";
    auto added = mSystem.AddHighLevelAnalyzer(configuration);
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // process-wide directory changed for later tests.
    fs::current_path(previous);
    ASSERT_TRUE(added.HasValue()) << added.Error().mMessage;
    EXPECT_EQ(mSystem.PersistHlas()[0].mConfiguration.mExtensionDirectory,
              fs::canonical(mExtension.Path()));
}

} // namespace
} // namespace Varnel::Automation
