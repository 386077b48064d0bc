// The FPGA models' bring-up and capture programming over the scripted fake
// USB device, with synthetic FPGA images: board revisions, image download,
// FPGA check, ADC and clock bring-up, calibration, capture registers, the
// capture start and stop sequences and the LED.

#include "driver_test_support.h"
#include "fake_fpga_board.h"

#include "kavro_interface/kavro_graduate_device.h"
#include "kavro_interface/kavro_professional_device.h"

#include "kavro_interface/device_tester.h"

#include "base_device/device_error.h"
#include "base_device/kavro_calibration_loader.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace Varnel {
namespace {

using KavroTesting::FakeFpgaBoard;
using Testing::FakeRead;
using Testing::FakeUsbDevice;
using Testing::UsbCall;
using Testing::UsbCallKind;
using Bytes = std::vector<uint8_t>;
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// Major and minor are raw byte values, not digits: Revision(12, 3) stores the bytes 12 and 3. Make
// places the record in the fake board's EEPROM, where ParseBoardRevision finds it.
Bytes Revision(uint8_t major, uint8_t minor)
{
    return {'R', 'E', 'V', major, '.', minor};
}

// A firmware folder with a synthetic image for every model and revision
// file, each filled with its own pattern.
class FpgaBringUpTest : public ::testing::Test {
protected:
    // Each image starts with its own file name, followed by 100 copies of a letter that depends on
    // the revision, so kavro8_rev0.bit holds 15 + 100 bytes ending in 'a'. An image sent by
    // mistake therefore never equals the expected one. Files exist for refused revisions too,
    // which shows that a refusal comes from the revision rules and not from a missing file.
    FpgaBringUpTest()
    {
        for (const char* prefix : {"kavro8", "kavro_pro8", "kavro_pro16"}) {
            for (int revision = 0; revision <= 12; ++revision) {
                const std::string name = std::string(prefix) + "_rev" + std::to_string(revision) + ".bit";
                std::ofstream file(mFolder.Path() / name, std::ios::binary);
                file << name << std::string(100, static_cast<char>('a' + revision));
            }
        }
    }

    // A real device of that model on a fresh board.
    std::shared_ptr<Kavro2FpgaDevice> Make(DeviceType type, const Bytes& record,
                                           DependencyInjector injector = DependencyInjector{})
    {
        const bool pro = type != DeviceType::Kavro8;
        // Replaces the board of an earlier Make, as the assignment to mUsb below replaces its USB
        // device. Both members belong to the device made last, so a test has to finish its checks
        // on one device before it makes the next.
        mBoard.emplace(pro);
        mBoard->SetSerial(0x1234);
        mBoard->SetRevisionRecord(record);
        std::vector<UsbEndpoint> endpoints;
        // Pro models on a SuperSpeed connection (1024-byte packets).
        for (uint8_t address : {0x01, 0x81, 0x82}) {
            endpoints.emplace_back(address, pro ? 1024 : 512, UsbEndpoint::kBulk);
        }
        mUsb = std::make_shared<FakeUsbDevice>(type, endpoints);
        mUsb->Init();
        // The board keeps a pointer to this USB device and answers its reads from the call log.
        // The serial number and the revision record are already in the EEPROM by now, ready for
        // the first read.
        mBoard->Attach(*mUsb);
        switch (type) {
        case DeviceType::Kavro8: return std::make_shared<KavroGraduateDevice>(std::move(injector), mUsb);
        case DeviceType::KavroPro8: return std::make_shared<KavroProfessional8Device>(std::move(injector), mUsb);
        default: return std::make_shared<KavroProfessional16Device>(std::move(injector), mUsb, false);
        }
    }

    // The image bytes sent after the last FPGA reset.
    Bytes SentImage() const
    {
        Bytes image;
        for (const UsbCall& call : mUsb->CallsOf(UsbCallKind::Write)) {
            if (!call.data.empty() && call.data[0] == FpgaDeviceFeatures::kResetFpgaCommand) {
                image.clear();
            }
            if (!call.data.empty() && call.data[0] == FpgaDeviceFeatures::kConfigurationDataCommand) {
                // The image bytes follow a header of 2 bytes on Kavro 8 and 3 on the Pro models.
                // Leaving part of the header in would make the comparison with the file fail.
                const std::size_t header = mUsb->GetDeviceType() == DeviceType::Kavro8 ? 2 : 3;
                image.insert(image.end(), call.data.begin() + static_cast<std::ptrdiff_t>(header), call.data.end());
            }
        }
        return image;
    }

