/*
 * Runs Python high level analyzers through HlaSystem and checks when their instances are reused,
 * rebuilt, failed or cancelled. A test publishes one frame per character as the output of a
 * protocol analyzer, adds an HLA that reads it, starts a run and reads the words back from the
 * same collection manager. Input and output are found there under "analyzer-<id>", and each entry
 * has a version. The input's version decides whether an instance goes on, and the output's version
 * shows how often it was built. Reset gives a new session within the same fixture.
 */
#include "automation_analyzer/hla_system.h"

#include "allocators/allocator_provider.h"
#include "frame_db/frame_collections.h"
#include "varnel_python_testing/python_test_support.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace Varnel::Automation {
namespace {

using namespace std::chrono_literals;

// "Join" collects the characters of its input frames into words ending at a
// space; "Fails" raises at a given character; "Loops" never returns once it
// has left a file "entered" beside its module.
constexpr const char* kAnalyzers = R"(
from varnel.analyzers.high_level_analyzer import *

class Join(HighLevelAnalyzer):
    separator = StringSetting()

    def __init__(self, settings):
        super().__init__(settings)
        self.text = ""
        self.start = None

    def decode(self, frame):
        c = frame.data["c"]
        if c != self.separator:
            self.start = self.start or frame.start_time
            self.text += c
            return None
        word = AnalyzerFrame("word", self.start, frame.end_time, {"text": self.text})
        self.text, self.start = "", None
        return word

class Fails(HighLevelAnalyzer):
    at = StringSetting()

    def decode(self, frame):
        if frame.data["c"] == self.at:
            raise ValueError("cannot take " + self.at)
        return None

class Loops(HighLevelAnalyzer):
    def decode(self, frame):
        import os
        open(os.path.join(os.path.dirname(__file__), "entered"), "w").close()
        while True:
            pass
)";

// The Python module and the injector stay for the whole test, while Reset replaces the manager,
// the ids and the system. The system is declared after the objects it works with and so is
// destroyed before them.
class HlaRunsTest : public ::testing::Test {
protected:
    HlaRunsTest() {
        (void)Python::Testing::StartedManager();
        // The file name is the module part of the entry text "runs.<class>" built in Add. The
        // temporary stream closes at the end of the statement, so the module is complete before
        // Python imports it.
        std::ofstream(mExtension.Path() / "runs.py") << kAnalyzers;
        mInjector.Add(std::make_shared<AllocatorProvider>());
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        Reset();
    }

    // A fresh session: new data, ids and system.
    void Reset() {
        // The old system goes first, before the manager and the allocator it was given are
        // replaced. Ids begin at 1 again afterwards and output versions restart as well, which
        // lets the table test expect version 1 in each case.
        mSystem.reset();
        mManager = std::make_shared<DataCollectionManager>(mInjector);
        mIds = std::make_shared<AnalyzerIdAllocator>();
        mSystem = std::make_unique<HlaSystem>(mIds);
        mSystem->PointAtCapture(mManager);
    }

    // The frames of protocol analyzer `id`, published with `version`.
    std::shared_ptr<Graph::AnalyzerDataCollection> Input(AnalyzerId id, uint64_t version,
                                                         const std::string& text) {
        // The collection is filled before it is published. The caller gets the same object back
        // and can append to it later without a new version.
        auto collection = std::make_shared<Graph::AnalyzerDataCollection>();
        Append(*collection, text);
        mManager->Set_Analyzer(DataId("analyzer-" + std::to_string(id)), version, collection);
        return collection;
    }

    // Each character takes one whole step of mNextMs, from offset 0.0 to 0.5, so frames are in
    // order and do not overlap: the first two begin at 1000 and 1001. The key "c" is the one the
    // Python classes read.
    void Append(Graph::AnalyzerDataCollection& collection, const std::string& text) {
        for (char c : text) {
            Graph::FrameV2Data frame;
            frame.mType = "char";
            frame.mGraphInterval = Graph::GraphInterval{Graph::GraphTime(mNextMs, 0.0), Graph::GraphTime(mNextMs, 0.5)};
            frame.mData.push_back({"c", std::string(1, c)});
            collection.PushBack(frame);
            ++mNextMs;
        }
    }

