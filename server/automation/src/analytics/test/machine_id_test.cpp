#include "analytics/machine_id.h"

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace Varnel::Automation {
namespace {

const std::regex kIdPattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The per-user folder is a fresh temporary folder.
class MachineIdTest : public ::testing::Test {
protected:
    Varnel::Testing::TempDir mAppData;
    Varnel::Testing::ScopedEnv mAppDataEnv{"APPDATA", mAppData.Path().string()};
    std::filesystem::path mFile = mAppData.Path() / "KavroAutomation" / "machine-id";
};

TEST_F(MachineIdTest, GeneratedIdsAreRandomVersion4Uuids)
{
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::string id = GenerateMachineId();
        EXPECT_TRUE(std::regex_match(id, kIdPattern)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST_F(MachineIdTest, StoredFirstLineIsUsedOrANewIdIsStored)
{
    struct Case {
        const char* name;
        std::optional<std::string> content;  // empty: no file
        std::optional<std::string> id;       // empty: a new id, then stored
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"no line end", "abc", "abc"},
        {"valid id", "0f0e0d0c-0b0a-4908-8706-050403020100\n", "0f0e0d0c-0b0a-4908-8706-050403020100"},
        {"windows line end", "abc\r\nrest\n", "abc"},
        {"blanks kept", " abc \n", " abc "},
        {"empty first line", "\nsecond-line-id\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(mAppData.Path() / "KavroAutomation");
        if (c.content) {
            std::filesystem::create_directories(mFile.parent_path());
            std::ofstream(mFile, std::ios::binary) << *c.content;
        }
        std::string id = ReadOrCreateMachineId();
        if (c.id) {
            EXPECT_EQ(id, *c.id);
            EXPECT_EQ(ReadFile(mFile), *c.content);  // not rewritten
        } else {
            EXPECT_TRUE(std::regex_match(id, kIdPattern)) << id;
            EXPECT_EQ(ReadFile(mFile), id + "\n");
            EXPECT_EQ(ReadOrCreateMachineId(), id);
        }
    }
}

TEST_F(MachineIdTest, UnwritableLocationsGiveTheFallbackId)
{
    // The folder cannot be made below a regular file.
    Varnel::Testing::TempDir other;
    std::ofstream(other.Path() / "file") << "x";
    {
        Varnel::Testing::ScopedEnv appData("APPDATA", (other.Path() / "file").string());
        EXPECT_EQ(ReadOrCreateMachineId(), "unknown-machine");
    }
    // The file's place is taken by a folder: it can be neither read nor written.
    std::filesystem::create_directories(mFile);
    EXPECT_EQ(ReadOrCreateMachineId(), "unknown-machine");
    EXPECT_TRUE(std::filesystem::is_directory(mFile));
}

TEST_F(MachineIdTest, ProcessKeepsOneId)
{
    const std::string first = GetMachineId();
    std::filesystem::remove_all(mAppData.Path() / "KavroAutomation");
    EXPECT_EQ(GetMachineId(), first);
    EXPECT_FALSE(first.empty());
}

} // namespace
} // namespace Varnel::Automation
