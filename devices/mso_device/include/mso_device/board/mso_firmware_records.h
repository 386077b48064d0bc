#pragma once

// The binary records exchanged with the MSO's USB firmware, and the byte
// buffer through which each is encoded and decoded.
//
// Wire rules: little-endian, no padding, no tags; booleans are one byte. A
// "switch" byte is 0 (off), 1 (query) or 2 (on).
//
// Each record has one routine, Serialize<Record>(ByteBuffer*, Record*), that
// writes the record into the buffer (ByteBufferMode_Write) or fills it from
// the buffer (ByteBufferMode_Read; every non-zero mode writes). A routine
// stops at the first field that does not fit (position + width > size) or
// whose length or terminator check fails, and returns false; fields before
// it stay transferred and `position` stays at the start of the failing
// field. Routines never throw, allocate or log. Plain functions: any thread.
//
// Field names follow the firmware's own record layouts.

#include <gsl/span>

#include <array>
#include <cstdint>
#include <string_view>

namespace Varnel {

enum ByteBufferMode : uint8_t {
    ByteBufferMode_Read = 0,
    ByteBufferMode_Write = 1,
};

// A cursor over bytes it does not own. Invariant: position <= size.
struct ByteBuffer {
    ByteBufferMode mode = ByteBufferMode_Read;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t position = 0;
};

// A read-mode cursor over received bytes (never written through). Spans
// longer than 4 GiB are cut to the first 2^32 - 1 bytes.
[[nodiscard]] ByteBuffer ReadByteBuffer(gsl::span<const uint8_t> bytes);
// A write-mode cursor over a request array.
[[nodiscard]] ByteBuffer WriteByteBuffer(gsl::span<uint8_t> bytes);

// --- Field transfers (each checks its room first; a failure copies nothing) --

bool SerializeUint8(ByteBuffer* bb, uint8_t* value);
bool SerializeInt8(ByteBuffer* bb, int8_t* value);
bool SerializeUint16(ByteBuffer* bb, uint16_t* value);
bool SerializeUint32(ByteBuffer* bb, uint32_t* value);
bool SerializeInt32(ByteBuffer* bb, int32_t* value);
bool SerializeUint64(ByteBuffer* bb, uint64_t* value);
bool SerializeFloat(ByteBuffer* bb, float* value);
bool SerializeDouble(ByteBuffer* bb, double* value);
// `count` raw bytes.
bool SerializeBytes(ByteBuffer* bb, uint8_t* bytes, uint32_t count);
// Text of at most `capacity` bytes, moved byte by byte up to and including
// its first NUL. Succeeds only when a NUL was moved within `capacity` bytes.
bool SerializeTerminatedString(ByteBuffer* bb, char* text, uint32_t capacity);
// As above, but `capacity` bytes without a NUL also succeed; reading then
// sets the last byte (index capacity - 1) to NUL.
bool SerializeTruncatedString(ByteBuffer* bb, char* text, uint32_t capacity);

// --- Command ids ----------------------------------------------------------------

namespace MsoCommands {
inline constexpr uint8_t kGetScState = 2;
inline constexpr uint8_t kScPdProcessingEnable = 3;
inline constexpr uint8_t kHeartbeatDetectionTimer = 5;
inline constexpr uint8_t kSystemMonitorState = 16;
inline constexpr uint8_t kGetTemperatureState = 17;
inline constexpr uint8_t kFanControlState = 32;
inline constexpr uint8_t kGpioConfigure = 193;
inline constexpr uint8_t kPdUvdmTransfer = 213;
inline constexpr uint8_t kFpgaConfigBegin = 214;
inline constexpr uint8_t kFpgaConfigEnd = 215;
inline constexpr uint8_t kFpgaConfigWaitForCompletion = 216;
inline constexpr uint8_t kI2cTransfer = 217;
inline constexpr uint8_t kGpifStart = 218;
inline constexpr uint8_t kSpiTransfer = 221;
inline constexpr uint8_t kGetFirmwareVersion = 222;
inline constexpr uint8_t kHardReset = 224;
inline constexpr uint8_t kVSysEnable = 226;
inline constexpr uint8_t kGetPdState = 227;
inline constexpr uint8_t kEventEnable = 228;
inline constexpr uint8_t kGetWakeReason = 231;
inline constexpr uint8_t kGetPmicShutdownSource = 232;
inline constexpr uint8_t kLpmEnable = 233;
inline constexpr uint8_t kPeekDebugWord = 234;
inline constexpr uint8_t kPokeDebugWord = 235;
inline constexpr uint8_t kResetDebugWords = 236;
// The reply of every command is read with this request id.
inline constexpr uint8_t kReadResponse = 0x01;
} // namespace MsoCommands

// --- Records ------------------------------------------------------------------

inline constexpr uint32_t kCmdResponseMaxPayload = 1020;
inline constexpr uint32_t kI2cTransferMaxWrite = 512;
inline constexpr uint32_t kSpiTransferMaxWrite = 1024;
inline constexpr uint8_t kFirmwareNotReadyErrorCode = 14;

// The reply envelope of every command.
struct CmdResponse {
    uint8_t status = 0;  // set by the firmware, not interpreted
    uint8_t error = 0;   // non-zero: `payload` is an ErrorResponse
    uint16_t length = 0; // at most kCmdResponseMaxPayload
    std::array<uint8_t, kCmdResponseMaxPayload> payload{};

