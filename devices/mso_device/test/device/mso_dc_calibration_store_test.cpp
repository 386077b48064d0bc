/*
 * Tests the store that keeps DC calibration offsets in one JSON file per device serial, in a
 * folder below a configured root. A load applies the file's offsets to a calibration profile and
 * remembers them. A later store adds its offsets to the remembered ones and writes the sum, while
 * the offsets in use stay the same until the next load; a clear removes the file. The state
 * reports the two sides separately: what the load made active and which change is pending.
 */
#include "mso_device/device/mso_dc_calibration_store.h"

#include "test_support/json_test_util.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using Active = MsoDcCalibrationActiveStatus;
using Pending = MsoDcCalibrationPendingChange;

// The exact text the store writes, without spaces, since files are compared character by
// character. The cases below also edit it by position: 17 is the format version, 35 the start of
// the serial and 69 the channel index, so a change to this text has to keep those places or move
// them too.
constexpr const char* kF0007 =
    R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":0,"configNumber":5,"offsetVolts":0.01}]})";

// Binary mode keeps line ends and a byte order mark as they are. A file that cannot be opened
// reads as empty text.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Creates the folders first, because a fresh root does not yet have the one the store uses.
void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

MsoDcCalibrationState State(Active active, Pending pending, std::optional<std::string> loadError = std::nullopt)
{
    return MsoDcCalibrationState{active, pending, std::move(loadError)};
}

// Returns empty text when the call does not throw, so one comparison covers expected success and
// expected failure.
std::string ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// The state as its JSON text, which failed comparisons print readably.
std::string StateText(MsoDcCalibrationState state)
{
    return Testing::WriteJson(state);
}

// A store whose root is `root`, given by a storage configuration, or no root
// at all.
std::unique_ptr<MsoDcCalibrationStore> MakeStore(const std::optional<std::filesystem::path>& root)
{
    // Without a configuration the store falls back to the environment variable, so a store with no
    // root at all also needs that variable unset, as the fixture below does.
    DependencyInjector injector;
    if (root) {
        injector.Add(std::make_shared<MsoDcCalibrationStorageConfig>(*root));
    }
    return std::make_unique<MsoDcCalibrationStore>(injector);
}

class MsoDcCalibrationStoreTest : public ::testing::Test {
protected:
    std::filesystem::path Folder() const { return mRoot.Path() / "mso-dc-offsets"; }

    Testing::TempDir mRoot;
    // Keeps a root set on the developer's machine from reaching the tests.
    Testing::ScopedEnv mNoEnvironmentRoot{"VARNEL_MSO_DC_OFFSET_PATH", std::nullopt};
};

