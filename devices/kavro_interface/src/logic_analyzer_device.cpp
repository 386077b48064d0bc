#include "kavro_interface/logic_analyzer_device.h"

#include "base_device/device_error.h"
#include "usb_device/libusb_device.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace Varnel {

static_assert(kUsbFullSpeed == static_cast<uint32_t>(UsbConnectionSpeed::USB_FULL_SPEED));
static_assert(kUsbHighSpeed == static_cast<uint32_t>(UsbConnectionSpeed::USB_HIGH_SPEED));
static_assert(kUsbSuperSpeed == static_cast<uint32_t>(UsbConnectionSpeed::USB_SUPER_SPEED));

namespace {

constexpr uint32_t kSuperSpeedGranularity = 16384;
constexpr uint32_t kGranularity = 4096;
constexpr uint32_t kStreamTimeoutMs = 1000;
constexpr uint64_t kStreamPoolBytes = 1073741824;
constexpr uint64_t kEmptyPoolWindowNs = 5000000000;
// Transfer buffers of a simulated device: at most this many from its pool at
// once (a consumer that falls behind holds many), this many kept for reuse.
constexpr int64_t kSimulationPoolBuffers = 512;
constexpr uint64_t kSimulationKeptBuffers = 64;
// How far past the one transfer it waits for on time a simulated capture's
// data may end before the stop without a line in the log.
constexpr std::chrono::milliseconds kSimulationLagToLog(10);
constexpr int kPingAttempts = 5;
constexpr uint32_t kEepromBlockBytes = 16;
constexpr uint32_t kEepromWipeBytes = 38;

// The leading base-10 integer of `text` (optional sign, leading digits, the
// rest ignored), 0 when there is none.
int64_t LeadingInteger(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : value;
}

uint64_t BigEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

} // namespace

const char* RecoverableMemoryException::what() const noexcept {
    return "sample buffer could not be allocated";
}

KavroErrorCode ToKavroErrorCode(UsbDevice::ReadStreamError error) {
    switch (error) {
    case UsbDevice::ReadStreamError::None:
        return KavroErrorCode::NoException;
    case UsbDevice::ReadStreamError::ReadTimeout:
        return KavroErrorCode::ReadTimeoutException;
    case UsbDevice::ReadStreamError::TransferSubmissionFailure:
        return KavroErrorCode::ReadQueueException;
    case UsbDevice::ReadStreamError::OnSpooledError:
        return KavroErrorCode::StartCommandException;
    default:
        return KavroErrorCode::OtherUsbException;
    }
}

LogicAnalyzerDevice::LogicAnalyzerDevice(std::shared_ptr<UsbDevice> usbDevice)
    : mDataCallbacks(std::make_shared<DataCallbacks>()),
      mUsbDevice(std::move(usbDevice)),
      mIsSimulation(false),
      mDeviceId{0, DeviceType::Unknown},
      mErrorCallbacks(std::make_shared<ErrorCallbacks>()) {}

LogicAnalyzerDevice::LogicAnalyzerDevice(DeviceId deviceId)
    : mDataCallbacks(std::make_shared<DataCallbacks>()),
      mIsSimulation(true),
      mDeviceId(deviceId),
      mErrorCallbacks(std::make_shared<ErrorCallbacks>()) {}

LogicAnalyzerDevice::~LogicAnalyzerDevice() {
    if (mReadStreamId.has_value()) {
        VARNEL_LOG_ERROR(Loggers::device, "Read stream {} still running when the device is destroyed",
                         *mReadStreamId);
        mStreamDetached.store(true, std::memory_order_release);
        mUsbDevice->StopBulkReadStream(*mReadStreamId, true);
        mReadStreamId.reset();
    }
    VARNEL_ASSERT(!mSimulationThread.joinable(), "the model driver must join its data thread");
}

void LogicAnalyzerDevice::Initialize() {
    SetDeviceState(DSReady{});
}

void LogicAnalyzerDevice::ResetToDefault() {
    Stop();
}

