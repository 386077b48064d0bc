#pragma once

// LogicAnalyzerDevice: the common base of every Kavro model driver. It holds
// the USB device with its command and stream endpoints, the controller and
// FPGA features objects (created by the model drivers), the device id, and
// the two callback registries through which sample buffers and streaming
// errors leave the driver. It sizes USB transfers, runs the bulk read stream
// with its start handshake, tests a device's firmware before the USB layer
// trusts it, lists per-channel data sources, reports initialization progress
// and offers the interruptible waits of the simulated models' data threads.
//
// Threads:
// - StartReadStream blocks the caller (the thread in StartSampling) until the
//   stream's request thread ran SendStartRecordingCommand, or the stream
//   ended. HandleReadBuffer runs on the stream's read thread, one buffer at a
//   time; StopCallback runs there once when the stream ends.
// - NotifyData / NotifyError call the registered callbacks on the calling
//   thread, in registration order, under the registry's lock.
// - mInterrupted is guarded by mInterruptMutex; mStopSimulation is atomic.
// - ReportInitializationProgress runs on the initialization path only.
//
// Model drivers must stop their read stream (StopReadStream) and join
// mSimulationThread in Stop() and in their own destructors: the stream calls
// back into the driver's overrides. StopReadStream joins the stream's
// threads, so it must not be called from HandleReadBuffer or StopCallback.

#include "kavro_interface/controller_features.h"
#include "kavro_interface/device_settings.h"
#include "kavro_interface/fpga_features.h"

#include "base_device/generic_device.h"
#include "devices_manager/logic_analyzer_settings.h"
#include "graph_data/callback_provider.h"
#include "usb_device/usb_device.h"
#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The analyzer library's channel descriptor; the simulation generators
// hand out pointers to them.
class SimulationChannelDescriptor;

namespace Varnel {

// Single-bit codes of the errors passed to the error callbacks.
VARNEL_REFLECTED_ENUM(KavroErrorCode, int32_t,
                      NoException = 0,
                      ReadTimeoutException = 1,
                      ReadQueueException = 2,
                      StartCommandException = 4,
                      DeviceSetupFailureException = 8,
                      OtherUsbException = 16,
                      MemoryException = 32);

struct KavroError {
    KavroErrorCode code = KavroErrorCode::NoException;
    std::string message;
};

// A sample buffer could not be allocated.
class RecoverableMemoryException : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override;
};

// The error code a read-stream error reports to the error callbacks.
[[nodiscard]] KavroErrorCode ToKavroErrorCode(UsbDevice::ReadStreamError error);

class LogicAnalyzerDevice : public GenericDevice {
public:
    // Thrown out of the interruptible waits to unwind a data thread.
    class ThreadInterrupted {};

    using DataCallback = std::function<void(DeviceId, Buffer)>;
    using ErrorCallback = std::function<void(DeviceId, const KavroError&)>;
    using DataCallbacks = Graph::Detail::CallbackProviderImplementation<DataCallback>;
    using ErrorCallbacks = Graph::Detail::CallbackProviderImplementation<ErrorCallback>;
    // (end sample number, digital sample rate, descriptors out) -> descriptors filled.
    using SimulationDataGenerator =
        std::function<uint32_t(uint64_t, uint32_t, SimulationChannelDescriptor**)>;

    // Endpoint addresses of every Kavro model.
    static constexpr uint8_t kCommandOutAddress = 0x01;
    static constexpr uint8_t kCommandInAddress = 0x81;
    static constexpr uint8_t kStreamInAddress = 0x82;
    static constexpr uint8_t kStreamOutAddress = 0x06;

    // The firmware's ping: command byte and pattern byte out, one fixed byte back.
    static constexpr uint8_t kPingCommand = 0x8F;
    static constexpr uint8_t kPingPattern = 0x5C;
    static constexpr uint8_t kPingAnswer = 0xA3;

