#include "mso_device/board/mso_firmware_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace Varnel {

namespace {

bool Writing(const ByteBuffer* bb)
{
    return bb->mode != ByteBufferMode_Read;
}

// position <= size holds, so the subtraction cannot wrap.
bool Fits(const ByteBuffer* bb, uint32_t width)
{
    return bb->position <= bb->size && width <= bb->size - bb->position;
}

template <typename Unsigned>
bool SerializeLittleEndian(ByteBuffer* bb, Unsigned* value)
{
    constexpr uint32_t width = sizeof(Unsigned);
    if (!Fits(bb, width)) {
        return false;
    }
    uint8_t* at = bb->data + bb->position;
    if (Writing(bb)) {
        for (uint32_t i = 0; i < width; ++i) {
            at[i] = static_cast<uint8_t>(*value >> (8 * i));
        }
    } else {
        Unsigned result = 0;
        for (uint32_t i = 0; i < width; ++i) {
            result = static_cast<Unsigned>(result | (static_cast<Unsigned>(at[i]) << (8 * i)));
        }
        *value = result;
    }
    bb->position += width;
    return true;
}

template <typename T, typename Unsigned>
bool SerializeAs(ByteBuffer* bb, T* value)
{
    static_assert(sizeof(T) == sizeof(Unsigned));
    auto raw = std::bit_cast<Unsigned>(*value);
    if (!SerializeLittleEndian(bb, &raw)) {
        return false;
    }
    *value = std::bit_cast<T>(raw);
    return true;
}

bool SerializeText(ByteBuffer* bb, char* text, uint32_t capacity, bool strict)
{
    for (uint32_t i = 0; i < capacity; ++i) {
        auto byte = static_cast<uint8_t>(text[i]);
        if (!SerializeUint8(bb, &byte)) {
            return false;
        }
        text[i] = static_cast<char>(byte);
        if (byte == 0) {
            return true;
        }
    }
    if (strict) {
        return false;
    }
    if (!Writing(bb) && capacity > 0) {
        text[capacity - 1] = '\0';
    }
    return true;
}

template <std::size_t N>
bool SerializeText(ByteBuffer* bb, std::array<char, N>& text, bool strict)
{
    return SerializeText(bb, text.data(), static_cast<uint32_t>(N), strict);
}

std::string_view TextUpToNul(const char* text, std::size_t capacity)
{
    const auto* end = std::find(text, text + capacity, '\0');
    return {text, static_cast<std::size_t>(end - text)};
}

} // namespace

ByteBuffer ReadByteBuffer(gsl::span<const uint8_t> bytes)
{
    const auto size = static_cast<uint32_t>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<uint32_t>::max()));
    // A read-mode buffer is never written through.
    return ByteBuffer{ByteBufferMode_Read, const_cast<uint8_t*>(bytes.data()), size, 0};
}

ByteBuffer WriteByteBuffer(gsl::span<uint8_t> bytes)
{
    const auto size = static_cast<uint32_t>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<uint32_t>::max()));
    return ByteBuffer{ByteBufferMode_Write, bytes.data(), size, 0};
}

bool SerializeUint8(ByteBuffer* bb, uint8_t* value)
{
    return SerializeLittleEndian(bb, value);
}

bool SerializeInt8(ByteBuffer* bb, int8_t* value)
{
    return SerializeAs<int8_t, uint8_t>(bb, value);
}

bool SerializeUint16(ByteBuffer* bb, uint16_t* value)
{
    return SerializeLittleEndian(bb, value);
}

bool SerializeUint32(ByteBuffer* bb, uint32_t* value)
{
    return SerializeLittleEndian(bb, value);
}

bool SerializeInt32(ByteBuffer* bb, int32_t* value)
{
    return SerializeAs<int32_t, uint32_t>(bb, value);
}

bool SerializeUint64(ByteBuffer* bb, uint64_t* value)
{
    return SerializeLittleEndian(bb, value);
}

