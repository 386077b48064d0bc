#include "raw_zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>

namespace Varnel::Automation::Testing {

void WriteRawZip(const std::filesystem::path& archive, const RawEntries& entries)
{
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] : entries) {
        zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
        ASSERT_NE(source, nullptr);
        ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

RawEntries ReadRawZip(const std::filesystem::path& archive, std::vector<int>* methods)
{
    RawEntries entries;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr);
    if (zip == nullptr) {
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        std::string data(stat.size, '\0');
        if (file != nullptr) {
            zip_fread(file, data.data(), data.size());
            zip_fclose(file);
        }
        if (methods != nullptr) {
            methods->push_back(stat.comp_method);
        }
        entries.emplace_back(stat.name, std::move(data));
    }
    zip_discard(zip);
    return entries;
}

std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void WriteFileText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

} // namespace Varnel::Automation::Testing