// One connection of a device, each case with a root of its own: the device's
// file as found, the load, then stores and clears; the file, the state and
// the log after them.
TEST_F(MsoDcCalibrationStoreTest, StoreMergeClearAndLoad)
{
    // The steps of a case run in order on one store, after its load, so a later step sees what an
    // earlier one left.
    struct Step {
        bool clear = false;
        std::vector<MsoDcCalibrationOffset> offsets;  // stored unless clear
        std::string error;                            // what() of the failure, "" when it succeeds
    };
    // The members from `serial` on have defaults, so a row only spells them out as far as the last
    // one it changes.
    struct Case {
        const char* name;
        std::optional<std::string> fileBefore;  // content of the device's file at connection
        std::vector<Step> steps;
        std::optional<std::string> fileAfter;  // nullopt: no file
        MsoDcCalibrationState state;
        // Compared right after the load and before the steps, so these are the offsets of the file
        // as found, not those stored later. Empty when the load fails or finds no file.
        std::vector<MsoDcCalibrationOffset> applied;  // subtracted from the profile at load
        std::string serial = "F0007";
        int channels = 4;
        bool root = true;
        // Differs from the serial when that has characters unfit for a file name: "AB 12/x" is
        // kept in AB_12_x.json, while the JSON inside still holds the serial unchanged.
        const char* fileName = "F0007.json";
        const char* log = nullptr;        // a line logged, "{}" standing for the file path
        const char* absentLog = nullptr;  // a line not logged
    };
    // Finite by itself, but 1e308 + 1e308 exceeds the largest double, about 1.8e308. The store has
    // to check the sum and not just the value passed in.
    const double big = 1e308;
    const std::string bigFile =
        R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":0,"configNumber":5,"offsetVolts":1e308}]})";
    // Sums start from the loaded offsets: with 0.01 loaded, two stores of 0.001 give 0.011 and not
    // 0.012. A sum of zero drops its entry, and when none is left the file goes too and the change
    // counts as Cleared. A refused store leaves file and state alone. Channel 257 must be checked
    // before it is narrowed, as its low 8 bits are 1, a valid channel. A missing root is no load
    // error, but stores and clears then fail.
    const Case cases[] = {
        {"first store writes the record", {}, {{false, {{0, 5, 0.01}}, ""}}, kF0007, State(Active::None, Pending::Updated),
         {}, "F0007", 4, true, "F0007.json", "Stored 1 MSO DC calibration offsets in {}; reconnect required"},
        {"negation of every offset removes the file", kF0007, {{false, {{0, 5, -0.01}}, ""}}, std::nullopt,
         State(Active::Loaded, Pending::Cleared), {{0, 5, 0.01}}, "F0007", 4, true, "F0007.json",
         "Loaded 1 MSO DC calibration offsets from {}", "MSO DC calibration offsets in {}"},
        {"negation and a new offset", kF0007, {{false, {{0, 5, -0.01}, {1, 2, 0.002}}, ""}},
         R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":1,"configNumber":2,"offsetVolts":0.002}]})",
         State(Active::Loaded, Pending::Updated), {{0, 5, 0.01}}, "F0007", 4, true, "F0007.json",
         "Stored 1 MSO DC calibration offsets in {}; reconnect required"},
        {"a second store replaces the first", kF0007, {{false, {{0, 5, 0.001}}, ""}, {false, {{0, 5, 0.001}}, ""}},
         R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":0,"configNumber":5,"offsetVolts":0.011}]})",
         State(Active::Loaded, Pending::Updated), {{0, 5, 0.01}}},
        {"duplicates in one store", kF0007,
         {{false, {{0, 1, 0.1}, {0, 1, 0.2}}, "MSO DC calibration offsets file contains a duplicate channel/configuration"}},
         kF0007, State(Active::Loaded, Pending::None), {{0, 5, 0.01}}},
        {"channel 2 on a 2-channel pod", {},
         {{false, {{2, 0, 0.1}}, "MSO DC calibration offset has an invalid channel index"}}, std::nullopt, {}, {},
         "F0007", 2},
        {"configuration 66", {},
         {{false, {{0, 66, 0.1}}, "MSO DC calibration offset has an invalid AFE configuration number"}}, std::nullopt,
         {}, {}},
        {"sum that overflows", bigFile,
         {{false, {{0, 5, big}}, "MSO DC calibration offset voltage is not finite"}}, bigFile,
         State(Active::Loaded, Pending::None), {{0, 5, big}}},
        {"empty store", {}, {{false, {}, "No MSO DC calibration offsets were provided"}}, std::nullopt, {}, {}},
        {"clear removes the file", kF0007, {{true, {}, ""}}, std::nullopt, State(Active::Loaded, Pending::Cleared),
         {{0, 5, 0.01}}, "F0007", 4, true, "F0007.json", "Cleared MSO DC calibration offsets at {}; reconnect required"},
        {"clear without a file", {}, {{true, {}, ""}}, std::nullopt, State(Active::None, Pending::Cleared), {}, "F0007", 4,
         true, "F0007.json", "Cleared MSO DC calibration offsets at {}; reconnect required"},
        // The offsets in use stay empty, so the store starts from nothing.
        {"serial mismatch", std::string(kF0007).replace(35, 5, "F0008"), {{false, {{1, 1, 0.5}}, ""}},
         R"({"formatVersion":1,"deviceSerial":"F0007","offsets":[{"channelIndex":1,"configNumber":1,"offsetVolts":0.5}]})",
         State(Active::LoadError, Pending::Updated, "MSO DC calibration offsets file serial does not match the connected device"),
         {}, "F0007", 4, true, "F0007.json",
         "Failed to load MSO DC calibration offsets from {}: MSO DC calibration offsets file serial does not match"},
        {"invalid JSON", "{\"formatVersion\":1,\n", {}, "{\"formatVersion\":1,\n",
         State(Active::LoadError, Pending::None, Testing::MissingValue<uint32_t>().mText), {}},
        {"format version 2", std::string(kF0007).replace(17, 1, "2"), {}, std::string(kF0007).replace(17, 1, "2"),
         State(Active::LoadError, Pending::None, "Unsupported MSO DC calibration offsets format version"), {}},
        {"channel 257 is not channel 1", std::string(kF0007).replace(69, 1, "257"), {},
         std::string(kF0007).replace(69, 1, "257"),
         State(Active::LoadError, Pending::None, "MSO DC calibration offset has an invalid channel index"), {}},
        {"channel 3 on a 2-channel pod", std::string(kF0007).replace(69, 1, "3"), {},
         std::string(kF0007).replace(69, 1, "3"),
         State(Active::LoadError, Pending::None, "MSO DC calibration offset has an invalid channel index"), {}, "F0007", 2},
        {"byte order mark", "\xEF\xBB\xBF" + std::string(kF0007), {}, "\xEF\xBB\xBF" + std::string(kF0007),
         State(Active::Loaded, Pending::None), {{0, 5, 0.01}}},
        {"serial with a space and a slash", {}, {{false, {{0, 5, 0.01}}, ""}},
         R"({"formatVersion":1,"deviceSerial":"AB 12/x","offsets":[{"channelIndex":0,"configNumber":5,"offsetVolts":0.01}]})",
         State(Active::None, Pending::Updated), {}, "AB 12/x", 4, true, "AB_12_x.json"},
        {"no root", {},
         {{false, {{0, 5, 0.01}}, "MSO DC calibration offsets storage root is not configured"},
          {true, {}, "MSO DC calibration offsets storage root is not configured"}},
         std::nullopt, {}, {}, "F0007", 4, false},
    };

    // One capture serves all cases. Lines of different cases cannot be confused because the text
    // searched for contains the file path, and each case has its own root.
    Testing::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::TempDir root;
        const std::filesystem::path file = root.Path() / "mso-dc-offsets" / c.fileName;
        if (c.fileBefore) {
            WriteFile(file, *c.fileBefore);
        }

        auto store = MakeStore(c.root ? std::optional(root.Path()) : std::nullopt);
        MsoCalibrationProfile profile = GetReferenceCalibrationProfile();
        // Does not throw for a bad file: the failure shows in the state, and the profile must then
        // equal the untouched reference.
        store->LoadAndApplyMsoDcCalibrationOffsets(profile, c.serial, c.channels);
        MsoCalibrationProfile expectedProfile = GetReferenceCalibrationProfile();
        // The expected profile is made by applying the listed offsets directly, under format
        // version 1, so the comparison covers the whole profile and not just the channels named.
        ApplyMsoDcCalibrationOffsets(expectedProfile, {1, c.serial, c.applied});
        EXPECT_EQ(profile, expectedProfile);

        for (const Step& step : c.steps) {
            const std::string error = ErrorOf([&] {
                if (step.clear) {
                    store->ClearMsoDcCalibrationOffsets(c.serial);
                } else {
                    store->StoreMsoDcCalibrationOffsets(step.offsets, c.serial, c.channels);
                }
            });
            EXPECT_EQ(error, step.error);
        }

        if (c.fileAfter) {
            EXPECT_EQ(ReadFile(file), *c.fileAfter);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        // The new text goes to this neighbouring file first; it must be gone after a success as
        // well as after a refused store.
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
        EXPECT_EQ(StateText(store->GetDcCalibrationState()), StateText(c.state));
        if (c.log != nullptr || c.absentLog != nullptr) {
            // Read after the steps, so it holds the lines of the load and of every store and clear
            // so far.
            const std::string text = log.Text();
            if (c.log != nullptr) {
                EXPECT_NE(text.find(fmt::format(fmt::runtime(c.log), file.string())), std::string::npos) << text;
            }
            // For the case whose offsets cancel out: its text is the tail of the "Stored ..."
            // line, so finding it would mean that an empty record had been reported as stored.
            if (c.absentLog != nullptr) {
                EXPECT_EQ(text.find(fmt::format(fmt::runtime(c.absentLog), file.string())), std::string::npos)
                    << text;
            }
        }
    }
}

