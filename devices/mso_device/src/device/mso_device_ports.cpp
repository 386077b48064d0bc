// The instrument ports of MsoDevice: attaching and detaching instruments,
// polling the firmware's smart-cable state, and fake instruments.

#include "mso_device/device/mso_device.h"

#include "mso_device/board/component/mso_fpga.h"
#include "mso_device/instruments/mso_instrument.h"
#include "mso_device/instruments/mso_logic_analyzer_instrument.h"

#include "analytics_event/analytics_event.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace Varnel {

namespace {

// Instruments on ports 1 and up are attached and detached here, always on the mailbox thread.
// PollForInstruments compares the firmware's cable state with the port table and calls
// RemoveInstrumentInternal and AddInstrumentInternal to bring the table in line. Fake instruments
// take the same two paths: the public methods send a message, wait for the mailbox to handle it,
// and rethrow a failure on the caller's thread. The table is guarded by mInstrumentsMutex, which
// is held only for short lookups and changes.
constexpr int64_t kSimulationPeriodMicroseconds = 100'000;
constexpr const char* kFakePortText = "fake instruments only supported on instrument indexes >= 1.";
constexpr const char* kFakeTypeText = "Unknown or unsupported fake device type";

bool IsFakePort(uint8_t port)
{
    // Port 0 holds the oscilloscope and is never available for a fake instrument.
    return port >= 1 && port < MsoDevice::kInstrumentPortCount;
}

bool IsFakeType(MsoInstrumentType type)
{
    return type == MsoInstrumentType::DigitalProbe || type == MsoInstrumentType::DiffDigitalProbe;
}

// Port index in bits 5-7, the plug count's low five bits in bits 0-4.
uint8_t ComposeInstrumentId(uint8_t index, uint32_t plugCount)
{
    // Index 2 with plug count 35 gives (2 << 5) | (35 & 0x1F) = 64 | 3 = 67. The count wraps after
    // 32 plugs, so the same port then gets an earlier id again. The index must stay below 8 to fit
    // its three bits.
    return static_cast<uint8_t>((index << 5) | (plugCount & 0x1F));
}

} // namespace

// Returns the new id, or nullopt when the device is in the error state. An index out of range or
// already occupied throws std::runtime_error.
std::optional<uint8_t> MsoDevice::AddInstrumentInternal(uint8_t index, uint32_t plugCount,
                                                        std::shared_ptr<MsoInstrument> instrument)
{
    VARNEL_ASSERT(mMailbox.IsOnMailboxThread());
    if (index < 1 || index >= kInstrumentPortCount) {
        throw std::runtime_error("Invalid instrument index");
    }
    if (std::holds_alternative<DSError>(GetDeviceState())) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mInstrumentsMutex);
        if (mInstruments[index]) {
            throw std::runtime_error("Instrument index is already occupied");
        }
    }
    VARNEL_LOG_INFO(Loggers::mso, "Adding instrument index={}", index);
    // Eight bits of the count are kept here although the id holds only five. PollForInstruments
    // compares this wider value to notice a replugged cable.
    const auto plug = static_cast<uint8_t>(plugCount & 0xFF);
    const MsoInstrumentType type = instrument->GetType();
    if (!IsSimulation()) {
        Analytics::SendEvent("msoSmartCableConnected",
                             {{"port", static_cast<int64_t>(index - 1)},
                              {"plugCount", static_cast<int64_t>(plug)},
                              {"type", std::string(EnumToString(type))},
                              {"deviceId", mDeviceId.mDeviceId}},
                             {});
    }
    const uint8_t id = ComposeInstrumentId(index, plugCount);

    // The port is filled in as a local and moved into the table at the end, so the data path never
    // sees one without its instrument.
    InstrumentPort port;
    port.info.mId = id;
    port.info.mType = type;
    port.info.mFirmwarePlugCount = plug;
    const MsoInstrumentDataSources sources = instrument->GetDataSources();
    for (const std::string& name : sources.digitalDataSources) {
        port.info.mDigitalDataSources.emplace_back(name);
    }
    for (const std::string& name : sources.waveformDataSources) {
        port.info.mWaveformDataSources.emplace_back(name);
    }
    // The callback captures the id, not the port, which is still to be moved. Posting brings the
    // error to the mailbox thread whichever thread reports it.
    port.errorRegistration = instrument->RegisterErrorCallback([this, id](const MsoInstrumentError& error) {
        if (error.mType != MsoInstrumentErrorType::MsoDeviceError) {
            Post(InstrumentErrorEventMessage{id, error});
        }
    });
    // An error raised before the callback was registered would otherwise go unnoticed. Because
    // registration comes first, an error that arrives between the two steps is not lost either.
    if (const auto stored = instrument->GetError(); stored && stored->mType != MsoInstrumentErrorType::MsoDeviceError) {
        Post(InstrumentErrorEventMessage{id, *stored});
    }

    if (!IsSimulation()) {
        // Outside mInstrumentsMutex (never held with the interface lock);
        // only this thread changes the table, so the port stays free.
        try {
            std::lock_guard interfaceLock(mInterfaceLock);
            mInterface.GetFpga().SetSmartCableInstrumentId(static_cast<uint8_t>(index - 1), id);
        } catch (const DeviceError& error) {
            // The lock guard belongs to the try block, so the interface lock is already released
            // when the error is handled.
            HandleDeviceError(MsoStateErrorFromException(error), "MSO Communication Failure");
        }
    } else {
        // The task holds its own reference to the instrument, which keeps it alive while a
        // simulation step runs.
        port.simulationTask = mTaskExecutor->CreateRepeatingTask(
            [instrument](Tasks::TaskHandle&) { instrument->Simulate(); }, "MsoSimulation", 0,
            kSimulationPeriodMicroseconds);
        port.simulationTask.EnableTask();
    }
    // The pointer may be moved only now, after the calls through it and after the simulation
    // lambda has copied it.
    port.instrument = std::move(instrument);
    {
        std::lock_guard lock(mInstrumentsMutex);
        mInstruments[index] = std::move(port);
    }

    VARNEL_LOG_DEBUG(Loggers::mso, "Added instrument id={}, index={}", id, index);
    // The callbacks run after the port is in the table and the mutex is released, so a listener
    // that looks up the id can find it.
    mInstrumentAddedCallbacks->InvokeCallbacks(id);
    VARNEL_LOG_DEBUG(Loggers::mso, "Done calling callbacks");
    return id;
}

