#pragma once

// LogicAnalyzerDevice: the common base of every Kavro model driver. It holds
// the USB device with its command and stream endpoints, the controller and
// FPGA features objects (created by the model drivers), the device id, and
// the two callback registries through which sample buffers and streaming
// errors leave the driver. It opens a real device's endpoints and takes its
// id, sizes USB transfers, runs the bulk read stream with the model's start
// and stop sequences, runs the data thread of a simulated capture, tests a
// device's firmware before the USB layer trusts it, lists per-channel data
// sources and reports initialization progress.
//
// A model driver supplies its settings and StartSampling; for a real device
// the commands of SendStartSequence and SendStopSequence (and
// HandleReadBuffer when it reshapes buffers), for a simulated one the stream
// it passes to StartSimulatedCapture. Stop, the handling of a failed start or
// stop sequence, the reporting of stream errors and the data thread's loop
// are the base's, the same for every model.
//
// One capture at a time. StartSampling and Stop run on the caller's thread,
// one at a time:
// - Real device: StartReadStream blocks the caller until the stream's request
//   thread ran SendStartRecordingCommand (SendStartSequence), or the stream
//   ended. HandleReadBuffer runs on the stream's read thread, one buffer at a
//   time; StopCallback (SendStopSequence, then the stream's error) runs there
//   once when the stream ends, which Stop waits for.
// - Simulated device: StartSimulatedCapture starts the data thread; it is the
//   only producer of data callbacks while it runs. Stop interrupts it (its
//   waits wake at once) and joins it.
// NotifyData / NotifyError call the registered callbacks on the calling
// thread, in registration order, under the registry's lock. mInterrupted is
// guarded by mInterruptMutex. ReportInitializationProgress runs on the
// initialization path only.
//
// Stop contract: the read stream and the data thread call into the model
// (its start and stop sequences, its members), so every model driver calls
// Stop() in its own destructor, while the model is still whole. Stop joins
// the stream's and the data thread's threads, so it must not be called from
// them (HandleReadBuffer, StopCallback, a data thread's stream).

#include "kavro_interface/controller_features.h"
#include "kavro_interface/device_settings.h"
#include "kavro_interface/fpga_features.h"
#include "kavro_interface/simulated_capture.h"

#include "base_device/generic_device.h"
#include "devices_manager/logic_analyzer_settings.h"
#include "graph_data/callback_provider.h"
#include "usb_device/memory_pool.h"
#include "usb_device/usb_device.h"
#include "varnel_base/ids.h"
#include "varnel_base/reflected_enum.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    // Ends the running capture: interrupts and joins a simulated device's
    // data thread, or stops a real device's read stream, returning once its
    // StopCallback ran. Nothing when no capture runs.
    virtual void Stop();
    // The read stream's start, on its request thread once the transfers are
    // queued: SendStartSequence. False reports a failed start, after logging
    // it, when SendStartSequence throws RecoverableException.
    virtual bool SendStartRecordingCommand();
    // Every buffer of the read stream, on its read thread: to the data
    // callbacks. A model that reshapes its buffers overrides it.
    virtual void HandleReadBuffer(Buffer buffer);
    // Once, when the read stream ends, on its read thread, with the stream's
    // first error or None. A real device runs SendStopSequence; when that
    // throws RecoverableException the failure is logged and a clean end
    // becomes Unknown. An error other than None is then logged and reported
    // to the error callbacks as {ToKavroErrorCode(error), empty message}.
    virtual void StopCallback(UsbDevice::ReadStreamError error);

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

    // The clock that simulated captures started from now on keep to (the
    // steady clock until then); not while one runs. For tests.
    void SetSimulationClock(std::shared_ptr<SimulationClock> clock);

