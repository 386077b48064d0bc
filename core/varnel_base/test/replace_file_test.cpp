/*
 * Exercises the replacement of a file as one step, in a real folder on disk: new content goes to a
 * temporary file beside the target, which is then renamed over it. A test hands over either the
 * bytes or a writer callback, and afterwards compares the target's content, the listing of the
 * folder and the step named in the error. gtest builds a new fixture, and with it a new mDir, for
 * each test, so an exact listing also shows whether a temporary file was left behind.
 */
#include "varnel_base/replace_file.h"

#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string, just like an empty file, so a comparison
// with "" does not prove that the file exists.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const fs::path& path, const std::string& text)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on. Content already there is truncated.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields entries in no specified order; sorted names can be compared by
    // position with ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
}

ReplaceFileOptions Suffix(std::string suffix)
{
    ReplaceFileOptions options;
    options.mTemporarySuffix = std::move(suffix);
    return options;
}

class ReplaceFileTest : public ::testing::Test {
protected:
    // Only builds the path. A test that needs an old target must write it first.
    [[nodiscard]] fs::path Target() const { return mDir.Path() / "data.bin"; }

    Testing::TempDir mDir;
};

TEST_F(ReplaceFileTest, TheTargetIsReplacedWholeAndNothingElseStays)
{
    // The first content is longer than the second, so a target overwritten in place without
    // truncation would show the tail of the old text in the next check.
    ASSERT_TRUE(ReplaceFileAtomically(Target(), "first, longer content").HasValue());
    EXPECT_EQ(ReadFile(Target()), "first, longer content");
    ASSERT_TRUE(ReplaceFileAtomically(Target(), "second").HasValue());
    EXPECT_EQ(ReadFile(Target()), "second");
    EXPECT_THAT(Names(mDir.Path()), ElementsAre("data.bin"));
    // A unique temporary file is owner-only, and so is the file it becomes.
    EXPECT_EQ(fs::status(Target()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A fixed name left from an earlier run is emptied and used.
    WriteFile(mDir.Path() / "data.bin.tmp", "left from an earlier run, longer than the new content");
    // ".tmp" contains no "XXXXXX", so the temporary name is exactly data.bin.tmp, the file written
    // just above. Its text is longer than "third", so a missing truncation would show.
    ASSERT_TRUE(ReplaceFileAtomically(Target(), "third", Suffix(".tmp")).HasValue());
    EXPECT_EQ(ReadFile(Target()), "third");
    EXPECT_THAT(Names(mDir.Path()), ElementsAre("data.bin"));
}

TEST_F(ReplaceFileTest, TheWriterGetsANewUniqueFileBesideTheTarget)
{
    // This file bears the suffix pattern literally. It must survive, which shows that the pattern
    // is filled in and not opened as a name.
    WriteFile(mDir.Path() / "data.bin.partial-XXXXXX", "not ours");
    fs::path seen;
    auto replaced = ReplaceFileAtomically(
        Target(),
        [&](const fs::path& path, FileDescriptor& file) -> Result<void, std::string> {
            seen = path;
            EXPECT_TRUE(file.IsOpen());
            EXPECT_EQ(ReadFile(path), "");
            // As a library that writes by path does: a file of its own renamed
            // over the temporary one.
            WriteFile(path.string() + ".own", "written by path");
            // After this rename the open descriptor still refers to the first temporary file,
            // which has lost its name, while the path leads to the new one. The target must
            // receive what the path leads to.
            fs::rename(path.string() + ".own", path);
            return {};
        },
        Suffix(".partial-XXXXXX"));
    ASSERT_TRUE(replaced.HasValue());
    EXPECT_EQ(seen.parent_path(), mDir.Path());
    EXPECT_THAT(seen.filename().string(), MatchesRegex("data\\.bin\\.partial-[A-Za-z0-9]{6}"));
    // The class [A-Za-z0-9] also accepts "XXXXXX", so the regular expression alone would pass for
    // an unfilled pattern.
    EXPECT_NE(seen.filename(), "data.bin.partial-XXXXXX");
    EXPECT_EQ(ReadFile(Target()), "written by path");
    EXPECT_EQ(ReadFile(mDir.Path() / "data.bin.partial-XXXXXX"), "not ours");
    EXPECT_THAT(Names(mDir.Path()), ElementsAre("data.bin", "data.bin.partial-XXXXXX"));

    // Characters after "XXXXXX" stay at the end of the name.
    auto ended = ReplaceFileAtomically(
        Target(),
        [&](const fs::path& path, FileDescriptor&) -> Result<void, std::string> {
            seen = path;
            return {};
        },
        Suffix(".XXXXXX.tmp"));
    ASSERT_TRUE(ended.HasValue());
    EXPECT_THAT(seen.filename().string(), MatchesRegex("data\\.bin\\.[A-Za-z0-9]{6}\\.tmp"));
    // The writer reported success without writing, so the target is still replaced: "written by
    // path" gives way to an empty file.
    EXPECT_EQ(ReadFile(Target()), "");
}

TEST_F(ReplaceFileTest, AFailedWriteLeavesTheOldTargetAndNoTemporaryFile)
{
    WriteFile(Target(), "old");
    auto refused = ReplaceFileAtomically(Target(), [](const fs::path&, FileDescriptor& file) -> Result<void, std::string> {
        // Seven bytes are really in the temporary file before the writer refuses, so the cleanup
        // has to remove a file with content.
        EXPECT_TRUE(WriteAll(file.Get(), "partial", 7));
        return std::string("the writer gave up");
    });
    ASSERT_FALSE(refused.HasValue());
    EXPECT_EQ(refused.Error().mStep, ReplaceFileStep::Write);
    EXPECT_EQ(refused.Error().mWriterMessage, "the writer gave up");
    // A refusal by the writer is no system error: mError stays unset and the reason travels in
    // mWriterMessage.
    EXPECT_FALSE(refused.Error().mError);
    EXPECT_EQ(ReadFile(Target()), "old");
    EXPECT_THAT(Names(mDir.Path()), ElementsAre("data.bin"));

    // An exception from the writer reaches the caller unchanged instead of becoming an error
    // Result, but the temporary file must be removed on that way out too.
    EXPECT_THROW((void)ReplaceFileAtomically(Target(),
                                             [](const fs::path&, FileDescriptor&) -> Result<void, std::string> {
                                                 throw std::runtime_error("the writer failed");
                                             }),
                 std::runtime_error);
    EXPECT_EQ(ReadFile(Target()), "old");
    EXPECT_THAT(Names(mDir.Path()), ElementsAre("data.bin"));

    // The writer took the file away: it cannot be flushed.
    auto removed = ReplaceFileAtomically(Target(), [](const fs::path& path, FileDescriptor&) -> Result<void, std::string> {
        fs::remove(path);
        return {};
    });
    ASSERT_FALSE(removed.HasValue());
    // The writer returned success, so the failure belongs to the later step that opens the file
    // again by its path. The descriptor passed to the writer does not help, because the name is
    // gone.
    EXPECT_EQ(removed.Error().mStep, ReplaceFileStep::OpenForSync);
    EXPECT_EQ(removed.Error().mError, std::errc::no_such_file_or_directory);
    EXPECT_EQ(ReadFile(Target()), "old");
}

// Creating the temporary file and replacing the target fail as different
// steps, and neither leaves anything behind or touches what was there.
TEST_F(ReplaceFileTest, EachFailingStepIsNamed)
{
    fs::create_directory(mDir.Path() / "folder.bin");
    fs::create_directory(mDir.Path() / "taken.bin.tmp");
    WriteFile(mDir.Path() / "taken.bin.tmp" / "keep", "x");
    struct Case {
        const char* name;
        fs::path target;
        std::string suffix;
        ReplaceFileStep step;
        std::errc error;
    };
    // Appending "" to folder.bin gives a path that ends in a separator and has an empty file name.
    // The last case gets furthest: the temporary file is created, and only the rename fails, since
    // a regular file cannot replace a folder. It therefore also checks the cleanup after a failed
    // rename.
    const Case cases[] = {
        {"folder missing", mDir.Path() / "missing" / "data.bin", ".tmp-XXXXXX", ReplaceFileStep::CreateTemporary,
         std::errc::no_such_file_or_directory},
        {"fixed temporary name taken by a folder", mDir.Path() / "taken.bin", ".tmp",
         ReplaceFileStep::CreateTemporary, std::errc::is_a_directory},
        {"target without a file name", mDir.Path() / "folder.bin" / "", ".tmp-XXXXXX",
         ReplaceFileStep::CreateTemporary, std::errc::invalid_argument},
        {"target is a folder", mDir.Path() / "folder.bin", ".tmp-XXXXXX", ReplaceFileStep::Replace,
         std::errc::is_a_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto replaced = ReplaceFileAtomically(c.target, "new", Suffix(c.suffix));
        ASSERT_FALSE(replaced.HasValue());
        EXPECT_EQ(replaced.Error().mStep, c.step);
        EXPECT_EQ(replaced.Error().mError, c.error) << replaced.Error().mError.message();
        // The temporary path is the target's path with the filled-in suffix appended, so the
        // target is its prefix even when nothing could be created.
        EXPECT_THAT(replaced.Error().mTemporary.string(), StartsWith(c.target.string()));
        EXPECT_THAT(Names(mDir.Path()), ElementsAre("folder.bin", "taken.bin.tmp"));
        // The listing above does not look into subfolders; this check catches a temporary file
        // made inside folder.bin by the target with the trailing separator.
        EXPECT_TRUE(fs::is_empty(mDir.Path() / "folder.bin"));
        EXPECT_EQ(ReadFile(mDir.Path() / "taken.bin.tmp" / "keep"), "x");
    }
}

TEST_F(ReplaceFileTest, MoveFileOntoReplacesTheTargetOrLeavesIt)
{
    WriteFile(Target(), "old");
    WriteFile(mDir.Path() / "new.bin", "new");
    // The source is renamed and not copied, so new.bin must be gone from the listing afterwards.
    ASSERT_TRUE(MoveFileOnto(mDir.Path() / "new.bin", Target()).HasValue());
    EXPECT_EQ(ReadFile(Target()), "new");
    EXPECT_THAT(Names(mDir.Path()), ElementsAre("data.bin"));

    // With no source the rename fails before it touches the target, which keeps "new" from the
    // move above.
    auto missing = MoveFileOnto(mDir.Path() / "missing.bin", Target());
    ASSERT_FALSE(missing.HasValue());
    EXPECT_EQ(missing.Error().mStep, ReplaceFileStep::Replace);
    EXPECT_EQ(missing.Error().mError, std::errc::no_such_file_or_directory);
    EXPECT_EQ(ReadFile(Target()), "new");
}

} // namespace
} // namespace Varnel