bool LogicAnalyzerDevice::IsSimulation() const {
    return mIsSimulation;
}

DeviceId LogicAnalyzerDevice::GetDeviceId() const {
    return mDeviceId;
}

void LogicAnalyzerDevice::SetLedColor(uint8_t /*red*/, uint8_t /*green*/, uint8_t /*blue*/) {}

void LogicAnalyzerDevice::Stop() {
    if (mIsSimulation) {
        StopSimulationThread();
        return;
    }
    if (mReadStreamId.has_value()) {
        VARNEL_LOG_DEBUG(Loggers::device, "Stopping Device!");
    }
    StopReadStream();
}

// Real-device bring-up

void LogicAnalyzerDevice::OpenEndpoints(std::initializer_list<uint8_t> required) {
    if (required.size() != 0) {
        std::size_t count = 0;
        for (const UsbEndpoint& endpoint : mUsbDevice->GetEndpoints()) {
            if (std::find(required.begin(), required.end(), endpoint.Address()) != required.end()) {
                ++count;
            }
        }
        if (count != required.size()) {
            throw RecoverableException(fmt::format("Incorrect endpoint count {}", count));
        }
    }
    mCommandOutEndpoint = Detail::FindEndpoint(kCommandOutAddress, *mUsbDevice);
    mCommandInEndpoint = Detail::FindEndpoint(kCommandInAddress, *mUsbDevice);
    mStreamInEndpoint = Detail::FindEndpoint(kStreamInAddress, *mUsbDevice);
}

void LogicAnalyzerDevice::SetDeviceId(uint64_t serial, DeviceType type, std::string_view model) {
    mDeviceId = DeviceId{serial, type};
    VARNEL_LOG_INFO(Loggers::device, "{} Device ID: {:#x}", model, serial);
}

void LogicAnalyzerDevice::OpenFx2Device(std::initializer_list<uint8_t> required, DeviceType type,
                                        std::string_view model) {
    OpenEndpoints(required);
    mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    SetDeviceId(mControllerFeatures->ReadSerialNumber(), type, model);
}

void LogicAnalyzerDevice::RefuseCapture(const char* reason) {
    VARNEL_LOG_ERROR(Loggers::device, "Capture of device {:#x} not started: {}", mDeviceId.mDeviceId, reason);
    NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, reason});
}

bool LogicAnalyzerDevice::CheckConnectionBeforeCapture() {
    std::string reason;
    if (IsConnectedTest(&reason)) {
        return true;
    }
    VARNEL_LOG_ERROR(Loggers::device, "StartSampling failed on first connection test. error: {}", reason);
    NotifyError(mDeviceId, KavroError{KavroErrorCode::DeviceSetupFailureException, {}});
    return false;
}

std::vector<DataSourceDescription> LogicAnalyzerDevice::GetDataSources() const {
    const DeviceSettings settings = GetDeviceSettings();
    std::vector<DataSourceDescription> sources;
    for (uint32_t channel = 0; channel < settings.ChannelCount(); ++channel) {
        const ChannelCapabilities& capabilities =
            settings.ChannelConfigByIndex(channel).GetCapabilities();
        if (capabilities.IsDigitalCapable()) {
            sources.push_back({DataId(fmt::format("{}/digital/{}", mDeviceId.mDeviceId, channel)),
                               DataSourceType::Digital});
        }
        if (capabilities.IsAnalogCapable()) {
            sources.push_back({DataId(fmt::format("{}/analog/{}", mDeviceId.mDeviceId, channel)),
                               DataSourceType::Analog});
        }
    }
    return sources;
}

Graph::RegistrationHandle LogicAnalyzerDevice::RegisterDataCallback(DataCallback callback) {
    return mDataCallbacks->RegisterCallback(std::move(callback));
}

Graph::RegistrationHandle LogicAnalyzerDevice::RegisterErrorCallback(ErrorCallback callback) {
    return mErrorCallbacks->RegisterCallback(std::move(callback));
}