    // The settings and the input id are passed on unchecked by this helper, so a test can add an
    // HLA whose input does not exist.
    AnalyzerId Add(AnalyzerId input, const std::string& className,
                   std::map<std::string, HlaSettingValue> settings, const std::string& label) {
        HlaConfiguration configuration;
        configuration.mExtensionDirectory = mExtension.Path();
        configuration.mName = className;
        configuration.mEntryText = "runs." + className;
        configuration.mCustomName = label;
        configuration.mInputAnalyzerId = input;
        configuration.mSettings = std::move(settings);
        auto added = mSystem->AddHighLevelAnalyzer(configuration);
        // An ASSERT cannot be used in a function that returns a value. The test goes on after a
        // failure with id 0, which the allocator does not hand out because it starts at 1. The
        // error is read only when the expectation fails.
        EXPECT_TRUE(added.HasValue()) << added.Error().mMessage;
        return added.HasValue() ? added.Value() : 0;
    }

    // Join gives out a word only when it meets the separator, so test inputs end with a space;
    // without it the last word would stay inside the instance.
    AnalyzerId AddJoin(AnalyzerId input, const std::string& label = "words") {
        return Add(input, "Join", {{"separator", std::string(" ")}}, label);
    }

    // The words of an HLA's published output, and the output's version.
    std::pair<std::vector<std::string>, uint64_t> Output(AnalyzerId id) {
        auto entry = mManager->Find_Analyzer(DataId("analyzer-" + std::to_string(id)));
        if (!entry) {
            // Version 0 stands for "nothing published", as the first published output has version
            // 1.
            return {{}, 0};
        }
        auto collection = std::dynamic_pointer_cast<Graph::AnalyzerDataCollection>(entry->mCollection);
        std::vector<std::string> words;
        const Graph::AnalyzerDataCollection::Reader reader = collection->GetReader();
        // The last index is exclusive, so an output without frames gives an empty list together
        // with its real version.
        for (uint64_t i = reader.GetFirstIndex(); i < reader.GetLastIndex(); ++i) {
            words.push_back(std::get<std::string>(reader[i].mData.at(0).mValue));
        }
        return {words, entry->mGeneration};
    }

    // The id must belong to an HLA that is still in the system, because the description is used
    // without a check.
    int32_t RunState(AnalyzerId id) { return mSystem->DescribeHla(id)->mRunState; }

    Varnel::Testing::TempDir mExtension;
    DependencyInjector mInjector;
    std::shared_ptr<DataCollectionManager> mManager;
    std::shared_ptr<AnalyzerIdAllocator> mIds;
    std::unique_ptr<HlaSystem> mSystem;
    // Reset leaves it alone, so frame times keep rising through the whole test, even across
    // sessions.
    int64_t mNextMs = 1000;
};

using Words = std::vector<std::string>;

TEST_F(HlaRunsTest, WithoutHlasARunSucceedsEvenWithoutData) {
    // Takes the data away again. The first run has no HLA and so does not need any; once one is
    // added, the same call fails.
    mSystem->PointAtCapture(nullptr);
    EXPECT_TRUE(mSystem->RunHighLevelAnalyzers(std::nullopt).HasValue());
    (void)AddJoin(1);
    auto ran = mSystem->RunHighLevelAnalyzers(std::nullopt);
    ASSERT_FALSE(ran.HasValue());
    EXPECT_EQ(ran.Error().mType, AddAnalyzerError::kAnalyzerFailed);
    EXPECT_EQ(ran.Error().mMessage, "The session has no data collections.");
}