void MsoDevice::RemoveInstrumentInternal(uint8_t instrumentId)
{
    VARNEL_ASSERT(mMailbox.IsOnMailboxThread());
    std::optional<InstrumentPort> removed;
    std::size_t index = 0;
    {
        std::lock_guard lock(mInstrumentsMutex);
        // The search starts at 1, so the oscilloscope on port 0 cannot be removed through this
        // method, even with its id.
        for (std::size_t i = 1; i < kInstrumentPortCount; ++i) {
            if (mInstruments[i] && mInstruments[i]->info.mId == instrumentId) {
                // Once the entry is empty the data path can no longer reach the instrument. The
                // port itself lives on in the local variable, so its teardown happens without the
                // mutex.
                removed = std::exchange(mInstruments[i], std::nullopt);
                index = i;
                break;
            }
        }
    }
    if (!removed) {
        throw std::runtime_error("Tried to remove instrument that does not exist");
    }
    VARNEL_LOG_INFO(Loggers::mso, "Removing SC instrument port={}", index - 1);
    if (!IsSimulation()) {
        Analytics::SendEvent("msoSmartCableDisconnected",
                             {{"port", static_cast<int64_t>(index - 1)},
                              {"plugCount", static_cast<int64_t>(removed->info.mFirmwarePlugCount)},
                              {"type", std::string(EnumToString(removed->info.mType))},
                              {"deviceId", mDeviceId.mDeviceId}},
                             {});
    }
    // Outside the lock: a running simulation step is waited for.
    removed->simulationTask.CancelTask();
    // The error registration and the port's reference to the instrument are released before the
    // listeners are told that it is gone.
    removed.reset();
    mInstrumentRemovedCallbacks->InvokeCallbacks(instrumentId);
}

void MsoDevice::PollForInstruments()
{
    VARNEL_ASSERT(mMailbox.IsOnMailboxThread());
    if (IsSimulation()) {
        return;
    }
    ScState state;
    try {
        // The lock covers only this read. AddInstrumentInternal takes the same lock later for each
        // new cable, so it must not be held across the loop.
        std::lock_guard interfaceLock(mInterfaceLock);
        state = mInterface.GetScState();
    } catch (const DeviceError&) {
        return;  // the next plug event or poll tries again
    }
    // The loop works on a copy of the table, so the reference to an entry stays valid after
    // RemoveInstrumentInternal has cleared the real port.
    const auto snapshot = GetInstruments();
    for (uint8_t firmwarePort = 0; firmwarePort < kSmartCablePortCount; ++firmwarePort) {
        // The firmware counts cable ports from 0, while index 0 in the table is the oscilloscope:
        // firmware port 0 is index 1.
        const auto index = static_cast<uint8_t>(firmwarePort + 1);
        const ScPortState& entry = state.ports[firmwarePort];
        const std::optional<MsoInstrumentInfo>& current = snapshot[index];
        if (entry.connected == 0) {
            if (current) {
                RemoveInstrumentInternal(current->mId);
            }
            continue;
        }
        VARNEL_LOG_INFO(Loggers::mso, "Smart Cable connected, fw_port={}", firmwarePort);
        if (current) {
            // An unchanged plug count means the cable has stayed in, so its instrument is kept. A
            // different count means it was unplugged and plugged in again between two polls, and
            // the old instrument must go first because AddInstrumentInternal refuses an occupied
            // index.
            if (current->mFirmwarePlugCount == static_cast<uint8_t>(entry.plugCount & 0xFF)) {
                continue;
            }
            RemoveInstrumentInternal(current->mId);
        }
        // By now a previous instrument has been removed, so skipping the cable here or below
        // leaves the port empty. A later poll looks at it again.
        if (entry.orientation != 1 && entry.orientation != 2) {
            VARNEL_LOG_WARN(Loggers::mso, "Unexpected: smart cable plugged in without orientation information!");
            continue;
        }
        // The vendor id goes into the low 16 bits and the product id into the high 16: vid 0x1234
        // and pid 0x5678 give 0x56781234.
        const auto type = SmartCableTypeFromUsbIds(static_cast<uint32_t>(entry.vid) |
                                                   (static_cast<uint32_t>(entry.pid) << 16));
        if (!type) {
            VARNEL_LOG_WARN(Loggers::mso, "Unexpected: smart cable plugged in with unknown VID/PID: {}/{}", entry.vid,
                            entry.pid);
            continue;
        }
        SmartCableMetadata metadata;
        metadata.mPortNumber = firmwarePort;
        metadata.mOrientation = entry.orientation == 2 ? SmartCableOrientation::CC2 : SmartCableOrientation::CC1;
        metadata.mType = *type;
        metadata.mVersion = MsoFirmwareVersion{0, entry.cableFlags, 0};
        auto instrument = std::make_shared<MsoLogicAnalyzerInstrument>(mDependencyInjector, this, metadata);
        (void)AddInstrumentInternal(index, entry.plugCount, std::move(instrument));
    }
}