void LogicAnalyzerDevice::NotifyData(DeviceId deviceId, const Buffer& buffer) {
    mDataCallbacks->InvokeCallbacks(deviceId, buffer);
}

void LogicAnalyzerDevice::NotifyError(DeviceId deviceId, const KavroError& error) {
    mErrorCallbacks->InvokeCallbacks(deviceId, error);
}

// Transfer sizing

uint32_t LogicAnalyzerDevice::TransferGranularity() const {
    return GetUsbConnectionSpeed() == UsbConnectionSpeed::USB_SUPER_SPEED ? kSuperSpeedGranularity
                                                                           : kGranularity;
}

uint32_t LogicAnalyzerDevice::HostMaxTransferSize() const {
    const auto* libUsbDevice = dynamic_cast<const LibUsbDevice*>(mUsbDevice.get());
    return libUsbDevice != nullptr ? libUsbDevice->GetMaxTransferSize() : 0;
}

uint32_t LogicAnalyzerDevice::ComputeTransferSize(uint64_t requiredBitRate) {
    const uint64_t granularity = TransferGranularity();
    const uint64_t perTransfer = requiredBitRate / 240;
    const uint64_t ideal = (perTransfer + granularity - 1) / granularity * granularity;
    return AdjustTransferSize(static_cast<uint32_t>(ideal));
}

uint32_t LogicAnalyzerDevice::AdjustTransferSize(uint32_t idealBytes) {
    if (mIsSimulation) {
        return idealBytes;
    }
    uint32_t limit = HostMaxTransferSize();
    if (const auto text = Utilities::GetEnvironmentVariable("VARNEL_USB_TRANSFER_LIMIT")) {
        const int64_t parsed = LeadingInteger(*text);
        if (parsed != 0) {
            VARNEL_LOG_DEBUG(Loggers::device,
                             "VARNEL_USB_TRANSFER_LIMIT used to limit transfer size to {}", parsed);
            limit = static_cast<uint32_t>(parsed);
        }
    }
    if (limit == 0) {
        return idealBytes;
    }
    const uint32_t granularity = TransferGranularity();
    limit = limit / granularity * granularity;
    if (limit == 0) {
        limit = granularity;
    }
    if (idealBytes > limit) {
        VARNEL_LOG_INFO(LoggerHandle{},
                        "ideal transfer size {} bytes exceeds limit {}, capping transfer size.",
                        idealBytes, limit);
        return limit;
    }
    return idealBytes;
}

uint64_t LogicAnalyzerDevice::ReadStreamMemoryBudget(double requiredBitRate) {
    return static_cast<uint64_t>(requiredBitRate * 0.125 * 120);
}

// Read stream

void LogicAnalyzerDevice::OnStreamStarted() {
    {
        std::lock_guard lock(mStreamMutex);
        mStreamStarted = true;
    }
    mStreamStartedCondition.notify_all();
}

void LogicAnalyzerDevice::StartReadStream(uint32_t transferSize, uint64_t memoryBudget) {
    if (mReadStreamId.has_value()) {
        AssertionFailed("!mReadStreamId.has_value()", __PRETTY_FUNCTION__, __FILE__, __LINE__, "");
    }
    if (transferSize == 0 || memoryBudget < transferSize) {
        throw RecoverableException(fmt::format(
            "Read stream needs a transfer size above 0 and a memory budget of at least one "
            "transfer; transfer size {}, memory budget {}",
            transferSize, memoryBudget));
    }
    {
        std::lock_guard lock(mStreamMutex);
        mStreamStarted = false;
    }

    UsbDevice::ReadStreamOptions options;
    options.transferSize = transferSize;
    options.timeoutMs = kStreamTimeoutMs;
    options.maxQueuedBytes = memoryBudget;
    options.memoryPoolBytes = kStreamPoolBytes;
    options.retryOnTimeout = false;
    options.emptyPoolWindowNs = kEmptyPoolWindowNs;
    // The start flag is set whatever the command's result, so this call never
    // waits for a start that cannot come; a failed start arrives through
    // StopCallback.
    options.onSpooled = [this] {
        const bool started = mStreamDetached.load(std::memory_order_acquire)
                                 ? false
                                 : SendStartRecordingCommand();
        OnStreamStarted();
        return started;
    };
    options.onData = [this](Buffer buffer) {
        if (!mStreamDetached.load(std::memory_order_acquire)) {
            HandleReadBuffer(std::move(buffer));
        }
    };
    options.onDone = [this](UsbDevice::ReadStreamError error) {
        OnStreamStarted();
        if (!mStreamDetached.load(std::memory_order_acquire)) {
            StopCallback(error);
        }
    };

    mReadStreamId = mUsbDevice->StartReadStream(mStreamInEndpoint, std::move(options));

    std::unique_lock lock(mStreamMutex);
    mStreamStartedCondition.wait(lock, [this] { return mStreamStarted; });
}

