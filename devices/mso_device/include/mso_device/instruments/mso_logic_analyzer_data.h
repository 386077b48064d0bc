#pragma once

// The data side of a logic-analyzer smart cable: the map between the cable's
// logical channels and the FPGA's input positions, the decoding of the
// cable's bulk-stream packets into digital messages, and the simulated
// square wave that stands in for a cable on a simulated MSO.
//
// Both classes are owned by the cable's instrument, which supplies what they
// need from the device (time of timestamp zero, signal offsets, the pod's
// smart-cable sample rate) and from its applied configuration; neither
// locks. The decoder is used on the device's stream-processing thread only;
// the simulation is guarded by its owner's simulation mutex.

#include "digital_data/digital_data.h"
#include "mso_device/board/mso_device_signal_offsets.h"
#include "mso_device/instruments/mso_data.h"
#include "mso_device/records/vector_mso_digital_message.h"
#include "mso_device/simulation/simulated_digital_data.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/shared_span.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel {

inline constexpr uint8_t kSmartCableChannelCount = 4;

// The USB-C plug orientation of a smart cable.
VARNEL_REFLECTED_ENUM(SmartCableOrientation, uint32_t, CC1 = 0, CC2 = 1);

// The FPGA input position of a logical channel: the same with CC1, reversed
// with CC2. The map is its own inverse (hardware position to logical
// channel). A channel of 4 or more is a programming error (assertion).
[[nodiscard]] uint8_t SmartCableHardwarePosition(SmartCableOrientation orientation, uint8_t channel);

// Turns a logic-analyzer instrument's digital packets into messages and
// collects them until the next flush. One stream state per logical channel:
// a start packet sets its rate, start time and configuration id, and the
// packets that follow carry them.
class MsoDigitalStreamDecoder {
public:
    // What the instrument knows when a packet arrives.
    struct Context {
        SmartCableOrientation mOrientation = SmartCableOrientation::CC1;
        // mEnable of each logical channel of the applied configuration; none
        // while no configuration has been applied.
        std::optional<std::array<bool, kSmartCableChannelCount>> mEnabled;
        Graph::GraphTime mTimeOfTimestampZero;
        MsoDeviceSignalOffsets mSignalOffsets;
        double mSampleRate = 0.0;  // the pod's smart-cable sample rate
    };

    enum class Outcome {
        Appended,  // one message added to the pending batch
        Dropped,   // logged (or a disabled channel) and ignored; stay healthy
        Failed,    // undecodable: the instrument reports mError as Unknown
    };

    struct Result {
        Outcome mOutcome = Outcome::Dropped;
        std::string mError;  // with Failed
    };

    struct StreamState {
        Graph::SamplingConfiguration mSampling;
        uint32_t mConfigurationId = 0;
        bool mStarted = false;
    };

    // One packet addressed to the instrument (`payload`: the bytes after the
    // header word). Never throws. Failed for a packet that does not decode:
    // too short, a payload offset plus size beyond the payload, or samples
    // that are no valid run-length data ("Error while deserializing digital
    // data: {}"); it logs the text at critical level and dumps the first 64
    // bytes. Dropped, with a log line, for another packet type, a hardware
    // channel above 3, data before any configuration was applied and a
    // continuation before any start packet; silently for a disabled channel
    // (whose start packet still updates the stream state).
    Result HandlePacket(const MsoDataHeader& header, const SharedSpanList& payload, const Context& context);

    // The batch collected since the last call, or null when there is none.
    [[nodiscard]] std::shared_ptr<Graph::VectorMsoDigitalMessage> TakePendingBatch();

    [[nodiscard]] const StreamState& GetStreamState(uint8_t channel) const { return mStreams.at(channel); }

private:
    Result Decode(const MsoDataHeader& header, const SharedSpanList& payload, const Context& context);

    std::array<StreamState, kSmartCableChannelCount> mStreams{};
    std::shared_ptr<Graph::VectorMsoDigitalMessage> mPending;
};

// The simulated streams of a logic-analyzer instrument on a simulated MSO.
class MsoDigitalSimulation {
public:
    struct ChannelState {
        bool mActive = false;
        Graph::SamplingConfiguration mSampling;
        int64_t mSamplesGenerated = 0;
    };

    // Applies a configuration's channel enables at `now`: a newly enabled
    // channel starts at `now` at `sampleRate`; an enabled active one goes on
    // unchanged; a disabled one stops and forgets its sample count.
    void Apply(const std::array<bool, kSmartCableChannelCount>& enabled, const Graph::GraphTime& now,
               double sampleRate);
    // Every channel inactive, rate 0, zero time 0, no samples.
    void Reset();

    // The samples each enabled active channel has due at `now`, at most
    // `mostSeconds` worth per channel and call, one message per channel that
    // has any; the states count them as generated.
    [[nodiscard]] std::vector<MsoDigitalMessage> Poll(const std::array<bool, kSmartCableChannelCount>& enabled,
                                                      uint64_t configurationId, const Graph::GraphTime& now,
                                                      const Graph::GraphTime& timeOfTimestampZero,
                                                      double mostSeconds = MsoSimulation::kLongestCatchUpSeconds);

    [[nodiscard]] const ChannelState& GetChannelState(uint8_t channel) const { return mChannels.at(channel); }
    // The time every enabled active channel's samples reach; none when no
    // channel is both.
    [[nodiscard]] std::optional<Graph::GraphTime> End(const std::array<bool, kSmartCableChannelCount>& enabled) const;

private:
    std::array<ChannelState, kSmartCableChannelCount> mChannels{};
};

} // namespace Varnel
