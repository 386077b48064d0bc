/*
 * Takes files through opening, writing, flushing and closing on a real temporary folder, then
 * checks which system error each failure reports. OpenFile returns either an owned descriptor or
 * an error. Flushing and closing return an error code that is false on success, which is why
 * success appears as EXPECT_FALSE.
 */
#include "varnel_base/file_descriptor.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace Varnel {
namespace {

namespace fs = std::filesystem;

// Reads through a standard stream, so the result does not depend on the descriptor code being
// tested. A file that cannot be opened gives empty text.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST(FileDescriptorTest, WritesAWholeFileThroughAnOwnedDescriptor)
{
    Testing::TempDir dir;
    const fs::path path = dir.Path() / "data.bin";
    std::ofstream(path) << std::string(5000, 'o');  // longer than the new content: emptied first
    std::string content;
    // Byte i is i * 7 modulo 256, so every byte value occurs, zero and line ends included. A write
    // that stopped at a zero or translated line ends would change the content.
    for (int i = 0; i < (1 << 20); ++i) {
        content.push_back(static_cast<char>(i * 7));
    }
    auto opened = OpenFile(path, FileOpenMode::WriteTruncate);
    ASSERT_TRUE(opened.HasValue()) << opened.Error().message();
    FileDescriptor file = std::move(opened).Value();
    ASSERT_TRUE(WriteAll(file.Get(), content.data(), content.size()));
    EXPECT_FALSE(SyncFile(file));

    FileDescriptor moved = std::move(file);
    EXPECT_FALSE(file.IsOpen());  // NOLINT(bugprone-use-after-move): a moved-from descriptor holds none
    // Closing a descriptor that holds nothing counts as success.
    EXPECT_FALSE(file.Close());
    ASSERT_TRUE(moved.IsOpen());
    EXPECT_FALSE(moved.Close());
    // Close also resets the number to -1, so the object no longer names a descriptor the system
    // may hand out again.
    EXPECT_EQ(moved.Get(), -1);
    EXPECT_EQ(ReadFile(path), content);

    // A descriptor open for reading takes no write.
    auto reading = OpenFile(path, FileOpenMode::Read);
    ASSERT_TRUE(reading.HasValue());
    EXPECT_FALSE(WriteAll(reading.Value().Get(), "x", 1));
    // WriteAll itself reports only failure; the cause is left in errno, which later calls may
    // overwrite.
    EXPECT_EQ(errno, EBADF);
    // A number that is no open descriptor reports the close.
    EXPECT_EQ(FileDescriptor(1 << 20).Close(), std::errc::bad_file_descriptor);
}

TEST(FileDescriptorTest, OpeningAndFolderFlushesReportTheSystemError)
{
    Testing::TempDir dir;
    const fs::path file = dir.Path() / "file";
    std::ofstream(file) << "kept";
    fs::create_symlink(file, dir.Path() / "link");
    // The link leads to an existing file, so its error shows that opening for writing does not
    // follow a link at the end of the path.
    const struct {
        const char* name;
        fs::path path;
        FileOpenMode mode;
        std::errc error;
    } cases[] = {
        {"missing file", dir.Path() / "missing", FileOpenMode::Read, std::errc::no_such_file_or_directory},
        {"folder of a file", file, FileOpenMode::ReadFolder, std::errc::not_a_directory},
        {"write through a link", dir.Path() / "link", FileOpenMode::WriteTruncate,
         std::errc::too_many_symbolic_link_levels},
        {"write in a missing folder", dir.Path() / "missing" / "file", FileOpenMode::WriteTruncate,
         std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = OpenFile(c.path, c.mode);
        ASSERT_FALSE(opened.HasValue());
        EXPECT_EQ(opened.Error(), c.error) << opened.Error().message();
    }
    // The refused write through the link must not have emptied its target.
    EXPECT_EQ(ReadFile(file), "kept");

    EXPECT_FALSE(SyncFolder(dir.Path()));
    EXPECT_EQ(SyncFolder(dir.Path() / "missing"), std::errc::no_such_file_or_directory);
    // An existing path is not enough: flushing a file as a folder is an error.
    EXPECT_EQ(SyncFolder(file), std::errc::not_a_directory);
}

} // namespace
} // namespace Varnel