void LogicAnalyzerDevice::StopReadStream() {
    if (!mReadStreamId.has_value()) {
        return;
    }
    mUsbDevice->StopBulkReadStream(*mReadStreamId, true);
    mReadStreamId.reset();
}

void LogicAnalyzerDevice::SendStartSequence() {}

void LogicAnalyzerDevice::SendStopSequence() {}

bool LogicAnalyzerDevice::SendStartRecordingCommand() {
    try {
        SendStartSequence();
    } catch (const RecoverableException&) {
        VARNEL_LOG_ERROR(Loggers::device, "Failed to send start command to device.");
        return false;
    }
    return true;
}

void LogicAnalyzerDevice::HandleReadBuffer(Buffer buffer) {
    NotifyData(mDeviceId, buffer);
}

void LogicAnalyzerDevice::StopCallback(UsbDevice::ReadStreamError error) {
    if (!mIsSimulation) {
        try {
            SendStopSequence();
        } catch (const RecoverableException&) {
            VARNEL_LOG_ERROR(Loggers::device,
                             "Failed to send the stop command to the device. the device might not be responding.");
            // The device may still be streaming: a clean end is not one.
            if (error == UsbDevice::ReadStreamError::None) {
                error = UsbDevice::ReadStreamError::Unknown;
            }
        }
    }
    if (error == UsbDevice::ReadStreamError::None) {
        return;
    }
    const KavroErrorCode code = ToKavroErrorCode(error);
    VARNEL_LOG_ERROR(Loggers::device, "Got error: {} {}", error, code);
    NotifyError(mDeviceId, KavroError{code, {}});
}

std::shared_ptr<uint8_t[]> LogicAnalyzerDevice::AllocateBuffer(uint64_t size) {
    try {
        return std::shared_ptr<uint8_t[]>(new uint8_t[size]);
    } catch (const std::bad_alloc&) {
        throw RecoverableMemoryException();
    }
}

// Device checks

bool LogicAnalyzerDevice::TestFirmwareResponsivnessAndReseed(UsbDevice& usbDevice,
                                                             UsbEndpoint& commandOut,
                                                             UsbEndpoint& commandIn,
                                                             std::string* error) {
    const DeviceType type = usbDevice.GetDeviceType();
    if (type == DeviceType::Kavro4 || type == DeviceType::Kavro8 || type == DeviceType::KavroPro8 ||
        type == DeviceType::KavroPro16) {
        usbDevice.ResetEndpoint(commandIn);
        usbDevice.ReseedDevice(commandOut);
    }
    uint8_t ping[2] = {kPingCommand, kPingPattern};
    usbDevice.Write(commandOut, ping, 2, false, nullptr);
    uint8_t reply = 0;
    usbDevice.Read(commandIn, &reply, 1, nullptr);
    if (reply == kPingAnswer) {
        return true;
    }
    if (error != nullptr) {
        VARNEL_LOG_ERROR(Loggers::device, "ping reply: {:#x}", reply);
        *error = "ping command produced incorrect result";
    }
    return false;
}

