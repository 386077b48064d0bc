/*
 * Encodes and decodes the database's binary keys, along with the column registry's JSON and the
 * values of posting lists. A key is a run of elements, each a type code and a payload whose end
 * can be found without outside help, laid out so that comparing bytes orders numbers by value and
 * strings by content. The append functions add to the caller's buffer without clearing it, so a
 * key is built by calling them in element order. The decoders read the elements back in that order
 * through a moving cursor. Stored data depends on the layout, so writer, reader and size
 * calculation have to change together.
 */
#include "frame_db/frame_db_keys.h"

#include "graph_data/frame_json_text.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace Varnel::FrameDB {

namespace {

void AppendBigEndian64(uint64_t value, KeyBytes& key) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        key.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Writes a zero byte as 00 FF and ends with a lone 00, so no length is needed and a string sorts
// before its extensions. With code 02, "a", zero, "b" becomes 02 61 00 FF 62 00. The reserve
// covers the code and the end byte; escapes can still grow the buffer.
void AppendEscaped(uint8_t code, const uint8_t* data, std::size_t size, KeyBytes& key) {
    key.reserve(key.size() + size + 2);
    key.push_back(code);
    for (std::size_t i = 0; i < size; ++i) {
        key.push_back(data[i]);
        if (data[i] == 0x00) {
            key.push_back(0xFF);
        }
    }
    key.push_back(0x00);
}

[[noreturn]] void ThrowInvalidKey() { throw std::runtime_error("invalid key"); }

const uint8_t* Begin(std::string_view key) { return reinterpret_cast<const uint8_t*>(key.data()); }

bool ReadBigEndian(uint64_t& out, int count, const uint8_t*& cursor, const uint8_t* end) {
    if (end - cursor < count) {
        return false;
    }
    out = 0;
    for (int i = 0; i < count; ++i) {
        out = (out << 8) | *cursor++;
    }
    return true;
}

} // namespace

void AppendKeyUint8(uint8_t value, KeyBytes& key) {
    if (value == 0) {
        key.push_back(0x14);
        return;
    }
    key.reserve(key.size() + 2);
    key.push_back(0x15);
    key.push_back(value);
}

// Zero takes one byte, 1 to 255 two, larger values nine: 0 is 14, 5 is 15 05, 256 is 1C 00 00 00
// 00 00 00 01 00. The codes rise with the ranges, which keeps byte order equal to numeric order.
void AppendKeyUint64(uint64_t value, KeyBytes& key) {
    if (value == 0) {
        key.push_back(0x14);
    } else if (value < 256) {
        key.reserve(key.size() + 2);
        key.push_back(0x15);
        key.push_back(static_cast<uint8_t>(value));
    } else {
        key.reserve(key.size() + 9);
        key.push_back(0x1C);
        AppendBigEndian64(value, key);
    }
}

// Negative values use codes below 14 and store v - 1 with unsigned wraparound, so they sort before
// zero and correctly among themselves. -1 is 13 FE, -255 is 13 00, and -256 is 0C FF FF FF FF FF
// FF FE FF.
void AppendKeyInt64(int64_t value, KeyBytes& key) {
    if (value >= 0) {
        AppendKeyUint64(static_cast<uint64_t>(value), key);
        return;
    }
    // v - 1 computed unsigned: the most negative value must not overflow.
    const uint64_t minusOne = static_cast<uint64_t>(value) - 1U;
    if (value >= -255) {
        key.reserve(key.size() + 2);
        key.push_back(0x13);
        key.push_back(static_cast<uint8_t>(minusOne));
    } else {
        key.reserve(key.size() + 9);
        key.push_back(0x0C);
        AppendBigEndian64(minusOne, key);
    }
}

int BitLength(Uint128 value) {
    VARNEL_ASSERT(value != 0);
    const uint64_t high = absl::Uint128High64(value);
    if (high != 0) {
        return 128 - std::countl_zero(high);
    }
    return 64 - std::countl_zero(absl::Uint128Low64(value));
}

