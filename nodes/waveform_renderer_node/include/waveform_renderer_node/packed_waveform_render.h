#pragma once

// PackedWaveformRender: the per-pixel voltage summary of oscilloscope
// waveforms over one view, built by one waveform render task and then shared
// read-only inside its WaveformRenderResult.
//
// Pixel buffer (mBuffer, little-endian, shipped byte for byte as base64):
//   bytes 0-3   int32  the low 32 bits of mWidthPx
//   bytes 4-7   int32  0
//   per pixel i, at 8 + 16 * i, four float32: minimum voltage, maximum
//   voltage, rail-minimum voltage, rail-maximum voltage.
// Every float starts at kUntouchedPixelValue: a pixel whose minimum still
// equals it was never drawn, and a maximum above kUnsetMaximumThreshold counts
// as unset. A drawn pixel's rails are those of the waveforms drawn into it
// when they all agree, kRailMinUnknown / kRailMaxUnknown otherwise.

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace Varnel::Graph {

inline constexpr float kUntouchedPixelValue = 1e21F;
inline constexpr float kUnsetMaximumThreshold = 1e20F;
inline constexpr float kRailMinUnknown = std::numeric_limits<float>::min();
inline constexpr float kRailMaxUnknown = std::numeric_limits<float>::max();
inline constexpr uint64_t kWaveformRenderHeaderBytes = 8;
inline constexpr uint64_t kWaveformRenderPixelBytes = 16;

// The voltages of consecutive samples of one waveform; the sample-zero time
// of mSamplingConfig is the time of the first listed sample. JSON:
// "/valueList" (base64 of the float32 values), "/samplingConfig".
struct WaveformSamplePoints {
    std::vector<float> mValueList;
    SamplingConfiguration mSamplingConfig;
};

// The four floats of one pixel column.
struct WaveformPixel {
    float mMinVoltage = kUntouchedPixelValue;
    float mMaxVoltage = kUntouchedPixelValue;
    float mRailMinVoltage = kUntouchedPixelValue;
    float mRailMaxVoltage = kUntouchedPixelValue;
    [[nodiscard]] bool operator==(const WaveformPixel& other) const = default;
};

// JSON members, in order: "/buffer" (base64), "/samplePoints", "/railMinVoltage",
// "/railMaxVoltage", "/epsilonVoltage", "/dataAvailableToLeft",
// "/dataAvailableToRight". mWidthPx is not written.
struct PackedWaveformRender {
    // Width 0: the buffer is the 8-byte header {0, 0}.
    PackedWaveformRender();
    // The header written and every pixel untouched.
    explicit PackedWaveformRender(uint64_t widthPx);

    // Pixel `index` (below mWidthPx, asserted) read from / written to the
    // buffer.
    [[nodiscard]] WaveformPixel GetPixel(uint64_t index) const;
    void SetPixel(uint64_t index, const WaveformPixel& pixel);

    float mRailMinVoltage = kRailMinUnknown;
    float mRailMaxVoltage = kRailMaxUnknown;
    float mEpsilonVoltage = 1.0F;
    bool mDataAvailableToLeft = false;
    bool mDataAvailableToRight = false;
    std::vector<uint8_t> mBuffer;
    uint64_t mWidthPx = 0;
    std::vector<WaveformSamplePoints> mSamplePoints;
};

} // namespace Varnel::Graph

namespace Varnel {

template <> void Serialize<Graph::WaveformSamplePoints>(Graph::WaveformSamplePoints& target,
                                                        SerializeData& data);
// Reading a "/buffer" or "/valueList" that is absent leaves it unchanged;
// text that is not valid base64 throws VarnelException kBase64InvalidMessage,
// a "/valueList" of a byte count that is not a multiple of 4
// kBase64LengthMessage (both of graph_data/render_messages.h).
template <> void Serialize<Graph::PackedWaveformRender>(Graph::PackedWaveformRender& target,
                                                        SerializeData& data);

} // namespace Varnel