// The input versions 7 and 8 are arbitrary and differ from the output versions 1, 2 and 3 on
// purpose: the output counts the instances built and does not copy the version of its input.
TEST_F(HlaRunsTest, InstancesAreReusedWhileTheInputKeepsItsVersion) {
    const AnalyzerId input = mIds->Allocate();
    auto frames = Input(input, 7, "ab cd ");
    const AnalyzerId id = AddJoin(input);

    ASSERT_TRUE(mSystem->RunHighLevelAnalyzers(std::nullopt).HasValue());
    // The six frames hold two spaces and so give two words.
    EXPECT_EQ(Output(id), std::make_pair(Words{"ab", "cd"}, uint64_t{1}));
    EXPECT_EQ(RunState(id), AnalyzerDescription::kCompleted);

    // Same version: the instance goes on with the new frames only.
    Append(*frames, "ef ");
    ASSERT_TRUE(mSystem->RunHighLevelAnalyzers(std::nullopt).HasValue());
    // Still version 1, and "ab" and "cd" appear once: the earlier frames were not decoded a second
    // time.
    EXPECT_EQ(Output(id), std::make_pair(Words{"ab", "cd", "ef"}, uint64_t{1}));

    // A new version of the input: a new instance, published as version 2.
    (void)Input(input, 8, "gh ");
    ASSERT_TRUE(mSystem->RunHighLevelAnalyzers(std::nullopt).HasValue());
    // The words of the old instance are gone, since the new one has its own output and reads only
    // the new collection.
    EXPECT_EQ(Output(id), std::make_pair(Words{"gh"}, uint64_t{2}));

    // New data for the session: every instance is built again.
    mSystem->PointAtCapture(mManager);
    // The HLA itself survives the new capture, but its state goes back to "not completed" until
    // the next run.
    EXPECT_EQ(RunState(id), AnalyzerDescription::kNotCompleted);
    ASSERT_TRUE(mSystem->RunHighLevelAnalyzers(std::nullopt).HasValue());
    // The input is the same as before and still at version 8, so the rebuild comes from
    // PointAtCapture alone. The manager was kept, and the output's version goes on from 2 to 3.
    EXPECT_EQ(Output(id), std::make_pair(Words{"gh"}, uint64_t{3}));
}