// Values that fit 64 bits take the AppendKeyUint64 form. Above that come 1D, a byte count and that
// many big-endian bytes without leading zeros, so a larger count means a larger number. 2^64 has
// 65 bits, hence (65 + 7) / 8 = 9 bytes, and becomes 1D 09 01 and eight zero bytes.
void AppendKeyUint128(Uint128 value, KeyBytes& key) {
    if (value == 0) {
        key.push_back(0x14);
        return;
    }
    const int bits = BitLength(value);
    if (bits <= 64) {
        AppendKeyUint64(absl::Uint128Low64(value), key);
        return;
    }
    const int count = (bits + 7) / 8;
    key.reserve(key.size() + 2 + static_cast<std::size_t>(count));
    key.push_back(0x1D);
    key.push_back(static_cast<uint8_t>(count));
    for (int i = count - 1; i >= 0; --i) {
        key.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void AppendKeyDouble(double value, KeyBytes& key) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    // Setting the sign bit lifts positive numbers above negative ones; negatives are inverted
    // whole because a larger magnitude must sort lower. 1.0 gives BF F0 and zeros, -1.0 gives 40
    // 0F and then FF bytes. -0.0 and 0.0 get different keys, next to each other.
    if ((bits >> 63) != 0) {
        bits = ~bits;
    } else {
        bits ^= 0x8000000000000000ULL;
    }
    key.reserve(key.size() + 9);
    key.push_back(0x21);
    AppendBigEndian64(bits, key);
}

void AppendKeyBool(bool value, KeyBytes& key) { key.push_back(value ? 0x26 : 0x27); }

void AppendKeyString(std::string_view value, KeyBytes& key) {
    AppendEscaped(0x02, reinterpret_cast<const uint8_t*>(value.data()), value.size(), key);
}

void AppendKeyBytes(std::span<const uint8_t> value, KeyBytes& key) {
    AppendEscaped(0x01, value.data(), value.size(), key);
}

// Wraps the two elements in 05 and 00 so that they read as one unit at the end of an index key.
// Time 5 with index 0 becomes 05 15 05 14 00.
void AppendKeyNested(const PrimaryKey& primaryKey, KeyBytes& key) {
    key.push_back(0x05);
    AppendKeyUint128(std::get<0>(primaryKey), key);
    AppendKeyUint64(std::get<1>(primaryKey), key);
    key.push_back(0x00);
}

Uint128 DoubleToUint128(double value) {
    // Written as a negated test so that NaN ends up here too, together with zero and negatives.
    if (!(value > 0.0)) {
        return 0;
    }
    constexpr double kTwo64 = 18446744073709551616.0;
    // Converting a double that does not fit the integer type is undefined in C++, so 2^128 and
    // above are clamped before the casts.
    if (value >= kTwo64 * kTwo64) {
        return absl::Uint128Max();
    }
    if (value < kTwo64) {
        return static_cast<uint64_t>(value);
    }
    // Splits the value into 64-bit halves: for 1.5 * 2^64, high is 1 and low is 2^63. Scaling by a
    // power of two loses no bits.
    const double high = std::floor(value / kTwo64);
    const double low = value - high * kTwo64;
    return absl::MakeUint128(static_cast<uint64_t>(high), static_cast<uint64_t>(low));
}

// One millisecond is 10^9 picoseconds, so 1 ms with a fraction of 0.5 gives 1,500,000,000. The
// product needs 128 bits: 10^12 ms is already 10^21 ps, beyond 2^64. Anything below a picosecond
// is cut off.
Uint128 GraphTimeToPicoseconds(const Graph::GraphTime& time) {
    const Uint128 whole =
        Uint128(static_cast<uint64_t>(time.mUnixTimeMilliseconds)) * Uint128(1'000'000'000U);
    return whole + DoubleToUint128(time.mFractionalMilliseconds * 1e9);
}

PrimaryKey MakePrimaryKey(const Graph::GraphTime& time, uint64_t frameIndex) {
    return {GraphTimeToPicoseconds(time), frameIndex};
}

// These spellings are stored in the column JSON, so changing one makes existing entries
// unreadable.
std::string_view ColumnTypeName(ColumnType type) {
    switch (type) {
    case ColumnType::ByteString: return "ByteString";
    case ColumnType::UnicodeString: return "UnicodeString";
    case ColumnType::Int64: return "Int64";
    case ColumnType::Float64: return "Float64";
    case ColumnType::Boolean: return "Boolean";
    }
    throw std::runtime_error("No such string");
}

// Compares against ColumnTypeName, so the two mappings cannot disagree, but a new type has to be
// added to this list as well.
ColumnType ColumnTypeFromName(std::string_view name) {
    for (const ColumnType type : {ColumnType::ByteString, ColumnType::UnicodeString, ColumnType::Int64,
                                  ColumnType::Float64, ColumnType::Boolean}) {
        if (ColumnTypeName(type) == name) {
            return type;
        }
    }
    throw std::runtime_error("No such value");
}

ColumnType ColumnTypeOf(const Graph::FrameV2Value& value) {
    switch (value.index()) {
    case 0: return ColumnType::UnicodeString;
    case 1: return ColumnType::Int64;
    case 2: return ColumnType::ByteString;
    case 3: return ColumnType::Float64;
    case 4: return ColumnType::Boolean;
    default: VARNEL_FAIL("unknown variant");
    }
    return ColumnType::ByteString;
}

ColumnType ColumnTypeOf(const Graph::FrameSearchSubstringValue& value) {
    namespace S = Graph::FrameSearchSubstringValues;
    if (value.valueless_by_exception()) {
        VARNEL_FAIL("unknown variant");
    }
    return std::visit(
        [](const auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, S::UnicodeString>) {
                return ColumnType::UnicodeString;
            } else if constexpr (std::is_same_v<T, S::IntegerDecimal> ||
                                 std::is_same_v<T, S::IntegerBe2cNibble> ||
                                 std::is_same_v<T, S::IntegerBe2cBinary>) {
                return ColumnType::Int64;
            } else if constexpr (std::is_same_v<T, S::FloatingDecimal>) {
                return ColumnType::Float64;
            } else {
                // Takes in the remaining kinds, so a new kind counts as ByteString here until it
                // gets its own branch. DirectoryOf lists its kinds and fails on an unlisted one.
                return ColumnType::ByteString;
            }
        },
        value);
}

// Picks the posting directory to search. The nibble and binary kinds share the directories of
// whole-byte n-grams. 0 marks a kind without a directory and leads to VARNEL_FAIL.
uint8_t DirectoryOf(const Graph::FrameSearchSubstringValue& value) {
    namespace S = Graph::FrameSearchSubstringValues;
    if (value.valueless_by_exception()) {
        VARNEL_FAIL("unknown variant");
    }
    const uint8_t directory = std::visit(
        [](const auto& kind) -> uint8_t {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, S::UnicodeString>) {
                return Directories::kTextNgrams;
            } else if constexpr (std::is_same_v<T, S::ByteString> || std::is_same_v<T, S::ByteStringNibble> ||
                                 std::is_same_v<T, S::ByteStringBe2cDecimalBytewise>) {
                return Directories::kByteNgrams;
            } else if constexpr (std::is_same_v<T, S::IntegerDecimal>) {
                return Directories::kIntegerDecimalNgrams;
            } else if constexpr (std::is_same_v<T, S::IntegerBe2cNibble> ||
                                 std::is_same_v<T, S::IntegerBe2cBinary>) {
                return Directories::kIntegerByteNgrams;
            } else if constexpr (std::is_same_v<T, S::FloatingDecimal>) {
                return Directories::kFloatDecimalNgrams;
            } else {
                return 0;
            }
        },
        value);
    if (directory == 0) {
        VARNEL_FAIL("unknown variant");
    }
    return directory;
}

