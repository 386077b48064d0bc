/*
 * Tests how archive entry names resolve, how archives are created and how they are extracted. The
 * two name tables feed both the resolver test and the extraction test, so a name refused by
 * ResolveArchiveEntryPath must also be refused when it arrives inside an archive. Archives with
 * such names are built with WriteRawZip, and created archives are read back with ReadRawZip, so
 * neither check depends on the code under test for its other half. Files live under the fixture's
 * temporary directory.
 */
#include "capture_file/zip_archive.h"

#include "raw_zip.h"

#include "test_support/result_matchers.h"
#include "test_support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

namespace Varnel::Automation {
namespace {

using Testing::ReadFileText;
using Testing::ReadRawZip;
using Testing::WriteFileText;
using Testing::WriteRawZip;
using Varnel::Testing::HoldsError;
using Varnel::Testing::TempDir;

// Drive, share, device and rooted forms, with either slash. They are expected to be refused
// whatever the platform, even where a backslash or "C:" is legal in a file name.
const char* kAbsoluteNames[] = {"C:/x", "C:x", "c:\\x", "//host/share/x", "\\\\host\\share\\x", "//?/x", "//./x", "/x",
                                "\\x"};
// Any ".." component is refused, not just one that escapes: "a/../b" would end up at "b" inside
// the base.
const char* kOutsideNames[] = {"../x", "a/../../x", "a/../b", "..\\x", "a\\..", ".."};

class ZipArchiveTest : public ::testing::Test {
protected:
    // Writes an input file and returns its path for a ZipEntrySource. The file's name is
    // independent of the entry's name; using a name again overwrites the earlier file.
    std::filesystem::path Source(const std::string& name, const std::string& data)
    {
        const auto path = mDir.Path() / name;
        WriteFileText(path, data);
        return path;
    }