uint8_t MsoDevice::AddFakeInstrument(uint8_t port, MsoInstrumentType type)
{
    // The method blocks until the mailbox has handled the message. On the mailbox thread it would
    // wait for itself forever.
    VARNEL_ASSERT(!mMailbox.IsOnMailboxThread());
    if (!IsFakePort(port)) {
        throw std::invalid_argument(kFakePortText);
    }
    if (!IsFakeType(type)) {
        throw std::invalid_argument(kFakeTypeText);
    }
    uint8_t id = 0;
    std::optional<std::string> failure;
    // The message carries pointers to these locals. They stay valid because Get returns only after
    // the handler is done with them.
    mMailbox.Send(AddFakeInstrumentMessage{port, type, &id, &failure}, true).Get();
    if (failure) {
        throw std::runtime_error(*failure);
    }
    return id;
}

void MsoDevice::RemoveFakeInstrument(uint8_t instrumentId)
{
    VARNEL_ASSERT(!mMailbox.IsOnMailboxThread());
    std::optional<std::string> failure;
    // As in AddFakeInstrument, the failure pointer refers to a local that this wait keeps alive.
    // An id that matches no attached instrument comes back as a failure text.
    mMailbox.Send(RemoveFakeInstrumentMessage{instrumentId, &failure}, true).Get();
    if (failure) {
        throw std::runtime_error(*failure);
    }
}

void MsoDevice::Mailbox_RemoveFakeInstrument(const RemoveFakeInstrumentMessage& message)
{
    try {
        RemoveInstrumentInternal(message.instrumentId);
    } catch (const std::runtime_error& error) {
        // Handed over as text: the exception object stays on this thread.
        *message.failure = error.what();
    }
}

void MsoDevice::Mailbox_AddFakeInstrument(const AddFakeInstrumentMessage& message)
{
    // These checks stand outside the try block and throw std::invalid_argument, which is not a
    // std::runtime_error. They therefore reach the caller through the future and not as failure
    // text.
    if (!IsFakePort(message.port)) {
        throw std::invalid_argument(kFakePortText);
    }
    if (!IsFakeType(message.type)) {
        throw std::invalid_argument(kFakeTypeText);
    }
    SmartCableMetadata metadata;
    // The metadata uses the firmware's numbering from 0, so a fake on port 1 gets port number 0,
    // as a real cable there would.
    metadata.mPortNumber = static_cast<uint8_t>(message.port - 1);
    metadata.mType = message.type == MsoInstrumentType::DiffDigitalProbe ? SmartCableType::DiffDigitalProbe
                                                                          : SmartCableType::DigitalProbe;
    auto instrument = std::make_shared<MsoLogicAnalyzerInstrument>(mDependencyInjector, this, metadata);
    try {
        // A fake has no plug count, so 0 is passed and the id depends on the port alone: port 2
        // gives 2 << 5 = 64.
        const auto id = AddInstrumentInternal(message.port, 0, std::move(instrument));
        // The exception is caught just below, so a device in the error state is reported to the
        // caller in the same way as an occupied port.
        if (!id) {
            throw std::runtime_error("Cannot add an instrument, MsoDevice is in error state.");
        }
        *message.result = *id;
    } catch (const std::runtime_error& error) {
        // Handed over as text: the exception object stays on this thread.
        *message.failure = error.what();
    }
}

} // namespace Varnel