bool LogicAnalyzerDevice::IsDeviceResponsive(UsbDevice& usbDevice) {
    const DeviceType type = usbDevice.GetDeviceType();
    const std::size_t expected =
        type == DeviceType::KavroPro8 || type == DeviceType::KavroPro16 ? 3 : 4;
    const std::vector<UsbEndpoint> endpoints = usbDevice.GetEndpoints();
    if (endpoints.size() != expected) {
        throw RecoverableException(
            "Endpoint count is not 4.  The device is likely programmed with firmware from a "
            "different version and must be reconnected.");
    }
    std::size_t recognised = 0;
    for (const UsbEndpoint& endpoint : endpoints) {
        switch (endpoint.Address()) {
        case kCommandOutAddress:
        case kCommandInAddress:
        case kStreamInAddress:
            ++recognised;
            break;
        case kStreamOutAddress:
            if (expected == 3) {
                throw RecoverableException("Detected a stream write EP on a 3 EP device");
            }
            ++recognised;
            break;
        default:
            break;
        }
    }
    if (recognised != expected) {
        for (const UsbEndpoint& endpoint : endpoints) {
            VARNEL_LOG_INFO(LoggerHandle{}, "Endpoint: {}", endpoint.Address());
        }
        throw RecoverableException("Device failed 'IsDeviceResponsive' test; incorrect endpoints");
    }
    UsbEndpoint commandOut = Detail::FindEndpoint(kCommandOutAddress, usbDevice);
    UsbEndpoint commandIn = Detail::FindEndpoint(kCommandInAddress, usbDevice);
    std::string error = "no error";
    for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
        if (TestFirmwareResponsivnessAndReseed(usbDevice, commandOut, commandIn, &error)) {
            return true;
        }
    }
    throw RecoverableException("Device is not responsive, please reconnect the device. error: " +
                               error);
}

bool LogicAnalyzerDevice::IsConnectedTest(std::string* error) {
    if (!mUsbDevice) {
        return false;
    }
    UsbControlSetupPacket setup;
    setup.direction = 0x80;
    setup.requestType = 0x00;
    setup.recipient = 0;
    setup.request = 0x06;    // GET_DESCRIPTOR
    setup.value = 0x0100;    // device descriptor
    uint8_t descriptor[18] = {};
    try {
        if (mUsbDevice->SendControlTransfer(setup, descriptor, sizeof(descriptor), 1000) > 0) {
            return true;
        }
        if (error != nullptr) {
            *error = "bytes transfered was zero.";
        }
    } catch (const DeviceError& failure) {
        if (error != nullptr) {
            *error = failure.message();
        }
    }
    return false;
}

// Simulation thread

void LogicAnalyzerDevice::StartSimulationThread(const char* name, std::function<void()> body) {
    StopSimulationThread();
    ResetInterrupt();
    mSimulationThread = std::thread([this, name, body = std::move(body)] {
        Utilities::SetCurrentThreadName(name);
        try {
            body();
        } catch (const ThreadInterrupted&) {
            // Stop requested.
        } catch (const RecoverableMemoryException&) {
            NotifyError(mDeviceId, KavroError{KavroErrorCode::MemoryException, {}});
        } catch (const std::exception& error) {
            VARNEL_LOG_ERROR(Loggers::device, "Simulation of device {:#x} failed: {}", mDeviceId.mDeviceId,
                             error.what());
            NotifyError(mDeviceId, KavroError{KavroErrorCode::OtherUsbException, error.what()});
        } catch (...) {
            VARNEL_LOG_ERROR(Loggers::device, "Simulation of device {:#x} failed", mDeviceId.mDeviceId);
            NotifyError(mDeviceId, KavroError{KavroErrorCode::OtherUsbException, "simulation failed"});
        }
    });
}