bool SerializeFloat(ByteBuffer* bb, float* value)
{
    return SerializeAs<float, uint32_t>(bb, value);
}

bool SerializeDouble(ByteBuffer* bb, double* value)
{
    return SerializeAs<double, uint64_t>(bb, value);
}

bool SerializeBytes(ByteBuffer* bb, uint8_t* bytes, uint32_t count)
{
    if (!Fits(bb, count)) {
        return false;
    }
    if (count > 0) {
        if (Writing(bb)) {
            std::memcpy(bb->data + bb->position, bytes, count);
        } else {
            std::memcpy(bytes, bb->data + bb->position, count);
        }
    }
    bb->position += count;
    return true;
}

bool SerializeTerminatedString(ByteBuffer* bb, char* text, uint32_t capacity)
{
    return SerializeText(bb, text, capacity, true);
}

bool SerializeTruncatedString(ByteBuffer* bb, char* text, uint32_t capacity)
{
    return SerializeText(bb, text, capacity, false);
}

std::string_view ErrorResponse::Text() const
{
    return TextUpToNul(text.data(), text.size());
}

std::string_view Version::Info() const
{
    return TextUpToNul(info.data(), info.size());
}

std::string_view Version::BuildDate() const
{
    return TextUpToNul(buildDate.data(), buildDate.size());
}

bool SerializeCmdResponse(ByteBuffer* bb, CmdResponse* record)
{
    return SerializeUint8(bb, &record->status) && SerializeUint8(bb, &record->error) &&
           SerializeUint16(bb, &record->length) && record->length <= kCmdResponseMaxPayload &&
           SerializeBytes(bb, record->payload.data(), record->length);
}

bool SerializeErrorResponse(ByteBuffer* bb, ErrorResponse* record)
{
    return SerializeUint8(bb, &record->errorCode) && SerializeUint8(bb, &record->cypressErrorCode) &&
           SerializeUint32(bb, &record->word0) && SerializeUint32(bb, &record->word1) &&
           SerializeText(bb, record->text, true);
}

bool SerializeVersion(ByteBuffer* bb, Version* record)
{
    return SerializeUint8(bb, &record->major) && SerializeUint8(bb, &record->minor) &&
           SerializeUint8(bb, &record->patch) && SerializeText(bb, record->info, false) &&
           SerializeText(bb, record->buildDate, false);
}

bool SerializeScPortState(ByteBuffer* bb, ScPortState* record)
{
    return SerializeUint32(bb, &record->plugCount) && SerializeUint8(bb, &record->byte4) &&
           SerializeUint8(bb, &record->connected) && SerializeUint8(bb, &record->orientation) &&
           SerializeUint16(bb, &record->vid) && SerializeUint16(bb, &record->pid) &&
           SerializeUint32(bb, &record->word12) && SerializeUint8(bb, &record->byte16) &&
           SerializeUint8(bb, &record->cableFlags);
}

bool SerializeScState(ByteBuffer* bb, ScState* record)
{
    for (auto& port : record->ports) {
        if (!SerializeScPortState(bb, &port)) {
            return false;
        }
    }
    return true;
}

bool SerializePdState(ByteBuffer* bb, PdState* record)
{
    return SerializeUint32(bb, &record->pdo);
}

bool SerializeTemperatureState(ByteBuffer* bb, TemperatureState* record)
{
    for (float& value : record->celsius) {
        if (!SerializeFloat(bb, &value)) {
            return false;
        }
    }
    for (uint32_t& value : record->unused) {
        if (!SerializeUint32(bb, &value)) {
            return false;
        }
    }
    return true;
}

bool SerializeWakeReason(ByteBuffer* bb, WakeReason* record)
{
    return SerializeUint32(bb, &record->reason);
}

bool SerializePmicShutdownSource(ByteBuffer* bb, PmicShutdownSource* record)
{
    return SerializeUint8(bb, &record->masks[0]) && SerializeUint8(bb, &record->masks[1]);
}

