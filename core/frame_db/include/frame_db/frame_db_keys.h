#pragma once

// Byte layout of every key of the frame database. A key is a tuple of typed
// elements written in an order-preserving form, so that the store's byte-wise
// key order is the tuples' order; its first element is the directory number.
//
// Element forms (first byte is the type code):
//   byte string 0x01 / text 0x02: the bytes, each 0x00 as 0x00 0xFF, then 0x00
//   nested primary key: 0x05, uint128 start time, uint64 frame index, 0x00
//   integers: 0x14 zero; 0x15 + 1 byte (1..255); 0x1C + 8 bytes big-endian;
//     0x1D + count (9..16) + bytes (uint128 above 2^64 - 1 only);
//     0x13 + low byte of v - 1 (-255..-1); 0x0C + 8 bytes of v - 1 (<= -256)
//   double 0x21 + 8 bytes (all bits inverted when negative, else sign flipped)
//   boolean: 0x26 true, 0x27 false (true sorts first)
//
// Directories: 1 frame rows, 2 column index, 3 column registry, 4..13 n-gram
// postings (even) and n-gram sets (odd), 14 frame-type registry. Every key of
// directory d lies in [0x15 d, 0x15 d 0xFF).
//
// A posting entry (directories 2 and 4, 6, 8, 10, 12) names a frame by the
// nested primary key that ends its key. Its value is empty for that frame
// alone; else it is a posting list that goes on with further frames in
// ascending primary-key order (AppendPostingListValue). The entries of one
// column and n-gram (or value) never overlap: every frame of an entry comes
// after every frame of the entries before it.

#include "graph_data/frame_query_records.h"
#include "graph_data/frame_v2_data.h"

#include "varnel_base/graph_time.h"

#include <absl/numeric/int128.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace Varnel::FrameDB {

using Uint128 = absl::uint128;
using PrimaryKey = std::tuple<Uint128, uint64_t>;
using KeyBytes = std::vector<uint8_t>;

namespace Directories {
inline constexpr uint8_t kFrameRows = 1;
inline constexpr uint8_t kColumnIndex = 2;
inline constexpr uint8_t kColumnRegistry = 3;
inline constexpr uint8_t kByteNgrams = 4;
inline constexpr uint8_t kTextNgrams = 6;
inline constexpr uint8_t kIntegerByteNgrams = 8;
inline constexpr uint8_t kIntegerDecimalNgrams = 10;
inline constexpr uint8_t kFloatDecimalNgrams = 12;
inline constexpr uint8_t kFrameTypes = 14;
} // namespace Directories

void AppendKeyUint8(uint8_t value, KeyBytes& key);
void AppendKeyUint64(uint64_t value, KeyBytes& key);
void AppendKeyInt64(int64_t value, KeyBytes& key);
void AppendKeyUint128(Uint128 value, KeyBytes& key);
void AppendKeyDouble(double value, KeyBytes& key);
void AppendKeyBool(bool value, KeyBytes& key);
void AppendKeyString(std::string_view value, KeyBytes& key);
void AppendKeyBytes(std::span<const uint8_t> value, KeyBytes& key);
// 0x05, the two primary-key elements, 0x00.
void AppendKeyNested(const PrimaryKey& primaryKey, KeyBytes& key);

// Number of significant bits; `value` must not be 0.
[[nodiscard]] int BitLength(Uint128 value);

// Truncating, saturating conversion: not greater than 0 (or NaN) gives 0,
// 2^128 or more gives 2^128 - 1.
[[nodiscard]] Uint128 DoubleToUint128(double value);

// Milliseconds (as unsigned) times 10^9 plus the fraction times 10^9,
// truncated; a fraction product that is not positive adds nothing.
[[nodiscard]] Uint128 GraphTimeToPicoseconds(const Graph::GraphTime& time);

[[nodiscard]] PrimaryKey MakePrimaryKey(const Graph::GraphTime& time, uint64_t frameIndex);

// Kinds of stored field values; the names are also the JSON text.
namespace ColumnType_impl {
enum class ColumnType : uint8_t {
    ByteString = 0,
    UnicodeString = 1,
    Int64 = 2,
    Float64 = 3,
    Boolean = 4,
};
} // namespace ColumnType_impl
using ColumnType = ColumnType_impl::ColumnType;

// Throws std::runtime_error "No such string" outside the five values.
[[nodiscard]] std::string_view ColumnTypeName(ColumnType type);
// Throws std::runtime_error "No such value" for any text but the five names.
[[nodiscard]] ColumnType ColumnTypeFromName(std::string_view name);

[[nodiscard]] ColumnType ColumnTypeOf(const Graph::FrameV2Value& value);
[[nodiscard]] ColumnType ColumnTypeOf(const Graph::FrameSearchSubstringValue& value);
// The n-gram posting directory searched for a substring kind; its n-gram set
// is the next directory. Asking for ByteStringBinary (no index) is a broken
// invariant.
[[nodiscard]] uint8_t DirectoryOf(const Graph::FrameSearchSubstringValue& value);

