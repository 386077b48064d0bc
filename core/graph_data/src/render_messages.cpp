#include "graph_data/render_messages.h"

#include "varnel_base/base64.h"
#include "varnel_base/type_name.h"
#include "varnel_base/varnel_exception.h"

#include <cstring>
#include <string>

namespace Varnel::Graph {

RenderRequestData::RenderRequestData(uint64_t id, uint64_t widthPx, GraphTime leftEdgeTime,
                                     double secondsPerPx)
    : Data(TypeName()),
      mId(id),
      mWidthPx(widthPx),
      mLeftEdgeTime(leftEdgeTime),
      mSecondsPerPx(secondsPerPx) {}

VARNEL_DEFINE_TYPE_NAME(RenderRequestData, "Varnel::Graph::RenderRequestData")

RenderRequestData::RenderRequestData() : Data(TypeName()) {}

RenderRequestData::~RenderRequestData() = default;

uint64_t RenderRequestData::SizeInBytes() const {
    return 72;
}

VARNEL_DEFINE_TYPE_NAME(AnalogRenderData, "Varnel::Graph::AnalogRenderData")

AnalogRenderData::AnalogRenderData() : Data(TypeName()) {}

AnalogRenderData::~AnalogRenderData() = default;

uint64_t AnalogRenderData::SizeInBytes() const {
    return 144 + 4 * static_cast<uint64_t>(mValueSet.mValues.size()) +
           8 * static_cast<uint64_t>(mLines.size()) + 8 * static_cast<uint64_t>(mLineStrip.size());
}

VARNEL_DEFINE_TYPE_NAME(DigitalRenderData, "Varnel::Graph::DigitalRenderData")

DigitalRenderData::DigitalRenderData() : Data(TypeName()) {}

DigitalRenderData::~DigitalRenderData() = default;

uint64_t DigitalRenderData::SizeInBytes() const {
    return 120 + 8 * static_cast<uint64_t>(mDigitalPrimitives.capacity());
}

} // namespace Varnel::Graph

namespace Varnel {

namespace {

void AppendLittleEndian(std::string& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xFFu));
    }
}

uint32_t ReadLittleEndian(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint32_t FloatBits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float BitsFloat(uint32_t bits) {
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void AppendFields(std::string& bytes, const Graph::AnalogRenderLine& line) {
    AppendLittleEndian(bytes, FloatBits(line.mX0));
    AppendLittleEndian(bytes, FloatBits(line.mY0));
    AppendLittleEndian(bytes, FloatBits(line.mX1));
    AppendLittleEndian(bytes, FloatBits(line.mY1));
}

void AppendFields(std::string& bytes, const Graph::AnalogRenderPoint& point) {
    AppendLittleEndian(bytes, FloatBits(point.mX));
    AppendLittleEndian(bytes, FloatBits(point.mY));
}

void AppendFields(std::string& bytes, const Graph::DigitalPrimitive& primitive) {
    AppendLittleEndian(bytes, static_cast<uint32_t>(primitive.mKind));
    AppendLittleEndian(bytes, static_cast<uint32_t>(primitive.mPixelCount));
}

void ReadFields(const uint8_t* bytes, Graph::AnalogRenderLine& line) {
    line.mX0 = BitsFloat(ReadLittleEndian(bytes));
    line.mY0 = BitsFloat(ReadLittleEndian(bytes + 4));
    line.mX1 = BitsFloat(ReadLittleEndian(bytes + 8));
    line.mY1 = BitsFloat(ReadLittleEndian(bytes + 12));
}

void ReadFields(const uint8_t* bytes, Graph::AnalogRenderPoint& point) {
    point.mX = BitsFloat(ReadLittleEndian(bytes));
    point.mY = BitsFloat(ReadLittleEndian(bytes + 4));
}

void ReadFields(const uint8_t* bytes, Graph::DigitalPrimitive& primitive) {
    primitive.mKind = static_cast<int32_t>(ReadLittleEndian(bytes));
    primitive.mPixelCount = static_cast<int32_t>(ReadLittleEndian(bytes + 4));
}

template <typename Element, std::size_t ElementBytes>
void SerializeBase64Vector(std::vector<Element>& target, SerializeData& data) {
    if (data.IsWriting()) {
        std::string bytes;
        bytes.reserve(target.size() * ElementBytes);
        for (const Element& element : target) {
            AppendFields(bytes, element);
        }
        std::string text(4 * ((bytes.size() + 2) / 3), '\0');
        std::size_t length = 0;
        Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data(),
                     &length, 0);
        text.resize(length);
        Serialize<std::string>(text, data);
        return;
    }
    std::string text;
    Serialize<std::string>(text, data);
    std::vector<uint8_t> bytes(3 * ((text.size() + 3) / 4));
    std::size_t length = 0;
    if (Base64Decode(text.data(), text.size(), bytes.data(), &length, 0) != 1) {
        throw VarnelException(std::string(Graph::kBase64InvalidMessage));
    }
    if (length % ElementBytes != 0) {
        throw VarnelException(std::string(Graph::kBase64LengthMessage));
    }
    target.assign(length / ElementBytes, Element{});
    for (std::size_t i = 0; i < target.size(); ++i) {
        ReadFields(bytes.data() + i * ElementBytes, target[i]);
    }
}

template <typename Element, std::size_t ElementBytes, std::size_t N>
void SerializeBase64Field(std::vector<Element>& member, const char (&key)[N], SerializeData& data) {
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        SerializeBase64Vector<Element, ElementBytes>(member, child);
        Detail::WriteMember(data, key, N - 1, child);
        return;
    }
    SerializeData child = Detail::ReadMember(data, key, N - 1);
    SerializeBase64Vector<Element, ElementBytes>(member, child);
}

} // namespace

template <>
void Serialize<Graph::AnalogRenderData>(Graph::AnalogRenderData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mValueSet, "/valueSet", data);
    SerializeBase64Field<Graph::AnalogRenderLine, 16>(target.mLines, "/lines", data);
    SerializeBase64Field<Graph::AnalogRenderPoint, 8>(target.mLineStrip, "/lineStrip", data);
    SerializeField(target.mMin, "/min", data);
    SerializeField(target.mMax, "/max", data);
}

template <>
void Serialize<Graph::DigitalRenderData>(Graph::DigitalRenderData& target, SerializeData& data) {
    SerializeField(target.mId, "/id", data);
    SerializeField(target.mStartingPx, "/startingPx", data);
    SerializeField(target.mPreviousTransitionTime, "/previousTransitionTime", data);
    SerializeField(target.mNextTransitionTime, "/nextTransitionTime", data);
    SerializeField(target.mMissingDataCountAcrossAllData, "/missingDataCountAcrossAllData", data);
    SerializeBase64Field<Graph::DigitalPrimitive, 8>(target.mDigitalPrimitives, "/digitalPrimitives",
                                                     data);
}

} // namespace Varnel