bool SerializePredicateResponse(ByteBuffer* bb, PredicateResponse* record)
{
    return SerializeUint8(bb, &record->result);
}

bool SerializeDebugWordValue(ByteBuffer* bb, DebugWordValue* record)
{
    return SerializeUint32(bb, &record->value);
}

bool SerializeI2cTransfer(ByteBuffer* bb, I2cTransfer* record)
{
    return SerializeUint8(bb, &record->addr) && SerializeUint8(bb, &record->ch) &&
           SerializeUint8(bb, &record->flags) && SerializeUint16(bb, &record->write_len) &&
           SerializeUint16(bb, &record->read_len) && record->write_len <= kI2cTransferMaxWrite &&
           SerializeBytes(bb, record->data.data(), record->write_len);
}

bool SerializeSpiTransfer(ByteBuffer* bb, SpiTransfer* record)
{
    return SerializeUint8(bb, &record->target) && SerializeUint16(bb, &record->write_len) &&
           SerializeUint16(bb, &record->read_len) && record->write_len <= kSpiTransferMaxWrite &&
           SerializeBytes(bb, record->data.data(), record->write_len);
}

bool SerializeGpioConfigure(ByteBuffer* bb, GpioConfigure* record)
{
    return SerializeUint8(bb, &record->pin) && SerializeUint8(bb, &record->input_en) &&
           SerializeUint8(bb, &record->out_val) && SerializeUint8(bb, &record->drive_high_en) &&
           SerializeUint8(bb, &record->drive_low_en) && SerializeUint8(bb, &record->reserved);
}

bool SerializeHeartbeatDetectionTimer(ByteBuffer* bb, HeartbeatDetectionTimer* record)
{
    return SerializeUint8(bb, &record->enabled) && SerializeUint32(bb, &record->timeout_ms);
}

bool SerializeScPdProcessingEnable(ByteBuffer* bb, ScPdProcessingEnable* record)
{
    return SerializeUint16(bb, &record->enable) && SerializeUint16(bb, &record->disable);
}

bool SerializeSystemMonitorState(ByteBuffer* bb, SystemMonitorState* record)
{
    return SerializeUint8(bb, &record->enable);
}

bool SerializeFanControlState(ByteBuffer* bb, FanControlState* record)
{
    return SerializeUint8(bb, &record->enable);
}

bool SerializeVSysEnable(ByteBuffer* bb, VSysEnable* record)
{
    return SerializeUint8(bb, &record->enable);
}

bool SerializeEventEnable(ByteBuffer* bb, EventEnable* record)
{
    return SerializeUint8(bb, &record->enable);
}

bool SerializeLpmEnable(ByteBuffer* bb, LpmEnable* record)
{
    return SerializeUint8(bb, &record->enable);
}

bool SerializePeekDebugWord(ByteBuffer* bb, PeekDebugWord* record)
{
    return SerializeText(bb, record->name, true);
}

bool SerializePokeDebugWord(ByteBuffer* bb, PokeDebugWord* record)
{
    return SerializeUint32(bb, &record->value) && SerializeText(bb, record->name, true);
}

bool SerializePdUvdmTransfer(ByteBuffer* bb, PdUvdmTransfer* record)
{
    if (!(SerializeUint8(bb, &record->type) && SerializeUint8(bb, &record->pdPortId) &&
          SerializeUint8(bb, &record->flags) && SerializeUint16(bb, &record->vendorUse15Bits) &&
          SerializeUint8(bb, &record->numPDOs))) {
        return false;
    }
    for (uint32_t& pdo : record->pdos) {
        if (!SerializeUint32(bb, &pdo)) {
            return false;
        }
    }
    return SerializeUint8(bb, &record->waitForResponse) && SerializeUint16(bb, &record->responseTimeoutMs);
}

} // namespace Varnel