    // A real device: id {0, Unknown} until the model driver stores the serial.
    explicit LogicAnalyzerDevice(std::shared_ptr<UsbDevice> usbDevice);
    // A simulated device.
    explicit LogicAnalyzerDevice(DeviceId deviceId);
    ~LogicAnalyzerDevice() override;

    // Sets DSReady.
    void Initialize() override;
    // Calls Stop.
    void ResetToDefault() override;
    [[nodiscard]] bool IsSimulation() const override;
    // Every input the model has, from GetDeviceSettings' capabilities:
    // "<serial>/digital/<n>" then "<serial>/analog/<n>" per channel.
    [[nodiscard]] std::vector<DataSourceDescription> GetDataSources() const override;
    [[nodiscard]] DeviceId GetDeviceId() const override;

    [[nodiscard]] virtual UsbConnectionSpeed GetUsbConnectionSpeed() const = 0;
    [[nodiscard]] virtual LedType GetLedType() const = 0;
    // Does nothing here.
    virtual void SetLedColor(uint8_t red, uint8_t green, uint8_t blue);
    [[nodiscard]] virtual DeviceSettings GetDeviceSettings() const = 0;
    virtual void StartSampling(DeviceSettings& settings) = 0;
    // One thirtieth of a second of data at the bit rate, rounded up to 16 KiB
    // (SuperSpeed) or 4 KiB, then AdjustTransferSize.
    [[nodiscard]] virtual uint32_t ComputeTransferSize(uint64_t requiredBitRate);
    // Safe to call when no capture runs.
    virtual void Stop() = 0;
    // Sends the model's start command once the read stream is queued; false
    // reports a failed start.
    virtual bool SendStartRecordingCommand() = 0;
    // Every buffer of the read stream; the model reshapes it and calls NotifyData.
    virtual void HandleReadBuffer(Buffer buffer) = 0;
    // Once, when the read stream ends, with its first error or None.
    virtual void StopCallback(UsbDevice::ReadStreamError error) = 0;

    // An empty function throws std::runtime_error "Cannot register a nullptr
    // function"; dropping the handle unregisters.
    [[nodiscard]] Graph::RegistrationHandle RegisterDataCallback(DataCallback callback);
    [[nodiscard]] Graph::RegistrationHandle RegisterErrorCallback(ErrorCallback callback);

    // Whether a Kavro device runs this system's firmware: checks the endpoint
    // layout and pings the firmware up to five times. Throws
    // RecoverableException naming what failed; a USB failure propagates at once.
    [[nodiscard]] static bool IsDeviceResponsive(UsbDevice& usbDevice);
    // One ping; false (with `*error` set and the reply logged when `error` is
    // given) when the reply is wrong.
    [[nodiscard]] static bool TestFirmwareResponsivnessAndReseed(UsbDevice& usbDevice,
                                                                 UsbEndpoint& commandOut,
                                                                 UsbEndpoint& commandIn,
                                                                 std::string* error);
    // Asks for the 18-byte device descriptor. False without a USB device, or
    // with the reason in `*error` when the request fails or returns nothing.
    [[nodiscard]] bool IsConnectedTest(std::string* error);

protected:
    // The ideal size capped to the host's limit (or VARNEL_USB_TRANSFER_LIMIT),
    // rounded down to the transfer granularity. Unchanged on a simulated device.
    [[nodiscard]] uint32_t AdjustTransferSize(uint32_t idealBytes);
    // 120 seconds of data at the bit rate, in bytes.
    [[nodiscard]] static uint64_t ReadStreamMemoryBudget(double requiredBitRate);
    // Starts the bulk read stream on the stream endpoint and returns once the
    // start command went out or the stream ended. A stream already running is
    // an assertion failure. Throws RecoverableException for a transfer size of
    // 0 or a budget below one transfer; the USB layer's errors propagate.
    void StartReadStream(uint32_t transferSize, uint64_t memoryBudget);
    // Stops the running stream, blocking until its threads ended; otherwise
    // does nothing.
    void StopReadStream();
    // Throws RecoverableMemoryException when the memory cannot be had.
    [[nodiscard]] static std::shared_ptr<uint8_t[]> AllocateBuffer(uint64_t size);