protected:
    // The model's commands that make a real device start streaming, run by
    // SendStartRecordingCommand on the read stream's request thread, and
    // those that stop it, run by StopCallback on its read thread once the
    // stream ended (after Stop, or when the stream failed). They throw
    // RecoverableException when the device fails; the base logs and reports
    // that. Nothing here.
    virtual void SendStartSequence();
    virtual void SendStopSequence();

    // The constructor handshake of a real device. With `required`, first
    // checks that the device has each of those endpoint addresses
    // (RecoverableException "Incorrect endpoint count <n>", n counting those
    // it has); then takes the command endpoints 0x01 and 0x81 and the stream
    // endpoint 0x82 (UsbUnknownError "EP <address> not found").
    void OpenEndpoints(std::initializer_list<uint8_t> required = {});
    // Takes {serial, type} as the device id and logs "<model> Device ID: 0x..".
    void SetDeviceId(uint64_t serial, DeviceType type, std::string_view model);
    // The whole handshake of a model with an FX2 controller: OpenEndpoints,
    // the controller features over the command endpoints, then the serial
    // number from the EEPROM through SetDeviceId. USB failures propagate.
    void OpenFx2Device(std::initializer_list<uint8_t> required, DeviceType type, std::string_view model);

    // A capture that cannot start: logs "Capture of device <id> not started:
    // <reason>" and reports DeviceSetupFailureException with the reason.
    void RefuseCapture(const char* reason);
    // The connection test before a real capture: false, after logging it and
    // reporting DeviceSetupFailureException (empty message), when it fails.
    [[nodiscard]] bool CheckConnectionBeforeCapture();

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
    // Clears the interrupt before a new data thread starts.
    void ResetInterrupt();
    // Throws ThreadInterrupted after Interrupt.
    void ThrowIfInterrupted();
    // Returns once the simulation clock has reached the deadline; throws
    // ThreadInterrupted when interrupted before or during the wait.
    void SleepUntil(SimulationClock::TimePoint deadline);

    // Stops a running data thread (interrupt, then join), clears the
    // interrupt and starts `body` on mSimulationThread under `name`. The
    // thread ends quietly on ThreadInterrupted; a failed buffer allocation
    // reports MemoryException, any other exception OtherUsbException with its
    // text, to the error callbacks: a simulation never ends the process.
    void StartSimulationThread(const char* name, std::function<void()> body);
    // Interrupts and joins the data thread; nothing when none runs. Not from
    // the data thread itself. A paced capture whose data ended behind the
    // clock at the stop, by more than the one transfer it waits for on time,
    // logs by how much: the capture ends there.
    void StopSimulationThread();
    // Starts a simulated capture, from StartSampling on the caller's thread:
    // the data thread, through StartSimulationThread under `name` (a running
    // one is stopped first). On the data thread, `makeStream` builds the
    // capture's stream (it takes what it needs from the model by value);
    // then each round waits on the simulation clock until the next buffer is
    // due as `pacing` says (counted from this call), takes a buffer of
    // `transferSize` bytes (above 0) from the device's simulation pool
    // (buffers the consumers have let go are reused from one capture to the
    // next), has the stream fill it, passes it to the data callbacks unless
    // a stop came meanwhile and calls the stream's BufferDelivered. The
    // thread calls no override of the model.
    // Stop contract: Stop (StopSimulationThread) interrupts the thread at its
    // next check or in its pacing wait, which wakes at once, and joins it; a
    // buffer filled when the stop came is dropped, and the stream is
    // destroyed on the data thread before Stop returns. Failures end the
    // thread as StartSimulationThread says.
    void StartSimulatedCapture(const char* name, uint32_t transferSize, SimulationPacing pacing,
                               std::function<std::unique_ptr<SimulatedStream>()> makeStream);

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
    // Set before a data thread starts, read by it.
    std::shared_ptr<SimulationClock> mSimulationClock = SteadySimulationClock();
    // Of the running simulated capture, set before its data thread starts:
    // its start and the time one transfer's data spans (nothing when it
    // keeps no pace). The data thread sets how far past the start the data
    // it has delivered reaches; read once it has been joined.
    SimulationClock::TimePoint mSimulationStart{};
    std::optional<std::chrono::nanoseconds> mSimulationTransferSpan;
    std::atomic<int64_t> mSimulationDeliveredNanoseconds{0};
    // The transfer buffers of simulated captures; used on the data thread
    // only (one at a time: each is joined before the next starts).
    std::shared_ptr<MemoryPool> mSimulationBuffers;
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
