#include "waveform_renderer_node/packed_waveform_render.h"

#include "graph_data/base64_vector.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Varnel::Graph {

static_assert(sizeof(WaveformPixel) == kWaveformRenderPixelBytes);

PackedWaveformRender::PackedWaveformRender() : PackedWaveformRender(0) {}

PackedWaveformRender::PackedWaveformRender(uint64_t widthPx)
    : mBuffer(kWaveformRenderHeaderBytes + kWaveformRenderPixelBytes * widthPx),
      mWidthPx(widthPx)
{
    const auto lowWidth = static_cast<uint32_t>(widthPx);
    std::memcpy(mBuffer.data(), &lowWidth, sizeof(lowWidth));
    const WaveformPixel untouched;
    for (uint64_t i = 0; i < widthPx; ++i) {
        std::memcpy(mBuffer.data() + kWaveformRenderHeaderBytes + kWaveformRenderPixelBytes * i,
                    &untouched, sizeof(untouched));
    }
}

WaveformPixel PackedWaveformRender::GetPixel(uint64_t index) const
{
    VARNEL_ASSERT(index < mWidthPx);
    WaveformPixel pixel;
    std::memcpy(&pixel, mBuffer.data() + kWaveformRenderHeaderBytes + kWaveformRenderPixelBytes * index,
                sizeof(pixel));
    return pixel;
}

void PackedWaveformRender::SetPixel(uint64_t index, const WaveformPixel& pixel)
{
    VARNEL_ASSERT(index < mWidthPx);
    std::memcpy(mBuffer.data() + kWaveformRenderHeaderBytes + kWaveformRenderPixelBytes * index,
                &pixel, sizeof(pixel));
}

} // namespace Varnel::Graph

namespace Varnel {
namespace {

// A float member written widened to double. Reading narrows to the nearest
// float: the largest float, written as 3.4028234663852887e38, may parse a few
// units above it and is still read as itself. Beyond the float range by more
// than rounding is refused as the float transfer refuses it.
template <std::size_t N>
void SerializeFloatMember(float& member, const char (&key)[N], SerializeData& data)
{
    if (data.IsWriting()) {
        SerializeField(member, key, data);
        return;
    }
    SerializeData child = Detail::ReadMember(data, key, N - 1);
    if (child.GetValue() == nullptr || !child.GetValue()->IsNumber()) {
        Serialize<float>(member, child);  // throws the float transfer's error
        return;
    }
    const double value = child.GetValue()->GetDouble();
    // Half a unit in the last place above the largest float: the rounding
    // bound of float narrowing.
    constexpr double kFloatRoundingBound = 3.4028235677973366e38;
    const double magnitude = std::fabs(value);
    if (!(magnitude < kFloatRoundingBound)) {
        throw VarnelException("json value is not a finite Number");
    }
    const double largest = std::numeric_limits<float>::max();
    member = static_cast<float>(std::clamp(value, -largest, largest));
}

} // namespace

template <>
void Serialize<Graph::WaveformSamplePoints>(Graph::WaveformSamplePoints& target, SerializeData& data)
{
    Graph::SerializeBase64Field(target.mValueList, "/valueList", data, Graph::Base64Absence::Keep);
    SerializeField(target.mSamplingConfig, "/samplingConfig", data);
}

template <>
void Serialize<Graph::PackedWaveformRender>(Graph::PackedWaveformRender& target, SerializeData& data)
{
    Graph::SerializeBase64Field(target.mBuffer, "/buffer", data, Graph::Base64Absence::Keep);
    SerializeField(target.mSamplePoints, "/samplePoints", data);
    SerializeFloatMember(target.mRailMinVoltage, "/railMinVoltage", data);
    SerializeFloatMember(target.mRailMaxVoltage, "/railMaxVoltage", data);
    SerializeFloatMember(target.mEpsilonVoltage, "/epsilonVoltage", data);
    SerializeField(target.mDataAvailableToLeft, "/dataAvailableToLeft", data);
    SerializeField(target.mDataAvailableToRight, "/dataAvailableToRight", data);
}

} // namespace Varnel