    // Read as binary through stream buffer iterators, so no byte is skipped or translated. A file
    // that cannot be opened gives an empty result.
    Bytes FileImage(const std::string& name) const
    {
        std::ifstream file(mFolder.Path() / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // ADC register writes through the serial port: (3, a), (4, low), (5, high).
    static std::vector<std::pair<uint16_t, uint16_t>> AdcWrites(const Writes& writes)
    {
        std::vector<std::pair<uint16_t, uint16_t>> adc;
        // Looks for three writes in direct succession, so a write to register 4 or 5 on its own is
        // not taken for a converter access. The bytes 0x55 and 0x05 after the address give 0x555.
        // Adding 2 to the index, instead of subtracting it from the size, keeps the condition
        // right for lists shorter than three.
        for (std::size_t i = 0; i + 2 < writes.size(); ++i) {
            if (writes[i].first == 3 && writes[i + 1].first == 4 && writes[i + 2].first == 5) {
                adc.emplace_back(writes[i].second, writes[i + 1].second | (writes[i + 2].second << 8));
            }
        }
        return adc;
    }

    // Keeps repeated values in the order they were written. An empty result means that the
    // register was not written at all, which several tests use to show that a model lacks a
    // register.
    static std::vector<uint8_t> ValuesOf(const Writes& writes, uint8_t address)
    {
        std::vector<uint8_t> values;
        for (const auto& [a, v] : writes) {
            if (a == address) {
                values.push_back(v);
            }
        }
        return values;
    }

    // Declared before mFirmwarePath, whose initializer needs the folder's path. Destruction runs
    // the other way round, so the environment setting goes before the folder does.
    Testing::TempDir mFolder;
    Testing::ScopedEnv mFirmwarePath{"VARNEL_FIRMWARE_PATH", mFolder.Path().string()};
    // The prototype and override variables start with no value, so that a test begins from the
    // board's own record. Tests that need them add a ScopedEnv of their own.
    Testing::ScopedEnv mPrototype{"VARNEL_ENABLE_PROTOTYPE", std::nullopt};
    Testing::ScopedEnv mOverride{"VARNEL_REVISION_OVERRIDE", std::nullopt};
    std::optional<FakeFpgaBoard> mBoard;
    std::shared_ptr<FakeUsbDevice> mUsb;
};

// Digital channel 0 only at `rate`.
DeviceSettings DigitalOnly(const LogicAnalyzerDevice& device, uint32_t rate)
{
    // Starts from the device's current settings and sets every channel explicitly, so the result
    // does not depend on which channels are enabled by default.
    DeviceSettings settings = device.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.ChannelCount(); ++i) {
        EXPECT_TRUE(settings.ChannelConfigByIndex(i).TryEnableDigital(i == 0).HasValue());
        EXPECT_TRUE(settings.ChannelConfigByIndex(i).TryEnableAnalog(false).HasValue());
    }
    std::vector<std::vector<SampleRateOption>> lists;
    // The options are read after the channels are set, from the same settings object. The first
    // one whose digital rate matches is taken.
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    for (const SampleRateOption& option : lists.at(0)) {
        if (option.HasDigitalSampleRate() && option.DigitalSampleRateHz() == rate) {
            EXPECT_TRUE(settings.TrySetPerformanceOption(option).HasValue());
            return settings;
        }
    }
    // A rate that is not offered marks the test as failed but still returns the settings, so the
    // caller runs on with the option that was selected before.
    ADD_FAILURE() << "no option at " << rate;
    return settings;
}

// A revision is settled in steps: the EEPROM record or the override gives the version, and the
// version with the model gives converter, FPGA type and image. The same major number can be
// accepted on one model and refused on another, as 7 is on Pro 8 and Pro 16.
TEST_F(FpgaBringUpTest, BoardRevisionChoosesConverterFpgaAndImage)
{
    struct Case {
        const char* name;
        DeviceType type;
        Bytes record;
        std::optional<std::string> override;
        bool prototype;
        // Expected: the version, and the image file, or none for an
        // unsupported revision.
        std::string version;
        RevisionDetail::AdcType adc;
        uint32_t fpga;
        std::string image;
    };
    using A = RevisionDetail::AdcType;
    // A record of six 0xFF bytes counts as 0.0.0. A fifth byte other than a dot drops the minor
    // number, so 5, 'x', 9 gives 5.0.0. An override wins over the record, loses its third number
    // (4.1.9 becomes 4.1.0) and is cut to one byte per number, so 260 becomes 260 - 256 = 4.
    const Case cases[] = {
        {"no record", DeviceType::Kavro8, Bytes(6, 0xFF), {}, false, "0.0.0", A::HMCAD1100, 0, "kavro8_rev0.bit"},
        {"minor without dot", DeviceType::Kavro8, {'R', 'E', 'V', 5, 'x', 9}, {}, false, "5.0.0", A::ADS528x, 1,
         "kavro8_rev5.bit"},
        {"AD9637 board reuses rev 1", DeviceType::KavroPro8, Revision(7, 2), {}, false, "7.2.0", A::AD9637, 0,
         "kavro_pro8_rev1.bit"},
        {"own image", DeviceType::KavroPro8, Revision(12, 3), {}, false, "12.3.0", A::ADS528x, 1,
         "kavro_pro8_rev12.bit"},
        {"Kavro 8 rev 12 reuses rev 9", DeviceType::Kavro8, Revision(12, 0), {}, false, "12.0.0", A::ADS528x, 1,
         "kavro8_rev9.bit"},
        {"Pro 16 rev 7", DeviceType::KavroPro16, Revision(7, 0), {}, false, "7.0.0", A::AD9637, 0, ""},
        {"Pro 8 rev 8", DeviceType::KavroPro8, Revision(8, 0), {}, false, "8.0.0", A::ADS528x, 0, ""},
        {"Kavro 8 rev 10", DeviceType::Kavro8, Revision(10, 0), {}, false, "10.0.0", A::ADS528x, 1, ""},
        {"rev 2", DeviceType::KavroPro16, Revision(2, 0), {}, false, "2.0.0", A::HMCAD1100, 0, ""},
        {"rev 13", DeviceType::Kavro8, Revision(13, 0), {}, false, "13.0.0", A::HMCAD1100, 0, ""},
        {"prototype refused", DeviceType::Kavro8, Revision(6, 0), {}, false, "6.0.0", A::ADS528x, 1, ""},
        {"prototype admitted", DeviceType::Kavro8, Revision(6, 0), {}, true, "6.0.0", A::ADS528x, 1,
         "kavro8_rev5.bit"},
        {"override", DeviceType::Kavro8, Revision(0, 0), "4.1.9", false, "4.1.0", A::ADS528x, 1, "kavro8_rev4.bit"},
        {"override truncated", DeviceType::Kavro8, Revision(0, 0), "260.1.0", false, "4.1.0", A::ADS528x, 1,
         "kavro8_rev4.bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings live for one pass of the loop and are in place before the device parses
        // its revision, so one row cannot influence the next.
        Testing::ScopedEnv prototype("VARNEL_ENABLE_PROTOTYPE",
                                     c.prototype ? std::optional<std::string>("1") : std::nullopt);
        Testing::ScopedEnv override("VARNEL_REVISION_OVERRIDE", c.override);
        auto device = Make(c.type, c.record);
        if (c.image.empty()) {
            try {
                (void)device->ParseBoardRevision();
                ADD_FAILURE() << "an unsupported revision was accepted";
            } catch (const DeviceRevisionUnsupportedError& error) {
                // No detail is returned for a refused revision, so the version is looked for in
                // the error text instead.
                EXPECT_THAT(error.what(), ::testing::HasSubstr(c.version));
            }
            continue;
        }
        const RevisionDetail detail = device->ParseBoardRevision();
        EXPECT_EQ(detail.mVersion, c.version);
        EXPECT_EQ(detail.mAdcType, c.adc);
        EXPECT_EQ(detail.mFpgaType, c.fpga);
        EXPECT_EQ(detail.mBitstreamFile, c.image);
    }
}

TEST_F(FpgaBringUpTest, MalformedRevisionOverridesAreRefused)
{
    // One text each for too few parts, too many parts, a part that is not a number and an empty
    // part.
    for (const char* text : {"4.1", "4.1.0.0", "a.1.0", "4..0"}) {
        SCOPED_TRACE(text);
        Testing::ScopedEnv override("VARNEL_REVISION_OVERRIDE", std::string(text));
        auto device = Make(DeviceType::Kavro8, Revision(0, 0));
        EXPECT_ANY_THROW((void)device->ParseBoardRevision());
        // The second call sorts the exception that the first one proved. A DeviceError would mean
        // that the text had been parsed and then judged as a board revision, so any other standard
        // exception is what passes.
        try {
            (void)device->ParseBoardRevision();
        } catch (const DeviceError&) {
            ADD_FAILURE() << "a malformed override was taken for a revision";
        } catch (const std::exception&) {
        }
    }
}

TEST_F(FpgaBringUpTest, Kavro8HmcadBoardBringUp)
{
    auto device = Make(DeviceType::Kavro8, Revision(0, 0));
    device->Initialize();
    EXPECT_TRUE(std::holds_alternative<DSReady>(device->GetDeviceState()));
    EXPECT_EQ(device->GetBoardRevision().mVersion, "0.0.0");
    EXPECT_EQ(SentImage(), FileImage("kavro8_rev0.bit"));

    const Writes writes = mBoard->RegisterWrites();
    // The fake returns the stored value, so the FPGA check passes here.
    // BringUpFailuresReachTheCaller pins the same register to 0x55 and the check fails.
    EXPECT_EQ(ValuesOf(writes, 127), (Bytes{0xAA, 0xAA}));
    const std::vector<std::pair<uint16_t, uint16_t>> adc = {
        {0x25, 0},      {0x45, 0},      {0x11, 0x555}, {0x12, 0x666}, {0x2A, 0x1111},
        {0x2B, 0x1111}, {0x46, 4},      {0x50, 0},     {0x55, 32},    {0x56, 2},
    };
    // Compares the whole list in order, so an added, missing or moved converter write fails the
    // test as well as a wrong value.
    EXPECT_EQ(AdcWrites(writes), adc);
    // HMCAD1100 select, the clock-manager reset, then the bring-up's end.
    EXPECT_EQ(ValuesOf(writes, 0), (Bytes{0x80, 30, 28, 24, 8, 0, 0, 0x40}));
    EXPECT_TRUE(device->SupportsAdcFullScale());
    EXPECT_FALSE(device->SupportsReadInputs());
}

TEST_F(FpgaBringUpTest, Pro16Ads528xBoardBringUp)
{
    auto device = Make(DeviceType::KavroPro16, Revision(4, 0));
    device->Initialize();
    EXPECT_TRUE(std::holds_alternative<DSReady>(device->GetDeviceState()));
    EXPECT_EQ(SentImage(), FileImage("kavro_pro16_rev4.bit"));
    const Writes writes = mBoard->RegisterWrites();
    const std::vector<std::pair<uint16_t, uint16_t>> adc = {
        {0x00, 1},      {0x0F, 0},      {0x11, 0x777},  {0x12, 0x4444}, {0x2A, 0x1111},
        {0x2B, 0x1111}, {0x42, 0x8040}, {0x46, 0x8204}, {0x0F, 0x100},
    };
    EXPECT_EQ(AdcWrites(writes), adc);
    // PLL reset, one SERDES reset, then the bring-up's end.
    EXPECT_EQ(ValuesOf(writes, 0), (Bytes{4, 0, 8, 0, 0}));
    // Bring-up writes the bank register once, with 0. Powering the bank is left to the capture
    // start, which is why a misaligned ADS528x shows up only there in
    // FailedStartsAreReportedAsSetupFailures.
    EXPECT_EQ(ValuesOf(writes, 21), (Bytes{0}));
    // The Pro models select "3.3+ Volts" last.
    ASSERT_FALSE(writes.empty());
    // back() on an empty list is undefined, hence the assertion before it.
    EXPECT_EQ(writes.back(), (std::pair<uint8_t, uint8_t>{18, 4}));
    EXPECT_FALSE(device->SupportsAdcFullScale());
    EXPECT_TRUE(device->SupportsReadInputs());
}

// AD9637 register writes: (3, address), (22, address bits 8-12), (4, value), (5, 0).
std::vector<std::pair<uint16_t, uint16_t>> Ad9637Writes(const Writes& writes)
{
    // The write to register 22 between 3 and 4 sets these accesses apart from the ones AdcWrites
    // collects, so neither function picks up the other's. The address is put together from two
    // bytes, while the value is the single byte sent to register 4.
    std::vector<std::pair<uint16_t, uint16_t>> adc;
    for (std::size_t i = 0; i + 3 < writes.size(); ++i) {
        if (writes[i].first == 3 && writes[i + 1].first == 22 && writes[i + 2].first == 4 && writes[i + 3].first == 5) {
            adc.emplace_back(writes[i].second | (writes[i + 1].second << 8), writes[i + 2].second);
        }
    }
    return adc;
}

// Both models run the same nine initial writes and differ in what follows. Kavro 8 ends with the
// power-up sequence, 9 + 3 = 12 writes. The Pro model wraps it in two power-downs, 9 + 1 + 3 + 1 =
// 14 writes, and so leaves the converter off until it is needed.
TEST_F(FpgaBringUpTest, Ad9637BoardsPowerTheConverterByModel)
{
    using Sequence = std::vector<std::pair<uint16_t, uint16_t>>;
    const Sequence init = {{0x08, 3}, {0x08, 0}, {0x0D, 0}, {0x15, 0x21}, {0x21, 0xC2},
                           {0x05, 0x0F}, {0x04, 0x0F}, {0x10, 0}, {0x18, 4}};
    const Sequence on = {{0x08, 0}, {0x08, 3}, {0x08, 0}};
    const Sequence off = {{0x08, 1}};
    struct Case {
        DeviceType type;
        Sequence expected;
    };
    Sequence kavro8 = init;
    kavro8.insert(kavro8.end(), on.begin(), on.end());
    // The Pro models power it down, up for the check, and down again.
    Sequence pro = init;
    pro.insert(pro.end(), off.begin(), off.end());
    pro.insert(pro.end(), on.begin(), on.end());
    pro.insert(pro.end(), off.begin(), off.end());
    for (const Case& c : {Case{DeviceType::Kavro8, kavro8}, Case{DeviceType::KavroPro8, pro}}) {
        SCOPED_TRACE(::testing::PrintToString(c.type));
        auto device = Make(c.type, Revision(1, 0));
        device->Initialize();
        EXPECT_TRUE(std::holds_alternative<DSReady>(device->GetDeviceState()));
        EXPECT_EQ(Ad9637Writes(mBoard->RegisterWrites()), c.expected);
    }
}

TEST_F(FpgaBringUpTest, BringUpFailuresReachTheCaller)
{
    struct Case {
        const char* name;
        Bytes record;
        std::map<uint8_t, uint8_t> fixed;
        bool removeImage;
        std::string message;
    };
    // The same faulty register value leads to different messages because the revision decides
    // which converter is brought up: 0x80 in register 64 is a PLL failure on revision 4 and a DCM
    // failure on revision 1. The row that removes the image stays last, since the folder is shared
    // by all rows and the file is not put back.
    const Case cases[] = {
        {"FPGA does not answer", Revision(0, 0), {{127, 0x55}}, false, "Fpga initialization failed"},
        {"PLLs never lock", Revision(4, 0), {{64, 0x80}}, false, "PLL(s) failed to lock"},
        {"SERDES keeps slipping", Revision(4, 0), {{74, 0x02}}, false, "Bitslip lock failed."},
        {"converter clock unlocked", Revision(1, 0), {{64, 0x80}}, false, "Main DCM didn't lock"},
        {"converter misaligned", Revision(1, 0), {{74, 0x02}}, false, "ADC 1 bitslip detected"},
        {"no image", Revision(0, 0), {}, true, "kavro_pro8_rev0.bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.removeImage) {
            std::filesystem::remove(mFolder.Path() / "kavro_pro8_rev0.bit");
        }
        auto device = Make(DeviceType::KavroPro8, c.record);
        // Make builds a new board with good default values, so the faults have to be set after it,
        // and before Initialize reads the registers.
        for (const auto& [address, value] : c.fixed) {
            mBoard->mFixed[address] = value;
        }
        try {
            device->Initialize();
            ADD_FAILURE() << "the bring-up succeeded";
        } catch (const DeviceError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
        }
        // The exception alone is not enough: the device must not be left in the ready state after
        // a failed bring-up.
        EXPECT_FALSE(std::holds_alternative<DSReady>(device->GetDeviceState()));
    }
}

// A calibration loader that answers at once, on the caller's thread.
class ImmediateLoader : public KavroCalibrationLoader {
public:
    ImmediateLoader(bool required, KavroCalibrationLoadResult result) : mRequired(required), mResult(std::move(result))
    {
    }
    // The callback runs before this returns, so the device has its final state as soon as
    // Initialize is done and the tests need no waiting.
    void LoadCalibrationAsync(DeviceId, std::function<void(KavroCalibrationLoadResult)> callback) override
    {
        ++mCalls;
        callback(mResult);
    }
    bool IsCalibrationRequired() override { return mRequired; }
    int mCalls = 0;

private:
    bool mRequired;
    KavroCalibrationLoadResult mResult;
};

TEST_F(FpgaBringUpTest, Ads528xDriveOutsideTheTablesWritesNothing)
{
    auto device = Make(DeviceType::KavroPro8, Revision(3, 0));
    // The device is not initialized, so the log holds no converter writes from a bring-up. The
    // count must be the same after both refusals, which means that a pair of values is checked as
    // a whole before the first of the two registers is written.
    const std::size_t before = mBoard->RegisterWrites().size();
    EXPECT_THROW(device->SetAds528xDrive(100, 3.5), std::out_of_range);
    EXPECT_THROW(device->SetAds528xDrive(125, 4.0), std::out_of_range);
    EXPECT_EQ(mBoard->RegisterWrites().size(), before);
    device->SetAds528xDrive(0, 7.5);
    EXPECT_EQ(AdcWrites(mBoard->RegisterWrites()),
              (std::vector<std::pair<uint16_t, uint16_t>>{{0x11, 0x444}, {0x12, 0}}));
}

TEST_F(FpgaBringUpTest, TesterHooksShapeTheBringUpAndCaptureRegisters)
{
    // The tester has to be in the injector before Make, because the device receives the injector
    // in its constructor. The lambdas refer to the local list of names, which is declared before
    // the device and so outlives it.
    DependencyInjector injector;
    auto tester = std::make_shared<DeviceTester>();
    std::vector<std::string> hooks;
    tester->mPreDownloadHook = [&](Kavro2FpgaDevice&) { hooks.push_back("pre"); };
    tester->mPostDownloadHook = [&](Kavro2FpgaDevice&) { hooks.push_back("post"); };
    tester->mSkipBitstreamDownload = true;
    tester->mSkipFpgaInitialization = true;
    tester->mWhiteLed = true;
    tester->mIgnoreFpgaErrors = true;
    tester->mTestDecimationFactor = 9;
    injector.Add(tester);
    auto device = Make(DeviceType::KavroPro8, Revision(0, 0), injector);
    device->Initialize();
    // Both hooks run although the download between them is skipped.
    EXPECT_EQ(hooks, (std::vector<std::string>{"pre", "post"}));
    EXPECT_TRUE(SentImage().empty());
    // Only the white LED and the Pro models' threshold: no FPGA check, no ADC.
    EXPECT_EQ(mBoard->RegisterWrites(), (Writes{{15, 255}, {16, 255}, {17, 255}, {18, 4}}));

    device->SetAdcTestMode(2);
    device->SetCaptureParameters(DigitalOnly(*device, 1'000'000));
    const Writes writes = mBoard->RegisterWrites();
    EXPECT_EQ(ValuesOf(writes, 19), Bytes{3});
    // The decimation factor set on the tester goes straight into register 20. The list has a
    // single entry, so neither the bring-up nor the test mode wrote that register.
    EXPECT_EQ(ValuesOf(writes, 20), Bytes{9});
}

TEST_F(FpgaBringUpTest, AdcTestPatternsByConverter)
{
    // Without Initialize the log holds nothing but the writes of the calls below. Each pattern
    // change writes both converter registers, because the earlier pattern may have used the other
    // one: pattern 4 sets 0x45 to 1, and mode 1 has to return it to 0.
    auto device = Make(DeviceType::Kavro8, Revision(0, 0));
    device->SetTestPattenHmcad1100(4);
    device->SetAdcTestMode(1);
    device->SetAdcTestMode(1);  // already on: nothing
    device->SetAdcTestMode(0);
    EXPECT_EQ(AdcWrites(mBoard->RegisterWrites()), (std::vector<std::pair<uint16_t, uint16_t>>{
                                                       {0x25, 0}, {0x45, 1},     // pattern 4
                                                       {0x25, 0x40}, {0x45, 0},  // mode 1: pattern 1
                                                       {0x25, 0}, {0x45, 0},     // back to pattern 0
                                                   }));
    EXPECT_EQ(device->GetAdcTestMode(), 0);
}

TEST_F(FpgaBringUpTest, InputsAreReadFromTheCodeAndLevelRegisters)
{
    auto device = Make(DeviceType::KavroPro16, Revision(4, 0));
    device->Initialize();
    // Channel 0: low 0x34, high nibble 0x8 (negative); channel 1: 0x12 with
    // nibble 0x7; channel 9: low 0xFF, nibble 0x0.
    for (uint8_t address = 76; address < 100; ++address) {
        // Fixed values win over stored ones, so nothing written during the bring-up can show
        // through. The 24 registers form two groups of 12, one for every eight channels: eight low
        // bytes, then four registers with two high nibbles each.
        mBoard->mFixed[address] = 0;
    }
    mBoard->mFixed[76] = 0x34;
    mBoard->mFixed[77] = 0x12;
    // Channel 0 takes the low nibble and channel 1 the high one. Channel 0 becomes 0x834, whose
    // top bit of 12 is set, so it is sign-extended to 0xF834, or -1996. Channel 1 becomes 0x712
    // and stays positive.
    mBoard->mFixed[84] = 0x78;
    // Channel 9 is the second of the upper eight, whose low bytes start at 76 + 12 = 88.
    mBoard->mFixed[89] = 0xFF;
    // The levels are one bit per channel, eight to a register: 0x02 in the first is channel 1, and
    // 0x80 in the second is channel 15.
    mBoard->mFixed[100] = 0x02;
    mBoard->mFixed[101] = 0x80;
    const FpgaInputs inputs = device->ReadInputs();
    ASSERT_EQ(inputs.mAnalogCodes.size(), 16u);
    EXPECT_EQ(inputs.mAnalogCodes[0], static_cast<int16_t>(0xF834));
    EXPECT_EQ(inputs.mAnalogCodes[1], 0x712);
    EXPECT_EQ(inputs.mAnalogCodes[9], 0xFF);
    EXPECT_EQ(inputs.mDigitalLevels[1], 1);
    EXPECT_EQ(inputs.mDigitalLevels[15], 1);
    EXPECT_EQ(inputs.mDigitalLevels[0], 0);

    auto older = Make(DeviceType::KavroPro8, Revision(0, 0));
    older->Initialize();
    EXPECT_THROW((void)older->ReadInputs(), std::runtime_error);
}

// Readiness depends on the result only when the loader calls calibration required. A missing
// calibration then puts the loader's message into the device error, or a default text when the
// message is empty. If it is not required, the same failed load leaves the device ready without a
// calibration.
TEST_F(FpgaBringUpTest, CalibrationDecidesReadiness)
{
    auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
    calibration->mDeviceId = "x";
    struct Case {
        const char* name;
        bool required;
        KavroCalibrationLoadResult result;
        std::optional<std::string> error;  // the device error, or ready
        bool loaded;
    };
    const Case cases[] = {
        {"loaded", true, {calibration, ""}, std::nullopt, true},
        {"required, no message", true, {nullptr, ""}, "Calibration is unavailable", false},
        {"required, message", true, {nullptr, "offline"}, "offline", false},
        {"not required", false, {nullptr, "offline"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DependencyInjector injector;
        auto loader = std::make_shared<ImmediateLoader>(c.required, c.result);
        injector.Add(loader);
        auto device = Make(DeviceType::Kavro8, Revision(0, 0), injector);
        device->Initialize();
        const DeviceState state = device->GetDeviceState();
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<DSError>(state));
            EXPECT_EQ(std::get<DSError>(state).mErrorMessage, *c.error);
        } else {
            EXPECT_TRUE(std::holds_alternative<DSReady>(state));
        }
        EXPECT_EQ(device->GetLoadedCalibration() != nullptr, c.loaded);
    }

    // A simulated device never asks.
    DependencyInjector injector;
    // This loader requires calibration and has none to give, so a simulated device that asked
    // would end in an error. The call count shows that it is not asked at all.
    auto loader = std::make_shared<ImmediateLoader>(true, KavroCalibrationLoadResult{});
    injector.Add(loader);
    auto simulated = std::make_shared<KavroGraduateDevice>(injector, uint64_t{5});
    simulated->Initialize();
    EXPECT_TRUE(std::holds_alternative<DSReady>(simulated->GetDeviceState()));
    EXPECT_EQ(loader->mCalls, 0);
}

TEST_F(FpgaBringUpTest, CaptureRegistersFollowTheRateAndModel)
{
    struct Case {
        DeviceType type;
        uint32_t rate;
        uint8_t low;
        uint8_t high;
        std::optional<uint8_t> fastMode;  // register 26, Pro models only
    };
    // At 100 MHz and below, registers 11 and 12 hold the divider from 100 MHz, so 1 MHz gives 100.
    // The three faster rates use divider 0 and are told apart by register 26, which halves 500 MHz
    // once for each step: 1 is 250 MHz and 2 is 125 MHz.
    const Case cases[] = {
        {DeviceType::Kavro8, 100'000'000, 1, 0, std::nullopt},
        {DeviceType::KavroPro8, 500'000'000, 0, 0, 0},
        {DeviceType::KavroPro8, 250'000'000, 0, 0, 1},
        {DeviceType::KavroPro8, 125'000'000, 0, 0, 2},
        {DeviceType::KavroPro8, 100'000'000, 1, 0, 0},
        {DeviceType::KavroPro16, 1'000'000, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto device = Make(c.type, Revision(0, 0));
        const DeviceSettings settings = DigitalOnly(*device, c.rate);
        device->SetCaptureParameters(settings);
        // The device was not initialized, so each list below holds just what SetCaptureParameters
        // wrote. Comparing whole lists also proves that a register was written exactly once.
        const Writes writes = mBoard->RegisterWrites();
        EXPECT_EQ(ValuesOf(writes, 11), Bytes{c.low});
        EXPECT_EQ(ValuesOf(writes, 12), Bytes{c.high});
        EXPECT_EQ(ValuesOf(writes, 10), Bytes{0});
        EXPECT_EQ(ValuesOf(writes, 6), Bytes{1});
        EXPECT_EQ(ValuesOf(writes, 8), Bytes{0});
        EXPECT_EQ(ValuesOf(writes, 26), c.fastMode ? Bytes{*c.fastMode} : Bytes{});
        // The upper masks exist on the 16-channel model only.
        EXPECT_EQ(ValuesOf(writes, 7).size(), c.type == DeviceType::KavroPro16 ? 1u : 0u);
        // The Pro models' thresholds: "3.3+ Volts" is option 2.
        EXPECT_EQ(ValuesOf(writes, 18), c.type == DeviceType::Kavro8 ? Bytes{} : Bytes{4});
        const auto interval = ValuesOf(writes, 20);
        ASSERT_EQ(interval.size(), 1u);
        EXPECT_GE(interval[0], 1);
    }

    auto device = Make(DeviceType::KavroPro8, Revision(0, 0));
    // The interval written to register 20 is at least 1, as checked above, so a readback of 0 is
    // certain to differ. The mismatch has to reach the caller as a RecoverableException.
    mBoard->mReadbackOverride[20] = 0;
    EXPECT_THROW(device->SetCaptureParameters(DigitalOnly(*device, 1'000'000)), RecoverableException);
}

TEST_F(FpgaBringUpTest, ProCaptureStartsAndStopsInWireOrder)
{
    auto device = Make(DeviceType::KavroPro8, Revision(0, 0));
    device->Initialize();
    // The stream stays pending and neither delivers data nor ends by itself, so Stop is what ends
    // the capture, and no stream error should be recorded.
    mUsb->SetStreamSource([](uint64_t, std::span<uint8_t>) { return FakeRead::Pending(); });
    std::optional<KavroTesting::ErrorRecorder> recorder;
    recorder.emplace(*device);
    // Marks the end of the bring-up's writes, which use the same registers and would otherwise mix
    // with the capture's sequence.
    const std::size_t first = mUsb->CallsOf(UsbCallKind::Write).size();
    DeviceSettings settings = DigitalOnly(*device, 1'000'000);
    device->StartSampling(settings);
    device->Stop();
    EXPECT_TRUE(recorder->Get().empty());
    const auto calls = mUsb->CallsOf(UsbCallKind::Write);

    // The commands, the bank (21) and control (0) register writes, and the
    // capture registers' write (it starts with the analog mask, 8).
    std::vector<std::string> order;
    for (const UsbCall& call : std::vector<UsbCall>(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end())) {
        // The start and stop commands are a single bare byte. A register write carries its first
        // address at index 2 and that register's value at index 3, so a length of 4 means one
        // register and a longer one means several.
        if (call.data == Bytes{0x01} || call.data == Bytes{0x02}) {
            order.push_back("cmd" + std::to_string(call.data[0]));
        } else if (call.data.size() == 4 && call.data[0] == FpgaDeviceFeatures::kWriteRegistersCommand &&
                   (call.data[2] == 21 || call.data[2] == 0)) {
            order.push_back("r" + std::to_string(call.data[2]) + "=" + std::to_string(call.data[3]));
        } else if (call.data.size() > 4 && call.data[0] == FpgaDeviceFeatures::kWriteRegistersCommand &&
                   call.data[2] == 8) {
            order.push_back("capture");
        }
    }
    // The value that powers the bank depends on the connection speed, so it is asked of the device
    // and not fixed here.
    const int power = device->GetUsbConnectionSpeed() == UsbConnectionSpeed::USB_SUPER_SPEED ? 3 : 1;
    // The bank is powered before the capture registers are written and switched off as the last
    // step, after the stop command.
    EXPECT_EQ(order, (std::vector<std::string>{"r21=" + std::to_string(power), "capture", "cmd1", "r0=1", "r0=0",
                                               "cmd2", "r21=0"}));

    // A device destroyed while capturing still runs its stop sequence.
    device->StartSampling(settings);
    const std::size_t running = mUsb->CallsOf(UsbCallKind::Write).size();
    // The recorder goes first, because its registration belongs to the device. Resetting the
    // device then drops the last reference and runs its destructor, while the fixture's mUsb keeps
    // the call log readable.
    recorder.reset();
    device.reset();
    const auto afterwards = mUsb->CallsOf(UsbCallKind::Write);
    ASSERT_GT(afterwards.size(), running);
    EXPECT_TRUE(std::any_of(afterwards.begin() + static_cast<std::ptrdiff_t>(running), afterwards.end(),
                            [](const UsbCall& call) { return call.data == Bytes{0x02}; }));
}

TEST_F(FpgaBringUpTest, FailedStartsAreReportedAsSetupFailures)
{
    struct Case {
        const char* name;
        DeviceType type;
        Bytes record;
        std::function<void(FakeFpgaBoard&)> breakBoard;
    };
    // The fake answers a start command with 7, 0 by default, and the first row changes the 7. The
    // others disturb a register readback, the converter alignment and the clock lock, so a start
    // is broken at several different points.
    const Case cases[] = {
        {"start reply refused", DeviceType::KavroPro8, Revision(0, 0),
         [](FakeFpgaBoard& board) { board.mStartReply = {3, 0}; }},
        {"readback differs", DeviceType::Kavro8, Revision(0, 0),
         [](FakeFpgaBoard& board) { board.mReadbackOverride[14] = 0xEE; }},
        // The ADS528x is checked for alignment when the bank powers up.
        {"ADS528x misaligned", DeviceType::KavroPro8, Revision(3, 0),
         [](FakeFpgaBoard& board) { board.mFixed[74] = 0x02; }},
        {"PLL unlocked at bank power", DeviceType::KavroPro16, Revision(5, 0),
         [](FakeFpgaBoard& board) { board.mFixed[64] = 0x20; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Make(c.type, c.record);
        device->Initialize();
        // Breaks the board after the bring-up, which has to succeed for the start to be reached at
        // all.
        c.breakBoard(*mBoard);
        KavroTesting::ErrorRecorder recorder(*device);
        const std::size_t first = mUsb->CallsOf(UsbCallKind::Write).size();
        DeviceSettings settings = DigitalOnly(*device, 1'000'000);
        // A failed start does not throw. It is reported once, through the error callbacks, and
        // under the same code whatever step went wrong.
        device->StartSampling(settings);
        const auto errors = recorder.Get();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, KavroErrorCode::DeviceSetupFailureException);
        // No stream was started, so no start of the data source.
        const auto calls = mUsb->CallsOf(UsbCallKind::Write);
        for (std::size_t i = first; i < calls.size(); ++i) {
            EXPECT_NE(calls[i].data, (Bytes{0x80, 1, 0, 1}));
        }
        // The errors were copied before this call, so whatever Stop may report cannot change the
        // count checked above.
        device->Stop();
    }
}

TEST_F(FpgaBringUpTest, StreamEndsReportTheirErrors)
{
    for (const DeviceType type : {DeviceType::Kavro8, DeviceType::KavroPro8, DeviceType::KavroPro16}) {
        for (const KavroTesting::StreamEndCase& c : KavroTesting::StreamEndCases()) {
            SCOPED_TRACE(::testing::PrintToString(type) + ": " + c.mName);
            auto device = Make(type, Revision(0, 0));
            if (c.mStopFails) {
                // Takes the place of the board's responder, so from here on every write throws and
                // the stop sequence cannot get through. Other calls get an empty reply. It is set
                // after Make, which attaches the board to a new USB device for each case.
                mUsb->SetResponder([](const UsbCall& call) {
                    return call.kind == UsbCallKind::Write ? Testing::UsbReply::Throw(RecoverableException("gone"))
                                                           : Testing::UsbReply{};
                });
            }
            KavroTesting::ExpectStreamEndReport(*device, c);
        }
    }
}

TEST_F(FpgaBringUpTest, LedCommandsOfBothModels)
{
    auto kavro8 = Make(DeviceType::Kavro8, Revision(0, 0));
    // Drops the calls made so far, so the LED command must be the only write left. Kavro 8 sends
    // the color as the last three bytes of one command.
    mUsb->ClearCalls();
    kavro8->SetLedColor(1, 2, 3);
    const auto writes = mUsb->CallsOf(UsbCallKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, (Bytes{0x7B, 0x01, 0xB8, 0xC2, 0x00, 0xFF, 1, 2, 3}));

    auto pro = Make(DeviceType::KavroPro16, Revision(0, 0));
    // This Make brought a new board, so the count is taken from its own log. The Pro models have
    // no LED command of that kind: red, green and blue are ordinary writes to registers 15, 16 and
    // 17, in argument order.
    const std::size_t before = mBoard->RegisterWrites().size();
    pro->SetLedColor(9, 8, 7);
    const Writes after = mBoard->RegisterWrites();
    EXPECT_EQ(Writes(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              (Writes{{15, 9}, {16, 8}, {17, 7}}));
}

} // namespace
} // namespace Varnel