TEST_F(HlaRunsTest, TheFirstFailureEndsTheRunAndIsDescribed) {
    struct Case {
        const char* name;
        std::string className;
        std::map<std::string, HlaSettingValue> settings;
        bool readsMissingInput;
        std::optional<std::chrono::milliseconds> timeout;
        int32_t type;
        std::string message;  // the error text starts with it
        bool secondRunSucceeds;  // without a timeout, reusing the instance
    };
    // In the last case "c" is the fourth frame of "ab cd ", so decode() accepts three frames
    // before it raises. The timeout is the one failure that a later run can recover from.
    const std::vector<Case> cases = {
        {"input gone", "Join", {{"separator", std::string(" ")}}, true, std::nullopt,
         AddAnalyzerError::kUnknownAnalyzer, "High level analyzer \"failing\" reads analyzer 99, which no longer exists.",
         false},
        {"timeout 0 with frames to decode", "Join", {{"separator", std::string(" ")}}, false, 0ms,
         AddAnalyzerError::kAnalyzerFailed, "Timed out waiting for high level analyzer \"failing\".", true},
        {"decode raises", "Fails", {{"at", std::string("c")}}, false, std::nullopt,
         AddAnalyzerError::kAnalyzerFailed, "ValueError('cannot take c')", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const AnalyzerId input = mIds->Allocate();
        (void)Input(input, 1, "ab cd ");
        // After Reset the input, this HLA and the next get the ids 1, 2 and 3, so 99 belongs to
        // nothing. Adding it succeeds all the same; the missing input is found only when the HLA
        // runs.
        const AnalyzerId failing = Add(c.readsMissingInput ? 99 : input, c.className, c.settings, "failing");
        // Reads the valid input and would complete if it were run, so "not completed" below shows
        // that the run stopped at the failure before it.
        const AnalyzerId after = AddJoin(input, "after");

        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first run" : "second run");
            // The second run has no limit, which leaves the timeout case nothing to fail on.
            auto ran = mSystem->RunHighLevelAnalyzers(run == 0 ? c.timeout : std::nullopt);
            if (run == 1 && c.secondRunSucceeds) {
                ASSERT_TRUE(ran.HasValue()) << ran.Error().mMessage;
                EXPECT_EQ(RunState(failing), AnalyzerDescription::kCompleted);
                // A successful run also clears the error that the earlier one left in the
                // description.
                EXPECT_FALSE(mSystem->DescribeHla(failing)->mError.has_value());
                // Version 1 shows that the instance which timed out was used again, and the words
                // are complete without repeats.
                EXPECT_EQ(Output(failing), std::make_pair(Words{"ab", "cd"}, uint64_t{1}));
                continue;
            }
            ASSERT_FALSE(ran.HasValue());
            EXPECT_EQ(ran.Error().mType, c.type);
            EXPECT_EQ(ran.Error().mMessage.substr(0, c.message.size()), c.message);
            EXPECT_EQ(RunState(failing), AnalyzerDescription::kFailed);
            // The description holds the whole text of the run's error, not just the start compared
            // above.
            EXPECT_EQ(mSystem->DescribeHla(failing)->mError, ran.Error().mMessage);
            EXPECT_EQ(RunState(after), AnalyzerDescription::kNotCompleted) << "later HLAs are not run";
            if (c.className == "Fails") {
                EXPECT_EQ(Output(failing).second, 1u) << "a failed instance stays and is not built again";
            }
        }
    }
}

TEST_F(HlaRunsTest, CancelRunsInterruptsADecodeThatNeverReturnsAfterAReset) {
    const AnalyzerId input = mIds->Allocate();
    (void)Input(input, 1, "a");
    const AnalyzerId id = Add(input, "Loops", {}, "loops");
    // The run needs a thread of its own because decode() does not return. One input frame is
    // enough to get there.
    auto run = std::async(std::launch::async, [this] { return mSystem->RunHighLevelAnalyzers(std::nullopt); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(mExtension.Path() / "entered") && std::chrono::steady_clock::now() < deadline) {
        // The short wait paces the polling and at the same time notices a run that ended before
        // decode() was entered.
        ASSERT_NE(run.wait_for(1ms), std::future_status::ready) << "the run ended by itself";
    }
    ASSERT_TRUE(std::filesystem::exists(mExtension.Path() / "entered")) << "decode() was never called";
    // A reset while decode() runs drops the runtime's instance; the run keeps
    // its own until it ends.
    mSystem->PointAtCapture(mManager);
    mSystem->CancelRuns();  // decode() runs now
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the run did not end";
    auto ran = run.get();
    ASSERT_FALSE(ran.HasValue());
    EXPECT_EQ(ran.Error().mType, AddAnalyzerError::kAnalyzerFailed);
    EXPECT_NE(ran.Error().mMessage.find("cancelled"), std::string::npos) << ran.Error().mMessage;
    // The reset alone would have left "not completed". The state is set when the interrupted run
    // ends, so the failure is recorded even though the capture was reset in between.
    EXPECT_EQ(RunState(id), AnalyzerDescription::kFailed);

    // Cancelled for good: a later run fails without calling Python.
    (void)Input(input, 2, "b");
    // A new input version would normally get a fresh instance. The error still says "cancelled",
    // so the cancellation belongs to the system and not to the instance that was interrupted.
    auto again = mSystem->RunHighLevelAnalyzers(std::nullopt);
    ASSERT_FALSE(again.HasValue());
    EXPECT_NE(again.Error().mMessage.find("cancelled"), std::string::npos) << again.Error().mMessage;
}

} // namespace
} // namespace Varnel::Automation