void LogicAnalyzerDevice::StopSimulationThread() {
    if (!mSimulationThread.joinable()) {
        return;
    }
    const SimulationClock::TimePoint stopped = mSimulationClock->Now();
    Interrupt();
    mSimulationThread.join();
    // On time, the data reaches to within one transfer of the stop: the next
    // one is not yet due. A machine too slow for the stream's rate delivers
    // later than the clock, and the capture ends where the data got.
    if (!mSimulationTransferSpan) {
        return;
    }
    const auto behind =
        stopped - (mSimulationStart + std::chrono::nanoseconds(mSimulationDeliveredNanoseconds.load()));
    if (behind > *mSimulationTransferSpan + kSimulationLagToLog) {
        VARNEL_LOG_WARN(Loggers::device,
                        "The simulated device {:#x}'s last transfer before a stop ended behind the clock by "
                        "{:.3f} s: the capture ends there",
                        mDeviceId.mDeviceId, std::chrono::duration<double>(behind).count());
    }
}

void LogicAnalyzerDevice::StartSimulatedCapture(const char* name, uint32_t transferSize, SimulationPacing pacing,
                                                std::function<std::unique_ptr<SimulatedStream>()> makeStream) {
    VARNEL_ASSERT(transferSize > 0, "a simulated capture needs a transfer size");
    // The capture's clock starts once an earlier capture has ended.
    StopSimulationThread();
    const SimulationClock::TimePoint start = mSimulationClock->Now();
    mSimulationStart = start;
    mSimulationTransferSpan = SimulationPacing(pacing).Next(transferSize);
    mSimulationDeliveredNanoseconds = 0;
    StartSimulationThread(name, [this, transferSize, pacing, start, makeStream = std::move(makeStream)]() mutable {
        const std::unique_ptr<SimulatedStream> stream = makeStream();
        if (!mSimulationBuffers || mSimulationBuffers->GetConfiguration().mChunkSizeBytes != transferSize) {
            // Fresh memory costs a page fault per page on first touch; kept
            // buffers have none. Beyond the pool's count, plain allocations.
            MemoryPool::Configuration configuration;
            configuration.mChunkSizeBytes = transferSize;
            configuration.mMaxChunks = kSimulationPoolBuffers;
            configuration.mMaxCachedChunks = kSimulationKeptBuffers;
            configuration.mOnMemoryAvailable = [] {};
            mSimulationBuffers = MemoryPool::Create(std::move(configuration));
        }
        while (true) {
            // The buffer is taken once it is due: while the thread waits it
            // holds none, and the one the consumers let go last is reused.
            const std::optional<std::chrono::nanoseconds> due = pacing.Next(transferSize);
            if (due) {
                SleepUntil(start + *due);
            }
            std::shared_ptr<uint8_t[]> data = mSimulationBuffers->Allocate();
            if (!data) {
                data = AllocateBuffer(transferSize);
            }
            stream->Fill(data.get(), transferSize);
            ThrowIfInterrupted();
            NotifyData(mDeviceId, Buffer{std::move(data), transferSize});
            if (due) {
                mSimulationDeliveredNanoseconds = due->count();
            }
            stream->BufferDelivered();
        }
    });
}

// Progress and waiting

void LogicAnalyzerDevice::ReportInitializationProgress(bool done, double progress) {
    if (done || progress > mLastReportedProgress + 0.05) {
        SetDeviceState(DSInitializing{done ? 1.0 : progress, std::nullopt});
        mLastReportedProgress = progress;
    }
}

void LogicAnalyzerDevice::Interrupt() {
    {
        std::lock_guard lock(mInterruptMutex);
        mInterrupted = true;
    }
    mInterruptCondition.notify_all();
}

void LogicAnalyzerDevice::ResetInterrupt() {
    std::lock_guard lock(mInterruptMutex);
    mInterrupted = false;
}

void LogicAnalyzerDevice::ThrowIfInterrupted() {
    std::lock_guard lock(mInterruptMutex);
    if (mInterrupted) {
        throw ThreadInterrupted();
    }
}

