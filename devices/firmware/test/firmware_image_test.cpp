#include "firmware/firmware_image.h"

#include "base_device/device_error.h"
#include "firmware_test_images.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel {
namespace {

using Testing::Fx3Image;
using Testing::IHexLine;

std::string ParseFailure(const std::function<void()>& parse)
{
    try {
        parse();
    } catch (const DeviceError& error) {
        return error.message();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(FirmwareImageTest, Fx3SectionsPointIntoTheImage)
{
    const auto bytes = Fx3Image({{0x40000000, 3}, {0x10000, 1}}, 0x40001234, 0xCAFEF00D);
    const auto image = ParseFirmwareImage(bytes);
    ASSERT_EQ(image.sections.size(), 2U);
    EXPECT_EQ(image.sections[0].address, 0x40000000U);
    EXPECT_EQ(image.sections[0].data.size(), 12U);
    EXPECT_EQ(image.sections[0].data.data(), bytes.data() + 12);
    EXPECT_EQ(image.sections[1].address, 0x10000U);
    EXPECT_EQ(image.sections[1].data.data(), bytes.data() + 12 + 12 + 8);
    EXPECT_EQ(image.sections[1].data[0], 1);
    EXPECT_EQ(image.entryAddress, 0x40001234U);
    EXPECT_EQ(image.checksum, 0xCAFEF00DU);

    const auto empty = ParseFirmwareImage(Fx3Image({}, 0x100, 7));
    EXPECT_TRUE(empty.sections.empty());
    EXPECT_EQ(empty.entryAddress, 0x100U);
    EXPECT_EQ(empty.checksum, 7U);
}

TEST(FirmwareImageTest, MalformedFx3ImagesAreRefused)
{
    auto badSignature = Fx3Image({}, 0, 0, 0xB1);
    badSignature[1] = 'X';
    auto cutInSection = Fx3Image({{0, 4}}, 0, 0);
    cutInSection.resize(4 + 8 + 10);
    auto noChecksum = Fx3Image({{0, 1}}, 0, 0);
    noChecksum.resize(noChecksum.size() - 2);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"image type 0xB1", Fx3Image({}, 0, 0, 0xB1), "Unsupported firmware image type"},
        {"signature checked first", badSignature, "Bad firmware signature, must be \"CY\""},
        {"cut inside a section", cutInSection, "Cannot read past end of data"},
        {"no checksum", noChecksum, "Cannot read past end of data"},
        {"empty", {}, "Cannot read past end of data"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(ParseFailure([&] { (void)ParseFirmwareImage(testCase.bytes); }), testCase.error);
    }
}

TEST(FirmwareImageTest, IntelHexRecordsInTextOrder)
{
    const std::string text = IHexLine(0x0000, 0, {0x02, 0x00, 0x06}) + "\n" +
                             IHexLine(0x1FF0, 0, std::vector<unsigned char>(32, 0xA5)) + "\n" + IHexLine(0, 1, {}) +
                             "\n" + IHexLine(0x0010, 0, {0x55});
    for (const auto& [name, variant] :
         {std::pair{"line feeds", text}, std::pair{"carriage returns", [&] {
              std::string crlf;
              for (const char c : text) {
                  crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
              }
              return crlf;
          }()}}) {
        SCOPED_TRACE(name);
        const auto image = ParseIHexFirmwareImage(variant);
        ASSERT_EQ(image.records.size(), 4U);
        EXPECT_EQ(image.records[0].byteCount, 3);
        EXPECT_EQ(image.records[0].data, (std::vector<unsigned char>{0x02, 0x00, 0x06}));
        EXPECT_EQ(image.records[1].address, 0x1FF0);
        EXPECT_EQ(image.records[1].data.size(), 32U);
        EXPECT_EQ(image.records[2].recordType, 1U);
        // Records after the end-of-file record are kept.
        EXPECT_EQ(image.records[3].address, 0x0010);
        EXPECT_EQ(image.records[3].checksum, 0x9A);
    }
    EXPECT_TRUE(ParseIHexFirmwareImage("no records here\n").records.empty());
}

TEST(FirmwareImageTest, MalformedIntelHexIsRefused)
{
    std::string badChecksum = IHexLine(0x0100, 0, {1, 2, 3});
    badChecksum.back() = badChecksum.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"empty line between records", IHexLine(0, 0, {1}) + "\n\n" + IHexLine(1, 0, {2}), "invalid FW image"},
        {"fewer data bytes than declared", ":0500000001FA", "invalid FW image"},
        {"wrong checksum in a later record", IHexLine(0, 0, {1}) + "\n" + badChecksum,
         "invalid FW image, invalid checksum"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(ParseFailure([&] { (void)ParseIHexFirmwareImage(testCase.text); }), testCase.error);
    }
}

} // namespace
} // namespace Varnel
