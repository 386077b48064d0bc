#include "firmware/firmware_download.h"

#include "base_device/device_error.h"
#include "firmware_test_images.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "usb_device_testing/fake_usb_device.h"
#include "usb_device_testing/log_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace Varnel {
namespace {

using Testing::FakeUsbDevice;
using Testing::Fx3Image;
using Testing::IHexLine;
using Testing::UsbCall;
using Testing::UsbCallKind;
using Testing::UsbReply;

const std::vector<UsbEndpoint> kNoEndpoints;

void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    WriteFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// The (value, index, length) of each boot-loader request, checking the fixed parts.
struct Request {
    uint16_t value;
    uint16_t index;
    uint32_t length;
    friend bool operator==(const Request&, const Request&) = default;
};

std::ostream& operator<<(std::ostream& out, const Request& request)
{
    return out << "{" << std::hex << request.value << ", " << request.index << ", " << std::dec << request.length
               << "}";
}

std::vector<Request> Requests(const FakeUsbDevice& device)
{
    std::vector<Request> requests;
    for (const UsbCall& call : device.Calls()) {
        EXPECT_EQ(call.kind, UsbCallKind::Control);
        EXPECT_EQ(call.setup.RequestTypeByte(), 0x40);
        EXPECT_EQ(call.setup.request, 0xA0);
        EXPECT_EQ(call.timeoutMs, 200U);
        requests.push_back({call.setup.value, call.setup.index, call.length});
    }
    return requests;
}

TEST(FirmwareDownloadTest, OnlyDevicesWithEndpointsAreAskedIfTheyRun)
{
    int asked = 0;
    const auto responsive = [&](UsbDevice&) {
        ++asked;
        return true;
    };
    FakeUsbDevice bootLoader(DeviceType::Kavro8, kNoEndpoints);
    bootLoader.Init();
    EXPECT_FALSE(IsFirmwareDownloaded(bootLoader, responsive));
    EXPECT_EQ(asked, 0);

    FakeUsbDevice running(DeviceType::Kavro8, {{0x01, 512, 0}, {0x81, 512, 0}});
    running.Init();
    EXPECT_TRUE(IsFirmwareDownloaded(running, responsive));
    EXPECT_EQ(asked, 1);
}

TEST(FirmwareDownloadTest, Fx3SectionsGoOutInChunksThenTheProgramStarts)
{
    const auto bytes = Fx3Image({{0x40001000, 9088 / 4}, {0x40020000, 1}}, 0x40003458, 0);
    FakeUsbDevice device(DeviceType::KavroPro16, kNoEndpoints);
    Testing::LogLines log;
    DownloadFirmware(device, ParseFirmwareImage(bytes));
    const std::vector<Request> expected = {
        {0x1000, 0x4000, 4096}, {0x2000, 0x4000, 4096}, {0x3000, 0x4000, 896},
        {0x0000, 0x4002, 4},    {0x3458, 0x4000, 0},
    };
    EXPECT_EQ(Requests(device), expected);
    const auto calls = device.Calls();
    EXPECT_EQ(calls[1].data[0], static_cast<unsigned char>(4096 % 256));
    EXPECT_EQ(calls[2].data.back(), static_cast<unsigned char>(9087 % 256));
    EXPECT_TRUE(log.WaitFor("Firmware download took "));

    FakeUsbDevice bare(DeviceType::KavroPro8, kNoEndpoints);
    DownloadFirmware(bare, ParseFirmwareImage(Fx3Image({}, 0x10, 0)));
    EXPECT_EQ(Requests(bare), (std::vector<Request>{{0x10, 0, 0}}));
}

TEST(FirmwareDownloadTest, Fx2RecordsGoOutWithThe8051HeldInReset)
{
    const std::string text = IHexLine(0x0000, 0, {0x02, 0x00, 0x06}) + "\n" +
                             IHexLine(0x0100, 0, std::vector<unsigned char>(32, 0x11)) + "\n" +
                             IHexLine(0, 1, {}) + "\n" + IHexLine(0x0200, 0, {0x99}) + "\n";
    FakeUsbDevice device(DeviceType::Kavro8, kNoEndpoints);
    DownloadFirmware(device, ParseIHexFirmwareImage(text));
    const std::vector<Request> expected = {
        {0xE600, 0, 1}, {0x0000, 0, 3}, {0x0100, 0, 32}, {0xE680, 0, 1}, {0xE600, 0, 1},
    };
    EXPECT_EQ(Requests(device), expected);
    const auto calls = device.Calls();
    EXPECT_EQ(calls.front().data, std::vector<unsigned char>{0x01});
    EXPECT_EQ(calls[2].data, std::vector<unsigned char>(32, 0x11));
    EXPECT_EQ(calls[3].data, std::vector<unsigned char>{0x00});
    EXPECT_EQ(calls.back().data, std::vector<unsigned char>{0x00});
}

// A chunk the device takes only in part stops the download at once.
TEST(FirmwareDownloadTest, ShortChunkFailsTheDownload)
{
    FakeUsbDevice device(DeviceType::KavroPro8, kNoEndpoints);
    device.QueueReply(UsbCallKind::Control, UsbReply{});
    device.QueueReply(UsbCallKind::Control, UsbReply{{}, 1000, {}});
    Testing::LogLines log;
    try {
        DownloadFirmware(device, ParseFirmwareImage(Fx3Image({{0, 3000}}, 0, 0)));
        FAIL() << "no exception";
    } catch (const UsbTransferLengthError& error) {
        EXPECT_EQ(error.message(), "USB Transfer Error, expected transfer size=4096, actual transfer size=1000");
    }
    EXPECT_EQ(device.Calls().size(), 2U);
    log.Sync();
    EXPECT_FALSE(log.Contains("Firmware download took"));
}

TEST(FirmwareDownloadTest, TransferFailuresEndTheDownload)
{
    FakeUsbDevice device(DeviceType::Kavro4, kNoEndpoints);
    device.QueueReply(UsbCallKind::Control, UsbReply::Throw(UsbUnknownError("WinUsb_ControlTransfer failed; x")));
    EXPECT_THROW(DownloadFirmware(device, ParseIHexFirmwareImage(IHexLine(0, 0, {1}))), UsbUnknownError);
    EXPECT_EQ(device.Calls().size(), 1U);
}

class FirmwareSourceTest : public ::testing::Test {
protected:
    FirmwareSourceTest()
    {
        WriteFile(mFolder.Path() / "kavro8.hex", IHexLine(0x0040, 0, {0xAB}) + "\n" + IHexLine(0, 1, {}));
        WriteFile(mFolder.Path() / "kavro_pro8.img", Fx3Image({{0x100, 1}}, 0x100, 0));
        WriteFile(mFolder.Path() / "custom.img", Fx3Image({{0x200, 2}}, 0x200, 0));
    }

