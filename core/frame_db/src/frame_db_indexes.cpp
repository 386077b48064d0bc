// The column index (directory 2) and the n-gram substring index (postings in
// an even directory d, distinct n-grams in d + 1).

#include "frame_db_rows.h"

#include "varnel_base/number_text.h"

#include <fmt/format.h>
#include <utf8.h>

namespace Varnel::FrameDB {

namespace {

constexpr const char* kWriteContext = "Failed to write to RocksDB database";
constexpr const char* kColumnIndexContext = "Failed to write column index entry";

// The view borrows the key's bytes, so it must be used before the shared buffer is cleared for the
// next key.
std::string_view View(const KeyBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Lays the key out as directory, column name, value, nested primary key, so frames with equal
// values sit side by side in primary-key order.
template <typename AppendValue>
void WriteColumnIndexEntry(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                           const std::string& name, AppendValue appendValue) {
    KeyBytes& key = state.mKeyBuffer;
    key.clear();
    AppendKeyUint8(Directories::kColumnIndex, key);
    AppendKeyString(name, key);
    appendValue(key);
    // Measured before the primary key goes in: these first bytes are what frames with the same
    // column and value have in common.
    const std::size_t runLength = key.size();
    AppendKeyNested(primaryKey, key);
    sink.Put(View(key), {}, runLength, kColumnIndexContext);
}

// Puts the posting (unless skipped) and the distinct-gram entry of one n-gram;
// `appendGram` appends the n-gram element.
template <typename AppendGram>
void WriteGramEntries(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                      const std::string& name, uint8_t directory, bool skipPostings, AppendGram appendGram) {
    KeyBytes& key = state.mKeyBuffer;
    // Skipping drops only the posting; the distinct entry below is still put, so the n-gram stays
    // listed for its column.
    if (!skipPostings) {
        key.clear();
        AppendKeyUint8(directory, key);
        AppendKeyString(name, key);
        appendGram(key);
        const std::size_t runLength = key.size();
        AppendKeyNested(primaryKey, key);
        sink.Put(View(key), {}, runLength, kWriteContext);
    }
    key.clear();
    AppendKeyUint8(static_cast<uint8_t>(directory + 1), key);
    AppendKeyString(name, key);
    appendGram(key);
    sink.PutDistinct(View(key), kWriteContext);
}

// Slides a window of up to three code points along the text, one code point at a time. Near the
// end the window shrinks, so "aBcd" gives "abc", "bcd", "cd" and "d". Repeats are not filtered
// here: "aaaa" puts "aaa" twice. utf8::next throws on malformed UTF-8, by which time earlier
// n-grams have already gone to the sink.
void WriteTextNgrams(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                     const std::string& name, uint8_t directory, std::string_view text, bool skipPostings) {
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    while (position != end) {
        const char* gramEnd = position;
        for (int units = 0; units < 3 && gramEnd != end; ++units) {
            utf8::next(gramEnd, end);
        }
        state.mNgramText.clear();
        for (const char* byte = position; byte != gramEnd; ++byte) {
            const char c = *byte;
            // Folds ASCII capitals only; the bytes of multi-byte UTF-8 sequences are 0x80 or
            // higher and pass unchanged. A lookup has to fold its n-gram the same way to match.
            state.mNgramText.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
        }
        WriteGramEntries(sink, state, primaryKey, name, directory, skipPostings,
                         [&](KeyBytes& key) { AppendKeyString(state.mNgramText, key); });
        utf8::next(position, end);
    }
}

void WriteByteNgrams(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                     const std::string& name, uint8_t directory, std::span<const uint8_t> bytes,
                     bool skipPostings) {
    for (std::size_t position = 0; position < bytes.size(); ++position) {
        // The window shrinks at the end as it does for text: bytes 01 02 03 04 give 01 02 03, then
        // 02 03 04, 03 04 and 04.
        const std::size_t length = std::min<std::size_t>(3, bytes.size() - position);
        state.mNgramBytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(position),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(position + length));
        WriteGramEntries(sink, state, primaryKey, name, directory, skipPostings,
                         [&](KeyBytes& key) { AppendKeyBytes(state.mNgramBytes, key); });
    }
}

// Indexes the integer as a column value, as decimal text and as eight big-endian two's complement
// bytes. For 258 the text n-grams are "258", "58" and "8", and the bytes end in 01 02.
void WriteIntegerIndexes(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                         const std::string& name, int64_t value) {
    WriteColumnIndexEntry(sink, state, primaryKey, name, [&](KeyBytes& key) { AppendKeyInt64(value, key); });
    state.mNumberText.clear();
    fmt::format_to(std::back_inserter(state.mNumberText), "{}", value);
    // The text view points into mNumberText while n-grams are built in mNgramText, so the two
    // buffers must stay separate.
    WriteTextNgrams(sink, state, primaryKey, name, Directories::kIntegerDecimalNgrams, state.mNumberText, false);
    uint8_t bigEndian[8];
    const auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        bigEndian[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
    WriteByteNgrams(sink, state, primaryKey, name, Directories::kIntegerByteNgrams, bigEndian, false);
}

} // namespace

void WriteFieldIndexes(EntrySink& sink, FrameDB::WriterState& state, const PrimaryKey& primaryKey,
                       const std::string& name, const Graph::FrameV2Value& value) {
    // The case numbers follow the order of the variant's alternatives, as in ColumnTypeOf;
    // reordering the alternatives means changing both. A valueless variant reports variant_npos
    // and lands in the default case.
    switch (value.index()) {
    case 0: {
        const auto& text = std::get<std::string>(value);
        WriteColumnIndexEntry(sink, state, primaryKey, name, [&](KeyBytes& key) { AppendKeyString(text, key); });
        if (!text.empty()) {
            WriteTextNgrams(sink, state, primaryKey, name, Directories::kTextNgrams, text, false);
        }
        break;
    }
    case 1: WriteIntegerIndexes(sink, state, primaryKey, name, std::get<int64_t>(value)); break;
    case 2: {
        const auto& bytes = std::get<Graph::ByteString>(value);
        const std::span<const uint8_t> span(bytes.data(), bytes.size());
        WriteColumnIndexEntry(sink, state, primaryKey, name, [&](KeyBytes& key) { AppendKeyBytes(span, key); });
        if (!span.empty()) {
            // A one-byte value has a single n-gram equal to itself, so its posting would repeat
            // the column index entry above. GramPrefix reads the column index directory for such
            // frames.
            WriteByteNgrams(sink, state, primaryKey, name, Directories::kByteNgrams, span, span.size() == 1);
        }
        break;
    }
    case 3: {
        const double number = std::get<double>(value);
        WriteColumnIndexEntry(sink, state, primaryKey, name, [&](KeyBytes& key) { AppendKeyDouble(number, key); });
        state.mNumberText.clear();
        DoubleToShortestString(state.mNumberText, number);
        WriteTextNgrams(sink, state, primaryKey, name, Directories::kFloatDecimalNgrams, state.mNumberText, false);
        break;
    }
    case 4: {
        const bool flag = std::get<bool>(value);
        WriteColumnIndexEntry(sink, state, primaryKey, name, [&](KeyBytes& key) { AppendKeyBool(flag, key); });
        break;
    }
    default: throw std::bad_variant_access();
    }
}

} // namespace Varnel::FrameDB