    // Calls every data (error) callback with the id and the buffer (error).
    void NotifyData(DeviceId deviceId, const Buffer& buffer);
    void NotifyError(DeviceId deviceId, const KavroError& error);

    // Reports DSInitializing when done or when progress rose by more than 0.05.
    void ReportInitializationProgress(bool done, double progress);

    void Interrupt();
    // Clears the interrupt and mStopSimulation before a new data thread starts.
    void ResetInterrupt();
    // Throws ThreadInterrupted after Interrupt.
    void ThrowIfInterrupted();
    // Returns at the deadline; throws ThreadInterrupted when interrupted
    // before or during the wait.
    void SleepUntil(std::chrono::steady_clock::time_point deadline);

    // Stops a running data thread (interrupt, then join), clears the
    // interrupt and starts `body` on mSimulationThread under `name`. The
    // thread ends quietly on ThreadInterrupted; a failed buffer allocation
    // reports MemoryException, any other exception OtherUsbException with its
    // text, to the error callbacks: a simulation never ends the process.
    void StartSimulationThread(const char* name, std::function<void()> body);
    // Interrupts and joins the data thread; nothing when none runs. Not from
    // the data thread itself.
    void StopSimulationThread();

    // Through mControllerFeatures, which must exist.
    void WipeEeprom();
    // Where the EEPROM's address space wraps (its size), at most EepromSizeMax().
    [[nodiscard]] uint32_t DetectEepromSize();
    // The whole EEPROM; empty without controller features.
    [[nodiscard]] std::vector<uint8_t> ReadEepromContents();

    // The host's largest transfer for this device, which the libusb device
    // learns when it opens the device; 0 (no cap) for any other transport.
    [[nodiscard]] virtual uint32_t HostMaxTransferSize() const;

    std::shared_ptr<DataCallbacks> mDataCallbacks;
    std::unique_ptr<Fx2DeviceFeatures> mControllerFeatures;
    double mLastReportedProgress = 0.0;
    std::shared_ptr<UsbDevice> mUsbDevice;
    bool mIsSimulation;
    DeviceId mDeviceId;
    std::map<const std::vector<uint64_t>*, uint64_t> mSimulationCursors;
    // Guards mInterrupted.
    std::mutex mInterruptMutex;
    bool mInterrupted = false;
    std::condition_variable mInterruptCondition;
    std::thread mSimulationThread;
    std::atomic<bool> mStopSimulation{false};
    std::shared_ptr<ErrorCallbacks> mErrorCallbacks;
    std::vector<SimulationDataGenerator> mSimulationDataGenerators;
    UsbEndpoint mCommandOutEndpoint;
    UsbEndpoint mCommandInEndpoint;
    UsbEndpoint mStreamInEndpoint;
    std::unique_ptr<FpgaDeviceFeatures> mFpgaFeatures;
    std::optional<unsigned long long> mReadStreamId;
    // Guards mStreamStarted.
    std::mutex mStreamMutex;
    std::condition_variable mStreamStartedCondition;
    bool mStreamStarted = false;

private:
    void OnStreamStarted();
    [[nodiscard]] uint32_t TransferGranularity() const;

    // Set by the destructor when a stream still runs: its callbacks no longer
    // reach the (already destroyed) model overrides.
    std::atomic<bool> mStreamDetached{false};
};

namespace Detail {

// The first endpoint with that address; logs and throws UsbUnknownError
// "EP <address> not found" when there is none.
[[nodiscard]] UsbEndpoint FindEndpoint(uint8_t address, UsbDevice& usbDevice);
// Bits of the controller's GPIF bus: Kavro 8; Kavro16, Kavro4, Kavro8 16;
// KavroPro8, KavroPro16, Mso 32; other types are an assertion failure.
[[nodiscard]] uint32_t GetGpifBitWidthForDevice(DeviceType deviceType);

} // namespace Detail

} // namespace Varnel