    [[nodiscard]] gsl::span<const uint8_t> Payload() const { return {payload.data(), length}; }
};

// What the firmware returns in place of a result.
struct ErrorResponse {
    uint8_t errorCode = 0;  // 14: not ready (kFirmwareNotReadyErrorCode)
    uint8_t cypressErrorCode = 0;
    uint32_t word0 = 0;  // kept, not interpreted
    uint32_t word1 = 0;  // kept, not interpreted
    std::array<char, 128> text{};  // NUL-terminated on the wire

    // The text up to its first NUL (at most 128 bytes).
    [[nodiscard]] std::string_view Text() const;
};

// Reply of command 222.
struct Version {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    std::array<char, 128> info{};      // truncated text
    std::array<char, 64> buildDate{};  // truncated text

    [[nodiscard]] std::string_view Info() const;
    [[nodiscard]] std::string_view BuildDate() const;
};

// One smart-cable port of the firmware; 17 bytes on the wire.
struct ScPortState {
    uint32_t plugCount = 0;
    uint8_t byte4 = 0;  // not interpreted
    uint8_t connected = 0;
    uint8_t orientation = 0;  // 1 or 2 for a detected plug
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint32_t word12 = 0;  // not interpreted
    uint8_t byte16 = 0;   // not interpreted
    uint8_t cableFlags = 0;
};

inline constexpr uint32_t kSmartCablePortCount = 5;

// Reply of command 2: 85 bytes.
struct ScState {
    std::array<ScPortState, kSmartCablePortCount> ports{};
};

// Reply of command 227: the active power data object of the power port.
struct PdState {
    uint32_t pdo = 0;
};

// Reply of command 17: seven temperatures (FPGA, AFE, ADC, fan controller 0,
// fan controller 1, hot threshold, critical threshold, degrees Celsius) and
// four values the program drops.
struct TemperatureState {
    std::array<float, 7> celsius{};
    std::array<uint32_t, 4> unused{};
};

// Reply of command 231.
struct WakeReason {
    uint32_t reason = 0;
};

// Reply of command 232: two masks of the PMIC's shutdown source register.
struct PmicShutdownSource {
    std::array<uint8_t, 2> masks{};
};

// Reply of commands 226 and 228.
struct PredicateResponse {
    uint8_t result = 0;
};

// Reply of command 234.
struct DebugWordValue {
    uint32_t value = 0;
};

// Request of command 217; the reply payload is the bytes read.
struct I2cTransfer {
    uint8_t addr = 0;  // 7-bit address << 1
    uint8_t ch = 0;
    uint8_t flags = 0;
    uint16_t write_len = 0;  // at most kI2cTransferMaxWrite
    uint16_t read_len = 0;
    std::array<uint8_t, kI2cTransferMaxWrite> data{};
};

// Request of command 221; the reply payload is the bytes read.
struct SpiTransfer {
    uint8_t target = 0;  // 0 "Flash_WE", 1 "Flash_WP"
    uint16_t write_len = 0;  // at most kSpiTransferMaxWrite
    uint16_t read_len = 0;
    std::array<uint8_t, kSpiTransferMaxWrite> data{};
};

// Request of command 193.
struct GpioConfigure {
    uint8_t pin = 0;
    uint8_t input_en = 0;
    uint8_t out_val = 0;
    uint8_t drive_high_en = 0;
    uint8_t drive_low_en = 0;
    uint8_t reserved = 0;  // sent as 0
};

// Request of command 5.
struct HeartbeatDetectionTimer {
    uint8_t enabled = 0;  // switch byte
    uint32_t timeout_ms = 0;
};

// Request of command 3: bit i = smart-cable port i.
struct ScPdProcessingEnable {
    uint16_t enable = 0;
    uint16_t disable = 0;
};

// One switch byte each: commands 16, 32, 226, 228, 233.
struct SystemMonitorState {
    uint8_t enable = 0;
};
struct FanControlState {
    uint8_t enable = 0;
};
struct VSysEnable {
    uint8_t enable = 0;
};
struct EventEnable {
    uint8_t enable = 0;
};
struct LpmEnable {
    uint8_t enable = 0;
};

inline constexpr uint32_t kDebugWordNameCapacity = 24;

// Request of command 234.
struct PeekDebugWord {
    std::array<char, kDebugWordNameCapacity> name{};  // NUL-terminated
};

// Request of command 235.
struct PokeDebugWord {
    uint32_t value = 0;
    std::array<char, kDebugWordNameCapacity> name{};  // NUL-terminated
};

inline constexpr uint32_t kPdUvdmMaxPdos = 6;

// Request and reply of command 213; always 33 bytes on the wire.
struct PdUvdmTransfer {
    uint8_t type = 0;  // 0 send a message, 1 ask for the response, 2 a response
    uint8_t pdPortId = 0;
    uint8_t flags = 0;
    uint16_t vendorUse15Bits = 0;
    uint8_t numPDOs = 0;  // valid data objects, at most kPdUvdmMaxPdos
    std::array<uint32_t, kPdUvdmMaxPdos> pdos{};
    uint8_t waitForResponse = 0;
    uint16_t responseTimeoutMs = 0;
};

bool SerializeCmdResponse(ByteBuffer* bb, CmdResponse* record);
bool SerializeErrorResponse(ByteBuffer* bb, ErrorResponse* record);
bool SerializeVersion(ByteBuffer* bb, Version* record);
bool SerializeScPortState(ByteBuffer* bb, ScPortState* record);
bool SerializeScState(ByteBuffer* bb, ScState* record);
bool SerializePdState(ByteBuffer* bb, PdState* record);
bool SerializeTemperatureState(ByteBuffer* bb, TemperatureState* record);
bool SerializeWakeReason(ByteBuffer* bb, WakeReason* record);
bool SerializePmicShutdownSource(ByteBuffer* bb, PmicShutdownSource* record);
bool SerializePredicateResponse(ByteBuffer* bb, PredicateResponse* record);
bool SerializeDebugWordValue(ByteBuffer* bb, DebugWordValue* record);
bool SerializeI2cTransfer(ByteBuffer* bb, I2cTransfer* record);
bool SerializeSpiTransfer(ByteBuffer* bb, SpiTransfer* record);
bool SerializeGpioConfigure(ByteBuffer* bb, GpioConfigure* record);
bool SerializeHeartbeatDetectionTimer(ByteBuffer* bb, HeartbeatDetectionTimer* record);
bool SerializeScPdProcessingEnable(ByteBuffer* bb, ScPdProcessingEnable* record);
bool SerializeSystemMonitorState(ByteBuffer* bb, SystemMonitorState* record);
bool SerializeFanControlState(ByteBuffer* bb, FanControlState* record);
bool SerializeVSysEnable(ByteBuffer* bb, VSysEnable* record);
bool SerializeEventEnable(ByteBuffer* bb, EventEnable* record);
bool SerializeLpmEnable(ByteBuffer* bb, LpmEnable* record);
bool SerializePeekDebugWord(ByteBuffer* bb, PeekDebugWord* record);
bool SerializePokeDebugWord(ByteBuffer* bb, PokeDebugWord* record);
bool SerializePdUvdmTransfer(ByteBuffer* bb, PdUvdmTransfer* record);

} // namespace Varnel