TEST_F(MsoDcCalibrationStoreTest, RootComesFromTheConfigurationAtUseThenTheEnvironment)
{
    Testing::TempDir other;
    // Present but without a root, which must not hide the environment's root.
    auto config = std::make_shared<MsoDcCalibrationStorageConfig>(std::nullopt);
    DependencyInjector injector;
    injector.Add(config);
    {
        // Ends with the inner block, so the first store is the only one built under this setting.
        Testing::ScopedEnv environment("VARNEL_MSO_DC_OFFSET_PATH", other.Path().string());
        const MsoDcCalibrationStore store(injector);
        // No root in the configuration: the environment's, taken at construction.
        EXPECT_EQ(store.GetMsoDcCalibrationOffsetsFilePath("F0007"), other.Path() / "mso-dc-offsets" / "F0007.json");
        // A root set later wins from then on.
        config->SetRoot(mRoot.Path());
        EXPECT_EQ(store.GetMsoDcCalibrationOffsetsFilePath("F0007"), Folder() / "F0007.json");
    }
    // A configuration with a root at construction is preferred to the
    // environment.
    Testing::ScopedEnv environment("VARNEL_MSO_DC_OFFSET_PATH", other.Path().string());
    // The configuration still has the root set above, and the environment names a different one,
    // so the result shows which of the two wins.
    const MsoDcCalibrationStore configured(injector);
    EXPECT_EQ(configured.GetMsoDcCalibrationOffsetsFilePath("F0007"), Folder() / "F0007.json");

    // Without a configuration, the environment; an empty variable is no root.
    const MsoDcCalibrationStore fromEnvironment{DependencyInjector{}};
    EXPECT_EQ(fromEnvironment.GetMsoDcCalibrationOffsetsFilePath("F0007"), other.Path() / "mso-dc-offsets" / "F0007.json");
    Testing::ScopedEnv empty("VARNEL_MSO_DC_OFFSET_PATH", "");
    const MsoDcCalibrationStore unconfigured{DependencyInjector{}};
    // Building a store without a root is allowed; the error comes only when a path is needed.
    EXPECT_EQ(ErrorOf([&] { (void)unconfigured.GetMsoDcCalibrationOffsetsFilePath("F0007"); }),
              "MSO DC calibration offsets storage root is not configured");
    // This store does have a root, so the empty serial alone is refused: it would leave no file
    // name.
    EXPECT_EQ(ErrorOf([&] { (void)configured.GetMsoDcCalibrationOffsetsFilePath(""); }), "MSO device serial is empty");
}

