#pragma once

// Assembly of the oscilloscope's analog packets into waveform chunks. The MSO
// streams each waveform of each channel as a run of packets; every packet
// that passed the instrument's checks becomes one Graph::RawWaveformData
// chunk that references the packet's own bytes (nothing is copied or
// converted). A per-channel state decides whether a packet starts,
// continues or ends a waveform, numbers waveforms and chunks, and refuses
// lost, duplicate and orphaned chunks.
//
// Waveform ids: the counter advances when a first chunk brings a packet id
// other than the last first chunk's; every chunk of a waveform carries the
// id its channel took at the waveform's first chunk, so waveforms of two
// channels that interleave keep one id each and their chunks stay in order.
//
// No lock: the owner (the oscilloscope instrument) serializes the calls for
// one state. Log lines go to the mso__scope logger.

#include "mso_device/board/afe_config.h"
#include "mso_device/board/mso_device_constants.h"
#include "mso_device/board/mso_device_signal_offsets.h"
#include "mso_device/instruments/mso_data.h"
#include "mso_device/instruments/oscilloscope_fpga_settings.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/shared_span.h"
#include "waveform_data/waveform_data.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Varnel {

// One analog channel's waveform in progress (all zero when idle).
struct ChannelAssemblyState {
    uint64_t mWaveformId = 0;
    uint64_t mLastPacketId = 0;
    uint64_t mChunkIndex = 0;
    int64_t mNextSample = 0;
    double mSampleRate = 0.0;
    Graph::GraphTime mSampleZeroTime;
    float mTriggerFraction = 0.0F;
    bool mInProgress = false;
};

struct ProcessMsoWaveformDataState {
    std::array<ChannelAssemblyState, MsoConstants::MaxScopeChannels> mChannels{};
    // Packet id of the most recent first chunk on any channel.
    std::optional<uint64_t> mLastFirstChunkId = 0;
    uint64_t mWaveformCounter = 0;
};

// One chunk from one decoded packet on channel packet.mChannel (below 4, the
// caller's check), or empty when the packet is refused: a continuation with
// an old or duplicate packet id, a gap in the packet ids (the rest of that
// waveform is refused too), or a continuation on an idle channel. A first
// chunk while a waveform is in progress abandons it. `data` is the packet's
// payload; it is moved into the chunk. Trigger interpolation (the fraction
// of the crossing between trigger samples 3 and 4) happens only when
// `allowTriggerInterpolation`, the trigger type is an edge or a pulse, flag
// bits 11 and 13 are clear and the packet is a first chunk.
[[nodiscard]] std::optional<Graph::RawWaveformData>
ProcessMsoWaveformData(ProcessMsoWaveformDataState* state, const MsoWaveformData& packet, const uint64_t& callId,
                       const TriggerConfiguration& trigger, const TriggerParameters& triggerParameters,
                       const AnalogSamplingConfiguration& sampling,
                       const ChannelHardwareConfiguration& triggerChannelHardware,
                       const ChannelHardwareConfiguration& packetChannelHardware, const MsoDeviceConstants& constants,
                       Graph::GraphTime timeOfTimestampZero, const MsoDeviceSignalOffsets& signalOffsets,
                       SharedSpanList data, bool allowTriggerInterpolation);

} // namespace Varnel