void LogicAnalyzerDevice::SleepUntil(SimulationClock::TimePoint deadline) {
    std::unique_lock lock(mInterruptMutex);
    while (!mInterrupted) {
        if (mSimulationClock->Now() >= deadline) {
            return;
        }
        mSimulationClock->WaitUntil(lock, mInterruptCondition, deadline);
    }
    throw ThreadInterrupted();
}

void LogicAnalyzerDevice::SetSimulationClock(std::shared_ptr<SimulationClock> clock) {
    VARNEL_ASSERT(clock != nullptr, "a simulated capture needs a clock");
    VARNEL_ASSERT(!mSimulationThread.joinable(), "the clock changes only between simulated captures");
    mSimulationClock = std::move(clock);
}

// EEPROM

void LogicAnalyzerDevice::WipeEeprom() {
    VARNEL_ASSERT(mControllerFeatures != nullptr, "no controller features");
    VARNEL_LOG_INFO(Loggers::main, "wiping eeprom");
    std::vector<uint8_t> blank(kEepromWipeBytes, 0xFF);
    mControllerFeatures->WriteEeprom(0, blank);
}

uint32_t LogicAnalyzerDevice::DetectEepromSize() {
    VARNEL_ASSERT(mControllerFeatures != nullptr, "no controller features");
    const uint32_t pageSize = mControllerFeatures->EepromPageSize();
    const uint32_t sizeMax = mControllerFeatures->EepromSizeMax();
    uint8_t signature[kEepromBlockBytes] = {};
    mControllerFeatures->ReadEeprom(0, signature, kEepromBlockBytes);
    const uint64_t signatureHigh = BigEndian64(signature);
    const uint64_t signatureLow = BigEndian64(signature + 8);

    std::vector<uint8_t> page(pageSize);
    uint32_t covered = 0;
    uint32_t block = 0;
    while (covered < sizeMax) {
        // Addresses wrap with the block number (4096 blocks of 16 bytes).
        const auto address = static_cast<uint16_t>((block % 4096) * kEepromBlockBytes);
        mControllerFeatures->ReadEeprom(address, page.data(), static_cast<uint16_t>(pageSize));
        for (uint32_t offset = 0; offset + kEepromBlockBytes <= pageSize;
             offset += kEepromBlockBytes, ++block) {
            if (block == 0) {
                continue;  // the signature itself
            }
            if (BigEndian64(&page[offset]) == signatureHigh &&
                BigEndian64(&page[offset + 8]) == signatureLow) {
                return (block % 4096) * kEepromBlockBytes;
            }
        }
        covered += pageSize;
    }
    return covered;
}

std::vector<uint8_t> LogicAnalyzerDevice::ReadEepromContents() {
    if (!mControllerFeatures) {
        return {};
    }
    const uint32_t size = DetectEepromSize();
    const uint32_t pageSize = mControllerFeatures->EepromPageSize();
    std::vector<uint8_t> contents(size);
    for (uint32_t address = 0; address < size; address += pageSize) {
        const uint32_t count = std::min(pageSize, size - address);
        mControllerFeatures->ReadEeprom(static_cast<uint16_t>(address), contents.data() + address,
                                        static_cast<uint16_t>(count));
    }
    return contents;
}

namespace Detail {

UsbEndpoint FindEndpoint(uint8_t address, UsbDevice& usbDevice) {
    for (const UsbEndpoint& endpoint : usbDevice.GetEndpoints()) {
        if (endpoint.Address() == address) {
            return endpoint;
        }
    }
    VARNEL_LOG_ERROR(Loggers::device, "EP {} not found", address);
    throw UsbUnknownError(fmt::format("EP {} not found", address));
}

uint32_t GetGpifBitWidthForDevice(DeviceType deviceType) {
    switch (deviceType) {
    case DeviceType::Kavro:
        return 8;
    case DeviceType::Kavro16:
    case DeviceType::Kavro4:
    case DeviceType::Kavro8:
        return 16;
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16:
    case DeviceType::Mso:
        return 32;
    default:
        VARNEL_FAIL("Unsupported");
    }
}

} // namespace Detail

} // namespace Varnel
