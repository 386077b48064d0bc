/*
 * Builds, reads and edits zip archives for tests. WriteRawZip and ReadRawZip go through libzip,
 * which takes entry names as given and hands back data and compression methods. EntryHeaderField
 * and PatchEntryHeaders work on the archive's bytes instead: FindHeaders locates an entry's
 * headers by signature and name, and a HeaderLayout tells where the field stands. To patch an
 * archive on disk, load its bytes with ReadFileText, patch them, and store them with
 * WriteFileText.
 */
#include "raw_zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <array>
#include <fstream>
#include <iterator>

namespace Varnel::Automation::Testing {

namespace {

// One kind of header: its signature, where its name length and name stand,
// and where each ZipHeaderField stands (all little-endian).
struct HeaderLayout {
    std::string_view mSignature;
    size_t mNameLengthOffset;
    size_t mNameOffset;
    std::array<size_t, 2> mFieldOffsets;  // by ZipHeaderField
};

// Offsets count from the signature's first byte. With a local header at byte 100, its CRC fills
// bytes 114 to 117 and its name starts at 130.
constexpr HeaderLayout kLocalHeader{{"PK\x03\x04", 4}, 26, 30, {14, 22}};
constexpr HeaderLayout kCentralHeader{{"PK\x01\x02", 4}, 28, 46, {16, 24}};

uint32_t ReadLittleEndian(const std::string& bytes, size_t at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up from turning negative. Bytes 2C 01
        // with width 2 give 0x2C + 0x100 = 300.
        value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

// Offsets of the headers of this layout that belong to entry `name`.
std::vector<size_t> FindHeaders(const std::string& archive, const HeaderLayout& layout, std::string_view name)
{
    std::vector<size_t> found;
    for (size_t at = archive.find(layout.mSignature); at != std::string::npos;
         at = archive.find(layout.mSignature, at + 1)) {
        // Keeps the length read and the compare start inside the archive. Later matches lie even
        // nearer the end, so the search can stop.
        if (at + layout.mNameOffset > archive.size()) {
            break;
        }
        const size_t length = ReadLittleEndian(archive, at + layout.mNameLengthOffset, 2);
        // compare clips the stored name at the archive's end, so the length test rejects a header
        // whose declared name runs past it.
        if (archive.compare(at + layout.mNameOffset, length, name) == 0 && length == name.size()) {
            found.push_back(at);
        }
    }
    return found;
}

} // namespace

uint32_t EntryHeaderField(const std::string& archive, std::string_view name, ZipHeaderField field)
{
    const std::vector<size_t> central = FindHeaders(archive, kCentralHeader, name);
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function.
    EXPECT_EQ(central.size(), 1U) << name;
    if (central.empty()) {
        return 0;
    }
    return ReadLittleEndian(archive, central.front() + kCentralHeader.mFieldOffsets[static_cast<size_t>(field)], 4);
}

void PatchEntryHeaders(std::string& archive, std::string_view name, ZipHeaderField field, uint32_t value)
{
    for (const HeaderLayout* layout : {&kLocalHeader, &kCentralHeader}) {
        const std::vector<size_t> headers = FindHeaders(archive, *layout, name);
        ASSERT_EQ(headers.size(), 1U) << name;
        const size_t at = headers.front() + layout->mFieldOffsets[static_cast<size_t>(field)];
        for (size_t i = 0; i < 4; ++i) {
            // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
            archive[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
        }
    }
}

void WriteRawZip(const std::filesystem::path& archive, const RawEntries& entries)
{
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] : entries) {
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
        // `entries` must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
        ASSERT_NE(source, nullptr);
        // Without ZIP_FL_OVERWRITE a repeated name is refused, so duplicates in `entries` fail the
        // test.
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
        // stat.name points into the open archive, so it has to be copied before zip_discard.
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
    // Writes text.size() bytes, so embedded zero bytes reach the file too.
    stream << text;
}

} // namespace Varnel::Automation::Testing
