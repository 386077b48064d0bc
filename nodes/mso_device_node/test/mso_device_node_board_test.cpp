// The device node's dump and debug requests on an MSO that talks to the fake
// board over its command channel, read back as the board's traces.

#include "mso_device_node/mso_device_node.h"

#include "mso_device_node_testing/mso_graph_test.h"

#include "kavro_interface/kavro_driver_factory.h"
#include "mso_device/board/mso_calibration_profile.h"
#include "mso_device/device/mso_device.h"
#include "mso_device/board/mso_firmware_files.h"
#include "mso_device_testing/fake_mso_board.h"
#include "mso_device_testing/fake_mso_fpga.h"
#include "mso_device_testing/fake_mso_chips.h"
#include "mso_device_testing/fake_poll_clock.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "usb_device_testing/fake_usb_device.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using namespace Varnel::Testing;

// Hands out a prepared device in place of a simulated MSO.
class BoardDriverFactory : public KavroDriverFactory {
public:
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId deviceId,
                                                         const SimulationConfig& config) override
    {
        if (mNext) {
            return std::move(mNext);
        }
        return KavroDriverFactory::CreateSimulatedDevice(std::move(injector), deviceId, config);
    }
    std::shared_ptr<GenericDevice> mNext;
};

void WriteFile(const std::filesystem::path& path, std::size_t size, uint8_t value)
{
    const std::vector<char> bytes(size, static_cast<char>(value));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class MsoDeviceNodeBoardTest : public MsoGraphTest {
protected:
    MsoDeviceNodeBoardTest() : MsoGraphTest(std::make_shared<BoardDriverFactory>())
    {
        WriteFile(mFirmware.Path() / kMsoFpgaImageFile_GSa_1_6, 3000, 1);
        WriteFile(mFirmware.Path() / kMsoFpgaImageFile_GSa_1_0, 2049, 2);
        mBoard.Fpga().mRegisters[0] = 0x0203;                // bitstream 2.3
        mBoard.Fpga().mRegisters[512] = 0x18;                // DDR ready
        mBoard.Fpga().mRegisters[12] = 0x3BU | (0xFFU << 8);  // JESD locked
        mBoard.mPdo = (400U << 10) | 149U;                   // no wall power: the board stays down
        mUsb->Init();
        mBoard.Attach(*mUsb);
        MsoDeviceMetadata metadata;
        metadata.mBoardId = 0x77;
        metadata.mSerial = "R0001";
        MsoAfeMetadata afe;
        afe.mConstants = CalibrationToMetadataConstants(GetReferenceCalibrationProfile());
        {
            MsoDeviceInterface writer(mUsb.get());
            writer.SetPollClock(mClock.Clock());
            writer.GetFlash().WriteMetadata(MsoDeviceMetadataNullable(metadata));
            writer.WriteAfeMetadata(afe);
        }
        auto& flash = mBoard.Flash().mMemory;
        const std::array<uint8_t, 4> header{'C', 'Y', 0x1C, 0xB0};
        std::copy(header.begin(), header.end(), flash.begin());

        // Without the devices manager's provider, as the manager builds its
        // devices: the device keeps its injector, which must not keep the
        // manager that owns the device.
        DependencyInjector injector = mInjector.Clone();
        injector.Remove<DevicesManagerProvider>();
        auto device = std::make_shared<MsoDevice>(injector, mUsb);
        device->WithInterface([this](MsoDeviceInterface& interface) {
            interface.SetPollClock(mClock.Clock());
            interface.SetSleepFunction([](std::chrono::milliseconds) {});
        });
        std::dynamic_pointer_cast<BoardDriverFactory>(mInjector.Get<DeviceDriverFactory>())->mNext = device;
        mMso = mManager->AddFakeDevice(UsbDeviceId{0x77}, SimulationDeviceConfig::Mso{});
        EXPECT_TRUE(WaitUntil([&] {
            const DeviceState state = device->GetDeviceState();
            const auto* initializing = std::get_if<DSInitializing>(&state);
            return initializing != nullptr && initializing->mMessage == "Waiting for wall power" &&
                   device->GetStats().mInterruptTransfersReceived == 0;
        }));
        mNode = AddNode("mso", "Varnel::Graph::MsoDeviceNode");
        EXPECT_NE(Send(mNode, AcquireJson(mMso)).find("NoError"), std::string::npos);
        mBoard.ClearTrace();
    }

    // The device, with its streams on the fake USB device, goes while the
    // board still answers.
    ~MsoDeviceNodeBoardTest() override
    {
        mGraph.reset();
        mManager.reset();
        mInjector = DependencyInjector();
    }

    static std::string Debug(const std::string& operation)
    {
        return R"({"type":"Varnel::Graph::MsoDebugOperationRequest","operation":)" + operation + "}";
    }

    // Logging starts here, before the device's threads log.
    LogCapture mLog;
    TempDir mFirmware;
    ScopedEnv mFirmwarePath{"VARNEL_FIRMWARE_PATH", mFirmware.Path().string()};
    MsoTesting::FakeMsoBoard mBoard;
    std::shared_ptr<FakeUsbDevice> mUsb = std::make_shared<FakeUsbDevice>(DeviceType::Mso, [] {
        std::vector<UsbEndpoint> endpoints = MsoTesting::FakeMsoBoard::Endpoints();
        endpoints.emplace_back(0x81, 64, UsbEndpoint::kInterrupt);
        return endpoints;
    }());
    MsoTesting::FakePollClock mClock;
    DeviceInstanceId mMso;
    uint64_t mNode = 0;
};

// The dump reads the 276 FPGA registers, one I2C read each, and logs them.
TEST_F(MsoDeviceNodeBoardTest, DumpReadsEveryFpgaRegisterIntoTheLog)
{
    EXPECT_EQ(Send(mNode, R"({"type":"Varnel::Graph::DumpFpgaRegisters"})"), "");
    std::size_t fpgaTransfers = 0;
    for (const auto& transfer : mBoard.I2cTransfers()) {
        fpgaTransfers += transfer.channel == 1 && transfer.address == 0x55 ? 1 : 0;
    }
    EXPECT_EQ(fpgaTransfers, 276U);
    const std::string text = mLog.Text();
    std::size_t lines = 0;
    for (std::size_t at = text.find("MSO FPGA Register "); at != std::string::npos;
         at = text.find("MSO FPGA Register ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 276U);
    EXPECT_NE(text.find("MSO FPGA Register 00000000 = 0x00000203"), std::string::npos);
    EXPECT_NE(text.find("MSO FPGA Register 0000044c = 0x"), std::string::npos);  // the last, 1100
}

// A temperature override pokes the component's debug word with the value
// toward zero, never below 0; a fault makes the firmware assert over Cmd2.
TEST_F(MsoDeviceNodeBoardTest, DebugOperationsReachTheFirmware)
{
    const std::string ok = R"({"type":"Varnel::Graph::MsoResult","error":"NoError"})";
    struct Case {
        const char* mOperation;
        const char* mWord;
        uint32_t mValue;
    };
    const Case cases[] = {
        {R"({"type":"MsoDebug_SetTemperature","component":"Fpga","temperature":95})", "TempFpga", 95},
        {R"({"type":"MsoDebug_SetTemperature","component":"Afe","temperature":-3.5})", "TempAfe", 0},
        {R"({"type":"MsoDebug_SetTemperature","component":"Adc","temperature":41.9})", "TempAdc", 41},
        {R"({"type":"MsoDebug_SetTemperature","component":"FanCtrl1","temperature":1e12})", "TempFanCtrl1",
         4294967295U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mOperation);
        mBoard.mDebugWords.clear();
        EXPECT_EQ(Send(mNode, Debug(c.mOperation)), ok);
        EXPECT_EQ(mBoard.mDebugWords, (std::map<std::string, uint32_t>{{c.mWord, c.mValue}}));
    }
    EXPECT_TRUE(mBoard.Cmd2Codes().empty());

    EXPECT_EQ(Send(mNode, Debug(R"({"type":"MsoDebug_ForceFault"})")), ok);
    EXPECT_EQ(mBoard.Cmd2Codes(), std::vector<uint32_t>{7});
}

} // namespace
} // namespace Varnel::Graph