// One column of the registry: a field name with the kind of its values.
struct ColumnMetadataEntry {
    std::string mName;
    ColumnType mType = ColumnType::ByteString;

    [[nodiscard]] bool operator==(const ColumnMetadataEntry& other) const = default;
};

struct ColumnMetadataEntryHash {
    [[nodiscard]] std::size_t operator()(const ColumnMetadataEntry& entry) const;
};

// Compact {"name":...,"type":...} text, members in that order.
void ColumnToJsonText(const ColumnMetadataEntry& column, std::string& out);
// Skips a leading UTF-8 byte order mark; throws SerializationError for text
// that is not JSON, the string reader's error for a missing name and
// "No such value" for an unknown type.
void ColumnFromJsonText(ColumnMetadataEntry& column, std::string_view text);

// A key kept on the heap so RocksDB read options can point at it.
class KeyBound {
public:
    // 0x15 d (0x14 for directory 0), plus `suffix` when given.
    explicit KeyBound(uint8_t directory);
    KeyBound(uint8_t directory, uint8_t suffix);
    explicit KeyBound(KeyBytes bytes);

    [[nodiscard]] const KeyBytes& Bytes() const { return mBytes; }
    [[nodiscard]] std::string_view View() const {
        return {reinterpret_cast<const char*>(mBytes.data()), mBytes.size()};
    }

private:
    KeyBytes mBytes;
};

// Element readers: advance `cursor` past the element and report false on a
// malformed or short element instead of throwing.
bool DecodeByteStringElement(std::string& out, const uint8_t*& cursor, const uint8_t* end);
bool DecodeUint128Element(Uint128& out, const uint8_t*& cursor, const uint8_t* end);
bool DecodeUint64Element(uint64_t& out, const uint8_t*& cursor, const uint8_t* end);
bool DecodeDirectoryElement(uint8_t& out, const uint8_t*& cursor, const uint8_t* end);
// 0x05, start time, frame index, 0x00 (as AppendKeyNested writes it); bytes
// after the terminator are left for the caller.
bool DecodeNestedPrimaryKey(PrimaryKey& out, const uint8_t*& cursor, const uint8_t* end);

// The payload of a text or byte-string element, after its type code: 0x00
// 0xFF gives 0x00, a 0x00 before anything else (or the end) ends it. False
// when the input runs out first.
bool DecodeBytesContent(std::string& out, const uint8_t*& cursor, const uint8_t* end);

// Start time then frame index, without framing: the frame row key after its
// directory.
void AppendPrimaryKey(const PrimaryKey& primaryKey, KeyBytes& key);
bool DecodePrimaryKey(PrimaryKey& out, const uint8_t*& cursor, const uint8_t* end);

// The key of an n-gram posting: directory, column (text), n-gram (bytes for
// the byte directories 2, 4, 8, else text) and, for a whole entry, the nested
// primary key of the frame.
struct NgramIteratorKeyElements {
    uint8_t mDirectory = 0;
    std::string mColumn;
    std::string mNgram;
    std::optional<PrimaryKey> mPrimaryKey;
};

[[nodiscard]] bool IsByteNgramDirectory(uint8_t directory);
// Without a primary key: the prefix of the n-gram's postings.
void AppendNgramIteratorKey(const NgramIteratorKeyElements& elements, KeyBytes& key);
// Reads the elements in order and stops at the first that fails; with
// `withPrimaryKey` the nested primary key too. Bytes after the last element
// are left to the caller.
bool DecodeNgramIteratorKey(NgramIteratorKeyElements& out, bool withPrimaryKey, const uint8_t*& cursor,
                            const uint8_t* end);

// Bytes AppendKeyNested writes for `primaryKey`.
[[nodiscard]] std::size_t NestedKeySize(const PrimaryKey& primaryKey);

// The value of a posting entry whose key names `first`: for each frame of
// `following` (ascending, all above `first`), the LEB128 difference of its
// start time from the frame before it, then the LEB128 difference of its frame
// index from that frame's (modulo 2^64). Nothing for no following frames.
void AppendPostingListValue(const PrimaryKey& first, std::span<const PrimaryKey> following, std::string& value);
// `first` and the frames `value` lists after it, into `out` (replaced); false
// for a value that is cut short or does not ascend.
[[nodiscard]] bool DecodePostingListValue(const PrimaryKey& first, std::string_view value,
                                          std::vector<PrimaryKey>& out);

// Key decoders; std::runtime_error "invalid key" for anything malformed or
// with bytes left over.
[[nodiscard]] PrimaryKey DecodePrimaryKey(std::string_view key);
[[nodiscard]] std::string DecodeDirectoryTextKey(std::string_view key);
// (directory, uint64) keys of the column registry.
[[nodiscard]] uint64_t DecodeDirectoryUint64Key(std::string_view key);

} // namespace Varnel::FrameDB