std::size_t ColumnMetadataEntryHash::operator()(const ColumnMetadataEntry& entry) const {
    return std::hash<std::string_view>{}(entry.mName) * 31U + static_cast<std::size_t>(entry.mType);
}

void ColumnToJsonText(const ColumnMetadataEntry& column, std::string& out) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("name");
    writer.String(column.mName.data(), static_cast<rapidjson::SizeType>(column.mName.size()));
    writer.Key("type");
    const std::string_view type = ColumnTypeName(column.mType);
    writer.String(type.data(), static_cast<rapidjson::SizeType>(type.size()));
    writer.EndObject();
    out.assign(buffer.GetString(), buffer.GetSize());
}

void ColumnFromJsonText(ColumnMetadataEntry& column, std::string_view text) {
    // Strips a leading UTF-8 byte order mark, one byte at a time in its order; text that opens
    // with a brace is untouched.
    for (const unsigned char mark : {0xEF, 0xBB, 0xBF}) {
        if (!text.empty() && static_cast<unsigned char>(text.front()) == mark) {
            text.remove_prefix(1);
        }
    }
    rapidjson::Document document;
    Graph::ParseJsonText(text, document);
    const auto readString = [&](const char* member) -> std::string {
        // IsObject comes first because RapidJSON allows HasMember and lookup by name only on an
        // object.
        if (!document.IsObject() || !document.HasMember(member) || !document[member].IsString()) {
            throw SerializationError(std::string("column entry has no string \"") + member + "\"");
        }
        const auto& value = document[member];
        return {value.GetString(), value.GetStringLength()};
    };
    // The name is stored before the type is looked up, so an unknown type throws with `column`
    // half changed. Pass a scratch entry, as ColumnIterator::CurrentColumn does.
    column.mName = readString("name");
    column.mType = ColumnTypeFromName(readString("type"));
}

