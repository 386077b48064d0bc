#pragma once

// The device side an MSO instrument sees (MsoInstrumentDevice), without a
// device: constants of a pod, a switch for simulation, a fixed id, and an
// interface pointer the test sets (the fake board's, usually). The interface
// is refused with the device's text while mInErrorState is set. Members are
// set by the test before the instrument uses them; the counters and the
// error switch may be touched from any thread.

#include "base_device/device_error.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_part_numbers.h"
#include "mso_device/instruments/mso_instrument_device.h"

#include <atomic>
#include <functional>
#include <optional>

namespace Varnel::MsoTesting {

class FakeInstrumentDevice : public MsoInstrumentDevice {
public:
    static constexpr uint64_t kDeviceId = 123456;

    std::optional<MsoDeviceConstants> GetDeviceConstants() const override { return mConstants; }
    bool IsSimulation() const override { return mSimulated; }
    DeviceId GetDeviceId() const override { return DeviceId{mDeviceId}; }
    Graph::GraphTime GetTimeOfTimestampZero() const override { return mTimestampZero; }
    MsoDeviceSignalOffsets GetSignalOffsets() const override { return mSignalOffsets; }
    // From mTimestampZero and the constants' clock rate, as the device does.
    std::optional<uint64_t> GraphTimeToTimestamp(const Graph::GraphTime& time) const override
    {
        const double seconds = time - mTimestampZero;
        if (seconds < 0.0) {
            return std::nullopt;
        }
        return static_cast<uint64_t>(mConstants.value().mClockRateHz * seconds);
    }
    void WithInterface(const std::function<void(MsoDeviceInterface&)>& function) override
    {
        ++mInterfaceCalls;
        Run(function);
    }
    void WithInterfaceUnguarded(const std::function<void(MsoDeviceInterface&)>& function) override
    {
        ++mUnguardedCalls;
        Run(function);
    }

    std::optional<MsoDeviceConstants> mConstants =
        GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    bool mSimulated = false;
    uint64_t mDeviceId = kDeviceId;
    Graph::GraphTime mTimestampZero = Graph::GraphTime::Now();
    MsoDeviceSignalOffsets mSignalOffsets;
    MsoDeviceInterface* mInterface = nullptr;
    std::atomic<bool> mInErrorState{false};
    std::atomic<int> mInterfaceCalls{0};
    std::atomic<int> mUnguardedCalls{0};

private:
    void Run(const std::function<void(MsoDeviceInterface&)>& function)
    {
        if (mInErrorState) {
            throw DeviceError("Cannot use interface, MsoDevice is in error state.");
        }
        function(*mInterface);
    }
};

} // namespace Varnel::MsoTesting
