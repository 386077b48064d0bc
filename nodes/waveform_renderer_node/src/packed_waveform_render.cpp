#include "waveform_renderer_node/packed_waveform_render.h"

#include "graph_data/render_messages.h"

#include "varnel_base/assertions.h"
#include "varnel_base/base64.h"
#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>

namespace Varnel::Graph {

// The buffer and the sample lists are shipped as they lie in memory.
static_assert(std::endian::native == std::endian::little);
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

std::string EncodeBase64(const uint8_t* bytes, std::size_t length)
{
    std::string text(4 * ((length + 2) / 3), '\0');
    std::size_t written = 0;
    Base64Encode(bytes, length, text.data(), &written, 0);
    text.resize(written);
    return text;
}

// The bytes of a base64 string; kBase64InvalidMessage for text outside the
// alphabet.
std::vector<uint8_t> DecodeBase64(const std::string& text)
{
    std::vector<uint8_t> bytes(3 * ((text.size() + 3) / 4));
    std::size_t length = 0;
    if (Base64Decode(text.data(), text.size(), bytes.data(), &length, 0) != 1) {
        throw VarnelException(std::string(Graph::kBase64InvalidMessage));
    }
    bytes.resize(length);
    return bytes;
}

// A base64 member that, when reading, leaves its target as it is when absent.
template <typename Element, std::size_t N>
void SerializeBase64Member(std::vector<Element>& member, const char (&key)[N], SerializeData& data)
{
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        std::string text = EncodeBase64(reinterpret_cast<const uint8_t*>(member.data()),
                                        member.size() * sizeof(Element));
        Serialize<std::string>(text, child);
        Detail::WriteMember(data, key, N - 1, child);
        return;
    }
    SerializeData child = Detail::ReadMember(data, key, N - 1);
    if (child.GetValue() == nullptr) {
        return;
    }
    std::string text;
    Serialize<std::string>(text, child);
    const std::vector<uint8_t> bytes = DecodeBase64(text);
    if (bytes.size() % sizeof(Element) != 0) {
        throw VarnelException(std::string(Graph::kBase64LengthMessage));
    }
    member.resize(bytes.size() / sizeof(Element));
    std::memcpy(member.data(), bytes.data(), bytes.size());
}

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
    SerializeBase64Member(target.mValueList, "/valueList", data);
    SerializeField(target.mSamplingConfig, "/samplingConfig", data);
}

template <>
void Serialize<Graph::PackedWaveformRender>(Graph::PackedWaveformRender& target, SerializeData& data)
{
    SerializeBase64Member(target.mBuffer, "/buffer", data);
    SerializeField(target.mSamplePoints, "/samplePoints", data);
    SerializeFloatMember(target.mRailMinVoltage, "/railMinVoltage", data);
    SerializeFloatMember(target.mRailMaxVoltage, "/railMaxVoltage", data);
    SerializeFloatMember(target.mEpsilonVoltage, "/epsilonVoltage", data);
    SerializeField(target.mDataAvailableToLeft, "/dataAvailableToLeft", data);
    SerializeField(target.mDataAvailableToRight, "/dataAvailableToRight", data);
}

} // namespace Varnel