KeyBound::KeyBound(uint8_t directory) { AppendKeyUint8(directory, mBytes); }

// The suffix is one raw byte, not an element. Directory 2 with suffix FF gives 15 02 FF, which
// sorts above keys that go on with an element code.
KeyBound::KeyBound(uint8_t directory, uint8_t suffix) {
    AppendKeyUint8(directory, mBytes);
    mBytes.push_back(suffix);
}

KeyBound::KeyBound(KeyBytes bytes) : mBytes(std::move(bytes)) {}

bool DecodeDirectoryElement(uint8_t& out, const uint8_t*& cursor, const uint8_t* end) {
    if (cursor == end) {
        return false;
    }
    if (*cursor == 0x14) {
        ++cursor;
        out = 0;
        return true;
    }
    if (*cursor == 0x15 && end - cursor >= 2) {
        out = cursor[1];
        cursor += 2;
        return true;
    }
    return false;
}

// Works on copies and stores `out` and `cursor` only on success, so after a failure the caller
// still stands at the start of the element.
bool DecodeUint64Element(uint64_t& out, const uint8_t*& cursor, const uint8_t* end) {
    if (cursor == end) {
        return false;
    }
    const uint8_t code = *cursor;
    const uint8_t* next = cursor + 1;
    uint64_t value = 0;
    if (code == 0x14) {
        value = 0;
    } else if (code == 0x15) {
        if (!ReadBigEndian(value, 1, next, end)) {
            return false;
        }
    } else if (code == 0x1C) {
        if (!ReadBigEndian(value, 8, next, end)) {
            return false;
        }
    } else {
        return false;
    }
    out = value;
    cursor = next;
    return true;
}

bool DecodeUint128Element(Uint128& out, const uint8_t*& cursor, const uint8_t* end) {
    if (cursor == end) {
        return false;
    }
    // Values below 2^64 were written in the 64-bit form, so everything but 1D goes to that
    // decoder.
    if (*cursor != 0x1D) {
        uint64_t value = 0;
        if (!DecodeUint64Element(value, cursor, end)) {
            return false;
        }
        out = value;
        return true;
    }
    const uint8_t* next = cursor + 1;
    if (next == end) {
        return false;
    }
    const int count = *next++;
    // Sixteen bytes fill a Uint128; with more, the leading ones would be shifted out unnoticed.
    if (count < 1 || count > 16 || end - next < count) {
        return false;
    }
    Uint128 value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | Uint128(*next++);
    }
    out = value;
    cursor = next;
    return true;
}

// Undoes AppendEscaped: 00 FF is a zero byte of data, any other 00 is the end. The two cannot be
// confused, because no element code is FF. Input that runs out before the end byte fails. Both
// string codes are accepted, so a caller that needs one kind looks at the first byte beforehand.
bool DecodeByteStringElement(std::string& out, const uint8_t*& cursor, const uint8_t* end) {
    if (cursor == end || (*cursor != 0x01 && *cursor != 0x02)) {
        return false;
    }
    const uint8_t* next = cursor + 1;
    std::string value;
    while (next != end) {
        const uint8_t byte = *next++;
        if (byte != 0x00) {
            value.push_back(static_cast<char>(byte));
            continue;
        }
        if (next != end && *next == 0xFF) {
            value.push_back('\0');
            ++next;
            continue;
        }
        out = std::move(value);
        cursor = next;
        return true;
    }
    return false;
}

bool DecodeNestedPrimaryKey(PrimaryKey& out, const uint8_t*& cursor, const uint8_t* end) {
    const uint8_t* next = cursor;
    Uint128 time = 0;
    uint64_t index = 0;
    // The tests run left to right and move `next` along, so their order is the key layout.
    // `cursor` moves only once the closing 00 has matched.
    if (next == end || *next++ != 0x05 || !DecodeUint128Element(time, next, end) ||
        !DecodeUint64Element(index, next, end) || next == end || *next++ != 0x00) {
        return false;
    }
    out = {time, index};
    cursor = next;
    return true;
}