    TempDir mDir;
};

TEST_F(ZipArchiveTest, EntryNamesResolveInsideTheBaseOrAreRefused)
{
    for (const char* name : kAbsoluteNames) {
        SCOPED_TRACE(name);
        EXPECT_THAT(ResolveArchiveEntryPath("/base", name),
                    HoldsError(fmt::format("The archive contains an entry with an absolute path (\"{}\").", name)));
    }
    for (const char* name : kOutsideNames) {
        SCOPED_TRACE(name);
        EXPECT_THAT(ResolveArchiveEntryPath("/base", name),
                    HoldsError(fmt::format("The archive contains an entry that points outside it (\"{}\").", name)));
    }
    // Backslashes count as separators and "." components vanish, while names that merely begin
    // with dots, such as "..x", are ordinary files.
    const struct {
        const char* mName;
        const char* mResolved;
    } accepted[] = {
        {"x.bin", "/base/x.bin"}, {"./x.bin", "/base/x.bin"},     {"a\\b.bin", "/base/a/b.bin"},
        {"..x", "/base/..x"},     {"a/.hidden", "/base/a/.hidden"}, {"sub/", "/base/sub"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.mName);
        auto resolved = ResolveArchiveEntryPath("/base", c.mName);
        ASSERT_OK(resolved);
        // Paths compare component by component, so a leftover "." or the trailing slash of "sub/"
        // would make this fail.
        EXPECT_EQ(resolved.Value(), std::filesystem::path(c.mResolved));
    }
}

TEST_F(ZipArchiveTest, CreatedArchiveHoldsEntriesInOrderDeflatedAndLaterNamesWin)
{
    const ZipEntrySource entries[] = {
        {"meta.json", Source("m", "{}")},
        {"digital-0.bin", Source("a", std::string(5000, 'a'))},
        {"digital-0.bin", Source("b", "later")},
        {"trigger-store.bin", Source("t", "trig")},
    };
    const auto archive = mDir.Path() / "out.zip";
    ASSERT_OK(CreateZipArchive(archive, entries));
    std::vector<int> methods;
    const Testing::RawEntries read = ReadRawZip(archive, &methods);
    // The repeated name yields one entry: it keeps the first one's position, second of three, but
    // holds the later data.
    EXPECT_EQ(read, (Testing::RawEntries{{"meta.json", "{}"}, {"digital-0.bin", "later"}, {"trigger-store.bin", "trig"}}));
    // Holds even for the two bytes of "{}", which deflating cannot shrink.
    EXPECT_THAT(methods, ::testing::Each(ZIP_CM_DEFLATE));

    const auto destination = mDir.Path() / "extracted";
    // The destination does not exist yet, so extraction has to create it.
    ASSERT_OK(ExtractZipArchive(archive, destination));
    EXPECT_EQ(ReadFileText(destination / "digital-0.bin"), "later");
    EXPECT_EQ(ReadFileText(destination / "trigger-store.bin"), "trig");
}

TEST_F(ZipArchiveTest, FailedCreationLeavesNoArchiveAndKeepsAnOldOne)
{
    const auto archive = mDir.Path() / "out.zip";
    EXPECT_THAT(CreateZipArchive(archive, {}), HoldsError(std::string("An archive must contain at least one file.")));
    EXPECT_FALSE(std::filesystem::exists(archive));

    const ZipEntrySource missing[] = {{"a.bin", mDir.Path() / "does-not-exist"}};
    EXPECT_FALSE(CreateZipArchive(archive, missing).HasValue());
    EXPECT_FALSE(std::filesystem::exists(archive));

    // From here on a file already stands at the target path. Its content is checked once, after
    // five failed creations: one missing source and four bad names.
    WriteFileText(archive, "old");
    EXPECT_FALSE(CreateZipArchive(archive, missing).HasValue());
    for (const char* name : {"../x", "C:/x", "\\x", "//host/share/x"}) {
        SCOPED_TRACE(name);
        // A valid entry comes first, so the refusal must also hold when part of the list is
        // acceptable.
        const ZipEntrySource bad[] = {{"ok.bin", Source("ok", "1")}, {name, Source("bad", "2")}};
        EXPECT_THAT(CreateZipArchive(archive, bad), HoldsError(::testing::HasSubstr(name)));
    }
    EXPECT_EQ(ReadFileText(archive), "old");
}

TEST_F(ZipArchiveTest, ExtractionRefusesEntriesOutsideTheDestination)
{
    std::vector<const char*> names(std::begin(kAbsoluteNames), std::end(kAbsoluteNames));
    names.insert(names.end(), std::begin(kOutsideNames), std::end(kOutsideNames));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto archive = mDir.Path() / "bad.zip";
        WriteRawZip(archive, {{"meta.json", "{}"}, {name, "x"}});
        const auto destination = mDir.Path() / "dest";
        auto result = ExtractZipArchive(archive, destination);
        ASSERT_FALSE(result.HasValue());
        // This ending is common to the absolute-path and the outside-path messages, so one check
        // serves both tables.
        EXPECT_THAT(result.Error(), ::testing::HasSubstr(fmt::format("(\"{}\").", name)));
        // From "dest", the names "../x" and "a/../../x" would both land here.
        EXPECT_FALSE(std::filesystem::exists(mDir.Path() / "x"));
        // Each name starts without a destination, so nothing from an earlier round can affect the
        // next.
        std::filesystem::remove_all(destination);
    }
}

TEST_F(ZipArchiveTest, ExtractionMakesDirectoriesReplacesFilesAndDoesNotFollowLinks)
{
    const auto archive = mDir.Path() / "a.zip";
    WriteRawZip(archive, {{"sub/", ""}, {"sub/file.bin", "inner"}, {"top.bin", "new"}, {"link.bin", "data"}});
    const auto destination = mDir.Path() / "dest";
    std::filesystem::create_directories(destination);
    // The old content is longer than the new "new", so a file overwritten without being truncated
    // would show a leftover tail.
    WriteFileText(destination / "top.bin", "old old old");
    ASSERT_OK(ExtractZipArchive(archive, destination));
    EXPECT_EQ(ReadFileText(destination / "sub" / "file.bin"), "inner");
    EXPECT_EQ(ReadFileText(destination / "top.bin"), "new");

    // A link in the destination is never written through.
    const auto victim = mDir.Path() / "victim";
    WriteFileText(victim, "keep");
    // The first extraction left a regular file here, and create_symlink fails when the path is
    // taken.
    std::filesystem::remove(destination / "link.bin");
    std::filesystem::create_symlink(victim, destination / "link.bin");
    EXPECT_THAT(ExtractZipArchive(archive, destination),
                HoldsError(fmt::format("Could not write \"{}\".", (destination / "link.bin").string())));
    EXPECT_EQ(ReadFileText(victim), "keep");
}

TEST_F(ZipArchiveTest, ExtractionChecksItsBoundsAndTheArchive)
{
    const auto empty = mDir.Path() / "empty.zip";
    {
        // libzip writes no file for an archive without entries; this is the
        // end-of-central-directory record alone.
        WriteFileText(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    }
    const auto destination = mDir.Path() / "dest";
    ASSERT_OK(ExtractZipArchive(empty, destination));
    // is_empty throws for a missing path, so this also shows that the directory was made.
    EXPECT_TRUE(std::filesystem::is_empty(destination));

    const auto archive = mDir.Path() / "a.zip";
    WriteRawZip(archive, {{"a", std::string(100, 'a')}, {"b", std::string(100, 'b')}, {"c", "c"}});
    // The byte limit is at its maximum, leaving the entry count, 3 against 2, as the sole reason
    // to refuse.
    EXPECT_THAT(ExtractZipArchive(archive, destination, ZipExtractionLimits{2, UINT64_MAX}),
                HoldsError(std::string("The archive holds 3 entries, more than the 2 allowed.")));
    // Now the count fits and the size does not: 100 + 100 + 1 = 201 bytes, one over the limit.
    EXPECT_THAT(ExtractZipArchive(archive, destination, ZipExtractionLimits{10, 200}),
                HoldsError(::testing::HasSubstr("(201 bytes) do not fit")));
    // "a" alone would fit in 200 bytes, so its absence shows that the total is checked before
    // anything is written.
    EXPECT_FALSE(std::filesystem::exists(destination / "a"));

    const auto notZip = mDir.Path() / "not.zip";
    WriteFileText(notZip, "this is not an archive");
    // Only the start is compared, leaving the reason after the colon open.
    EXPECT_THAT(ExtractZipArchive(notZip, destination),
                HoldsError(::testing::StartsWith("The archive could not be opened: ")));
}

} // namespace
} // namespace Varnel::Automation
