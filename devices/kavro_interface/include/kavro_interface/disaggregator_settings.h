#pragma once

// BuildDisaggregatorSettings: the configuration of a capture's disaggregator
// (the layout of the model's raw stream and, per channel in use, its sample
// rate and the time of sample zero), from the device type, the capture's
// channels and rates, and the capture start time.

#include "graph_data/sampling_data.h"

#include "varnel_base/device_type.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Varnel::Graph {

// The channels and rates of one capture.
// TODO: the device node's configuration settings record (enabled channels and
// the selected sample rate) replaces this once it lands; its owner adds the
// overload beside that record, which lives above this library.
struct DisaggregatorCaptureSettings {
    enum class ChannelKind : int32_t { Digital = 0, Analog = 1 };
    struct Channel {
        ChannelKind mType = ChannelKind::Digital;
        int32_t mIndex = 0;
    };

    std::vector<Channel> mEnabledChannels;
    std::optional<double> mDigitalSampleRate;  // Hz
    std::optional<double> mAnalogSampleRate;   // Hz, the converter's rate
};

// Digital channels start at `startTime`; analog channels start earlier by the
// model's fixed delays plus, at the lower analog rates, two sample periods.
// Throws std::out_of_range for a digital channel index outside 0 to 15 and
// for a rate the FPGA models cannot take (negative, not finite or above
// 32 bits), std::invalid_argument when an FPGA model has no rate at all.
// A device type outside the Kavro models is an assertion failure.
[[nodiscard]] DisaggregatorSettingsData BuildDisaggregatorSettings(
    DeviceType deviceType, const DisaggregatorCaptureSettings& settings, GraphTime startTime);

} // namespace Varnel::Graph