// Reads a whole frame-row key: bytes left over after the index are an error. The directory is
// decoded to get past it and not compared.
PrimaryKey DecodePrimaryKey(std::string_view key) {
    const uint8_t* cursor = Begin(key);
    const uint8_t* end = cursor + key.size();
    uint8_t directory = 0;
    Uint128 time = 0;
    uint64_t index = 0;
    if (!DecodeDirectoryElement(directory, cursor, end) || !DecodeUint128Element(time, cursor, end) ||
        !DecodeUint64Element(index, cursor, end) || cursor != end) {
        ThrowInvalidKey();
    }
    return {time, index};
}

std::string DecodeDirectoryTextKey(std::string_view key) {
    const uint8_t* cursor = Begin(key);
    const uint8_t* end = cursor + key.size();
    uint8_t directory = 0;
    std::string text;
    if (!DecodeDirectoryElement(directory, cursor, end) || cursor == end || *cursor != 0x02 ||
        !DecodeByteStringElement(text, cursor, end) || cursor != end) {
        ThrowInvalidKey();
    }
    return text;
}

uint64_t DecodeDirectoryUint64Key(std::string_view key) {
    const uint8_t* cursor = Begin(key);
    const uint8_t* end = cursor + key.size();
    uint8_t directory = 0;
    uint64_t value = 0;
    if (!DecodeDirectoryElement(directory, cursor, end) || !DecodeUint64Element(value, cursor, end) ||
        cursor != end) {
        ThrowInvalidKey();
    }
    return value;
}

// Reads the same escapes as DecodeByteStringElement but starts after the type code, which the
// caller has consumed. On failure `cursor` stays put while `out` holds what was read so far.
bool DecodeBytesContent(std::string& out, const uint8_t*& cursor, const uint8_t* end) {
    out.clear();
    const uint8_t* next = cursor;
    while (next != end) {
        const uint8_t byte = *next++;
        if (byte != 0x00) {
            out.push_back(static_cast<char>(byte));
        } else if (next != end && *next == 0xFF) {
            out.push_back('\0');
            ++next;
        } else {
            cursor = next;
            return true;
        }
    }
    return false;
}

void AppendPrimaryKey(const PrimaryKey& primaryKey, KeyBytes& key) {
    AppendKeyUint128(std::get<0>(primaryKey), key);
    AppendKeyUint64(std::get<1>(primaryKey), key);
}

bool DecodePrimaryKey(PrimaryKey& out, const uint8_t*& cursor, const uint8_t* end) {
    const uint8_t* next = cursor;
    Uint128 time = 0;
    uint64_t index = 0;
    if (!DecodeUint128Element(time, next, end) || !DecodeUint64Element(index, next, end)) {
        return false;
    }
    out = {time, index};
    cursor = next;
    return true;
}

// Covers the column index and the byte posting directories; the distinct-gram directories, one
// higher, do not count as bytes here.
bool IsByteNgramDirectory(uint8_t directory) {
    return directory == Directories::kColumnIndex || directory == Directories::kByteNgrams ||
           directory == Directories::kIntegerByteNgrams;
}

void AppendNgramIteratorKey(const NgramIteratorKeyElements& elements, KeyBytes& key) {
    AppendKeyUint8(elements.mDirectory, key);
    AppendKeyString(elements.mColumn, key);
    if (IsByteNgramDirectory(elements.mDirectory)) {
        AppendKeyBytes({reinterpret_cast<const uint8_t*>(elements.mNgram.data()), elements.mNgram.size()}, key);
    } else {
        AppendKeyString(elements.mNgram, key);
    }
    // Without a primary key the result is the prefix shared by the n-gram's postings.
    if (elements.mPrimaryKey) {
        AppendKeyNested(*elements.mPrimaryKey, key);
    }
}

// Writes into `out` and moves `cursor` as it goes, so after false both may be part-way and should
// be dropped. Bytes after the last element are left for the caller to judge.
bool DecodeNgramIteratorKey(NgramIteratorKeyElements& out, bool withPrimaryKey, const uint8_t*& cursor,
                            const uint8_t* end) {
    if (!DecodeDirectoryElement(out.mDirectory, cursor, end)) {
        return false;
    }
    if (cursor == end || *cursor != 0x02) {
        return false;
    }
    ++cursor;
    if (!DecodeBytesContent(out.mColumn, cursor, end)) {
        return false;
    }
    const uint8_t ngramCode = IsByteNgramDirectory(out.mDirectory) ? 0x01 : 0x02;
    if (cursor == end || *cursor != ngramCode) {
        return false;
    }
    ++cursor;
    if (!DecodeBytesContent(out.mNgram, cursor, end)) {
        return false;
    }
    if (!withPrimaryKey) {
        out.mPrimaryKey.reset();
        return true;
    }
    PrimaryKey primaryKey;
    if (!DecodeNestedPrimaryKey(primaryKey, cursor, end)) {
        return false;
    }
    out.mPrimaryKey = primaryKey;
    return true;
}