// A load that cannot even form the path reports it through the state.
TEST_F(MsoDcCalibrationStoreTest, LoadReportsOnlyTheFirstLineOfAnError)
{
    auto store = MakeStore(mRoot.Path());
    MsoCalibrationProfile profile = GetReferenceCalibrationProfile();
    // An empty serial gives no file name. The load must record that and return, since an exception
    // here would fail the test.
    store->LoadAndApplyMsoDcCalibrationOffsets(profile, "", 4);
    EXPECT_EQ(store->GetDcCalibrationState(),
              State(Active::LoadError, Pending::None, "MSO device serial is empty"));

    // The file is a folder: reading fails with the stream's error, cut at its
    // first line break.
    std::filesystem::create_directories(Folder() / "F0007.json" / "inside");
    // The same store loads again, and the new outcome replaces the error recorded for the empty
    // serial.
    store->LoadAndApplyMsoDcCalibrationOffsets(profile, "F0007", 4);
    const MsoDcCalibrationState state = store->GetDcCalibrationState();
    EXPECT_EQ(state.mActiveStatus, Active::LoadError);
    ASSERT_TRUE(state.mLoadError.has_value());
    // The exact message depends on the standard library, so the test only asks for some text
    // without a line break.
    EXPECT_FALSE(state.mLoadError->empty());
    EXPECT_EQ(state.mLoadError->find('\n'), std::string::npos);
    // Covers both loads, since the same profile went through them: neither failure may leave it
    // partly changed.
    EXPECT_EQ(profile, GetReferenceCalibrationProfile());
}

// A write that fails leaves the old file and the state as they were.
TEST_F(MsoDcCalibrationStoreTest, FailedWriteKeepsTheOldFile)
{
    const std::filesystem::path file = Folder() / "F0007.json";
    WriteFile(file, kF0007);
    auto store = MakeStore(mRoot.Path());
    MsoCalibrationProfile profile = GetReferenceCalibrationProfile();
    store->LoadAndApplyMsoDcCalibrationOffsets(profile, "F0007", 4);

    // A folder with something in it stands where the temporary file should go, so the store can
    // neither open that path as a file nor remove it by a simple delete.
    std::filesystem::create_directories(Folder() / "F0007.json.tmp" / "blocking");
    EXPECT_THROW(store->StoreMsoDcCalibrationOffsets({{1, 1, 0.5}}, "F0007", 4), std::filesystem::filesystem_error);
    // The old text survives because the failure comes before the temporary file would take its
    // place.
    EXPECT_EQ(ReadFile(file), kF0007);
    // The pending change may be recorded only after the write has succeeded; otherwise the state
    // would announce an update that is not on disk.
    EXPECT_EQ(store->GetDcCalibrationState(), State(Active::Loaded, Pending::None));

    // Removing a file that cannot be removed fails the clear the same way.
    std::filesystem::remove(file);
    // A folder that is not empty takes the file's place, and std::filesystem::remove refuses such
    // a folder with an error.
    std::filesystem::create_directories(file / "blocking");
    EXPECT_THROW(store->ClearMsoDcCalibrationOffsets("F0007"), std::filesystem::filesystem_error);
    // Still Loaded, although the file is gone from the disk: the active side describes the last
    // load, and a failed clear does not touch the pending side.
    EXPECT_EQ(store->GetDcCalibrationState(), State(Active::Loaded, Pending::None));
}

} // namespace
} // namespace Varnel