    DependencyInjector WithCustomPath(std::optional<std::string> path)
    {
        auto source = std::make_shared<CustomFirmwareSource>();
        source->customFx3FirmwarePath = std::move(path);
        DependencyInjector injector;
        injector.Add(source);
        return injector;
    }

    Testing::TempDir mFolder;
    Testing::ScopedEnv mFirmwarePath{"VARNEL_FIRMWARE_PATH", mFolder.Path().string()};
};

TEST_F(FirmwareSourceTest, CustomImageReplacesTheBuiltInOneOnProModelsOnly)
{
    struct Case {
        const char* name;
        DeviceType type;
        std::optional<std::string> customPath;
        uint16_t firstValue;
    };
    const std::string custom = (mFolder.Path() / "custom.img").string();
    const Case cases[] = {
        {"pro with custom path", DeviceType::KavroPro8, custom, 0x200},
        {"pro with path unset", DeviceType::KavroPro8, std::nullopt, 0x100},
        {"kavro 8 ignores the path", DeviceType::Kavro8, custom, 0xE600},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeUsbDevice device(testCase.type, kNoEndpoints);
        auto injector = WithCustomPath(testCase.customPath);
        DownloadFirmware(injector, device);
        const auto requests = Requests(device);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().value, testCase.firstValue);
    }
    FakeUsbDevice device(DeviceType::Kavro8, kNoEndpoints);
    DependencyInjector none;
    DownloadFirmware(none, device);
    EXPECT_EQ(Requests(device).at(1), (Request{0x0040, 0, 1}));
}

TEST_F(FirmwareSourceTest, UnreadableImagesAreErrors)
{
    FakeUsbDevice pro(DeviceType::KavroPro8, kNoEndpoints);
    const std::string missing = (mFolder.Path() / "missing.img").string();
    auto injector = WithCustomPath(missing);
    try {
        DownloadFirmware(injector, pro);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "custom firmware image path " + missing + " failed to load");
    }

    FakeUsbDevice kavro4(DeviceType::Kavro4, kNoEndpoints);
    DependencyInjector none;
    EXPECT_THROW(DownloadFirmware(none, kavro4), DeviceError);
    EXPECT_TRUE(pro.Calls().empty());
    EXPECT_TRUE(kavro4.Calls().empty());
}

TEST(FirmwareDownloadTest, MisuseIsFatal)
{
    Testing::UseThreadsafeDeathTests();
    FakeUsbDevice mso(DeviceType::Mso, kNoEndpoints);
    DependencyInjector none;
    EXPECT_DEATH((Testing::LogToStderr(), DownloadFirmware(none, mso)), "Cannot download MSO firmware");
    EXPECT_DEATH((Testing::LogToStderr(), (void)GetFirmwareForDeviceType(DeviceType::Unknown)),
                 "firmware not available for device");
    FakeUsbDevice pro(DeviceType::KavroPro8, kNoEndpoints);
    EXPECT_DEATH((Testing::LogToStderr(), DownloadFirmware(pro, IHexFirmwareImageDescriptor{})),
                 "std::holds_alternative<FirmwareImageDescriptor>");
}

} // namespace
} // namespace Varnel