namespace {

// Has to mirror the three widths of AppendKeyUint64.
std::size_t Uint64ElementSize(uint64_t value) { return value == 0 ? 1 : value < 256 ? 2 : 9; }

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
void AppendVarint(Uint128 value, std::string& out) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(static_cast<uint8_t>(absl::Uint128Low64(value)) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(absl::Uint128Low64(value)));
}

bool ReadVarint(Uint128& out, const uint8_t*& cursor, const uint8_t* end) {
    Uint128 value = 0;
    for (int shift = 0; cursor != end && shift < 128; shift += 7) {
        const uint8_t byte = *cursor++;
        const Uint128 bits = Uint128(byte & 0x7F);
        // At most nineteen bytes are read. The last sits at shift 126, where only two bits fit, so
        // a larger one is refused. Shift 0 is left out because shifting by the full 128 bits is
        // undefined.
        if (shift > 0 && (bits >> (128 - shift)) != 0) {
            return false;
        }
        value |= bits << shift;
        if ((byte & 0x80) == 0) {
            out = value;
            return true;
        }
    }
    return false;
}

} // namespace

// Works out the length AppendKeyNested adds without building the key; the fixed 2 is the opening
// 05 and the closing 00. Time 2^64 with index 300 gives 2 + (2 + 9) + 9 = 22.
std::size_t NestedKeySize(const PrimaryKey& primaryKey) {
    const Uint128 time = std::get<0>(primaryKey);
    std::size_t timeSize = 0;
    if (absl::Uint128High64(time) != 0) {
        timeSize = 2 + static_cast<std::size_t>((BitLength(time) + 7) / 8);
    } else {
        timeSize = Uint64ElementSize(absl::Uint128Low64(time));
    }
    return 2 + timeSize + Uint64ElementSize(std::get<1>(primaryKey));
}

// Stores each key as two varint steps from the one before; `first` is not written, as the entry's
// key carries it. Keys must strictly ascend. The index step wraps modulo 2^64 when time grows and
// the index falls: (100, 7) to (105, 3) is stored as 5 and 2^64 - 4, and the decoder's wrapping
// addition gets 3 back.
void AppendPostingListValue(const PrimaryKey& first, std::span<const PrimaryKey> following, std::string& value) {
    PrimaryKey previous = first;
    for (const PrimaryKey& key : following) {
        VARNEL_ASSERT(previous < key);
        AppendVarint(std::get<0>(key) - std::get<0>(previous), value);
        AppendVarint(std::get<1>(key) - std::get<1>(previous), value);
        previous = key;
    }
}

// An empty value yields `first` alone. After false, `out` still holds the keys decoded so far, so
// the caller has to discard it.
bool DecodePostingListValue(const PrimaryKey& first, std::string_view value, std::vector<PrimaryKey>& out) {
    out.clear();
    out.push_back(first);
    const auto* cursor = reinterpret_cast<const uint8_t*>(value.data());
    const uint8_t* const end = cursor + value.size();
    while (cursor != end) {
        Uint128 timeStep = 0;
        Uint128 indexStep = 0;
        if (!ReadVarint(timeStep, cursor, end) || !ReadVarint(indexStep, cursor, end) ||
            absl::Uint128High64(indexStep) != 0) {
            return false;
        }
        const auto& [time, index] = out.back();
        // Refuses a time that would overflow and a repeated key. Together with the test below for
        // an index that wraps at an unchanged time, this makes the output strictly ascend, which
        // the binary searches in SecondaryIterator::Position need.
        if (timeStep > absl::Uint128Max() - time || (timeStep == 0 && indexStep == 0)) {
            return false;
        }
        const uint64_t nextIndex = index + absl::Uint128Low64(indexStep);
        if (timeStep == 0 && nextIndex < index) {
            return false;
        }
        out.emplace_back(time + timeStep, nextIndex);
    }
    return true;
}

} // namespace Varnel::FrameDB
