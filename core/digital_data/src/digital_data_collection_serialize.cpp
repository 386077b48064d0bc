// The body of a digital channel store file (file type 100), after the
// archive's 16-byte header. Little-endian fields, no padding:
//   uint8 ready; the body ends when it is 0. Otherwise:
//   float64 sample rate, int64 whole and float64 fractional milliseconds of
//   the sample-zero time;
//   from header version 1 on: uint8 has-left-trim [int64 first kept sample],
//   uint8 has-right-trim [int64 one past the last kept sample; versions 1 to
//   3 stored one less and are converted when read];
//   int64 chunk count, then the chunks, oldest first:
//     versions 2 to 4: int64 begin, int64 end, uint8 start level, uint8 flags,
//       int64 byte count n, n bytes of run entries;
//     versions 0 and 1: int64 begin, int64 end, int64 (unused), int64 rate
//       numerator, int64 rate denominator, int64 n, n bytes of run entries,
//       int64 m, m x (int64, int64, int32) lookup entries, of which the one
//       whose first value is 0 holds the start level.
// Run entries are those of digital/rle.h without packed entries and at most
// 8 bytes each. The open chunk is written as it will look once closed: its
// pending run is coded after its stored entries.

#include "digital_data/digital_data_collection2.h"

#include "digital/rle.h"
#include "packed_data_collection/deque_arena.h"
#include "varnel_base/binary_archive.h"
#include "varnel_base/ratio.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

namespace Varnel::Graph {

namespace {

// A run entry in a store file has at most 8 bytes: runs below 2^55 samples.
constexpr uint64_t kMaxFileRleEntryBytes = 8;
// The entry block grows by at most this much ahead of the bytes that arrived.
constexpr uint64_t kFirstReadBytes = uint64_t{1} << 20;

// A stretch of a loaded chunk's entries filed as one raw chunk: raw chunks
// hold at most 65,535 bytes of entries. Offsets count from the chunk's first
// entry byte.
struct RawPiece {
    SampleInterval mInterval;
    Digital::BitState mStartBitState = Digital::BitState::Low;
    uint64_t mOffset = 0;
    uint64_t mByteCount = 0;
};
constexpr uint64_t kMaxRawPieceBytes = 60'000;

// One chunk's fields as read; its entries are in the caller's buffer.
struct ChunkFields {
    SampleInterval mInterval;
    Digital::BitState mStartBitState = Digital::BitState::Low;
    uint8_t mFlags = 0;
};

// What the load files once every chunk is good, in file order: a raw chunk
// (mGapKind 0) or a chunk with a gap kind, filed as a record. mEntries lie in
// the load's own arena; a record's have the spare bytes records need behind
// them.
struct LoadedPiece {
    SampleInterval mInterval;
    Digital::BitState mStartBitState = Digital::BitState::Low;
    uint8_t mGapKind = 0;
    std::span<uint8_t> mEntries;
};

void CheckConfiguration(const SamplingConfiguration& configuration)
{
    const double rate = configuration.mSampleRate;
    const double fraction = configuration.mSampleZeroTime.mFractionalMilliseconds;
    if (!std::isfinite(rate) || rate <= 0.0 || !std::isfinite(fraction) ||
        std::fabs(fraction) >= 1.0) {
        throw SerializationError("Invalid sampling configuration in digital body");
    }
}

// Reads `count` bytes into `bytes` (replaced; its memory is reused from chunk
// to chunk). The buffer grows by at most kFirstReadBytes, then by what has
// arrived, ahead of the bytes read, so a claimed size the file does not hold
// allocates little before the short read fails.
void ReadBytes(VarnelBinaryInputArchive& archive, uint64_t count, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    uint64_t step = kFirstReadBytes;
    while (bytes.size() < count) {
        const uint64_t offset = bytes.size();
        const uint64_t block = std::min<uint64_t>(step, count - offset);
        bytes.resize(offset + block);
        archive.loadBinary(bytes.data() + offset, static_cast<std::streamsize>(block));
        step = offset + block;
    }
}

// The scan of eight entry bytes that hold run entries of one or two bytes
// only, starting on an entry: which bytes are second bytes, which first bytes
// stand alone or start a pair, and how many bytes the whole entries take (7
// when the last byte starts a pair that goes on beyond the eight).
struct EightBytes {
    uint8_t mSecond = 0;
    uint8_t mSingle = 0;
    uint8_t mPairStart = 0;
    uint8_t mLength = 0;
    uint8_t mEntries = 0;
};

// Indexed by the bytes' bit 6 (bit i for byte i).
const std::array<EightBytes, 256> kEightBytes = [] {
    std::array<EightBytes, 256> table{};
    for (unsigned more = 0; more < 256; ++more) {
        EightBytes& scan = table[more];
        scan.mLength = 8;
        bool second = false;
        for (unsigned i = 0; i < 8; ++i) {
            const auto bit = static_cast<uint8_t>(1u << i);
            if (second) {
                scan.mSecond |= bit;
                second = false;
            } else if ((more & bit) != 0) {
                if (i == 7) {
                    scan.mLength = 7;  // the pair's second byte is beyond the eight
                    break;
                }
                scan.mPairStart |= bit;
                ++scan.mEntries;
                second = true;
            } else {
                scan.mSingle |= bit;
                ++scan.mEntries;
            }
        }
    }
    return table;
}();

// 0xFF in each byte whose bit is set in `mask`.
const std::array<uint64_t, 256> kByteMasks = [] {
    std::array<uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        for (unsigned i = 0; i < 8; ++i) {
            if ((mask & (1u << i)) != 0) {
                table[mask] |= uint64_t{0xFF} << (8 * i);
            }
        }
    }
    return table;
}();

// The sum of the eight bytes of `word`, each below 128.
uint64_t SumOfBytes(uint64_t word)
{
    constexpr uint64_t kEven = 0x00FF00FF00FF00FFu;
    const uint64_t pairs = (word & kEven) + ((word >> 8) & kEven);
    return (pairs * 0x0001000100010001u) >> 48;
}

// The scan of 64 entry bytes that start on an entry: false when a byte has
// bit 7 set (a packed entry or an entry of three bytes or more is among
// them). Otherwise every entry has one or two bytes, and the scan gives the
// samples and the number of the entries that lie wholly inside, and the bytes
// they take (63 when the last byte starts a pair that goes on).
//
// A byte with bit 6 set starts a pair unless it is itself the second byte of
// one; in a stretch of such bytes that begins on an entry, every other byte
// starts a pair, from the stretch's first byte on. Adding the stretch starts
// at even positions to the bit-6 mask carries through exactly the stretches
// that begin at an even position, which tells the two kinds of stretch apart
// for all 64 bytes at once.
bool ScanSixtyFourBytes(const uint8_t* data, uint64_t& samples, uint64_t& entries, uint64_t& length)
{
    uint64_t words[8];
    std::memcpy(words, data, sizeof(words));
    uint64_t any = 0;
    uint64_t more = 0;  // bit i: byte i has bit 6 set
    for (unsigned k = 0; k < 8; ++k) {
        any |= words[k];
        more |= ((((words[k] >> 6) & 0x0101010101010101u) * 0x0102040810204080u) >> 56) << (8 * k);
    }
    if ((any & 0x8080808080808080u) != 0) {
        return false;
    }
    constexpr uint64_t kEvenBits = 0x5555555555555555u;
    const uint64_t starts = more & ~(more << 1);
    const uint64_t fromEven = more & ~(more + (starts & kEvenBits));
    const uint64_t fromOdd = more & ~fromEven;
    const uint64_t pairStarts = (fromEven & kEvenBits) | (fromOdd & ~kEvenBits);
    const uint64_t goesOn = pairStarts >> 63;
    const uint64_t inside = ~(goesOn << 63);
    const uint64_t pairs = pairStarts & inside;
    const uint64_t others = inside & ~pairs;  // bytes of one-byte entries and second bytes
    const uint64_t seconds = pairStarts << 1;
    // Sums of the masked bytes in 16-bit lanes; a pair's value is 128 times
    // its first byte's low six bits plus its second byte.
    constexpr uint64_t kEven = 0x00FF00FF00FF00FFu;
    uint64_t otherSum = 0;
    uint64_t pairSum = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const uint64_t other = words[k] & kByteMasks[(others >> (8 * k)) & 0xFF];
        const uint64_t pair = words[k] & kByteMasks[(pairs >> (8 * k)) & 0xFF];
        otherSum += (other & kEven) + ((other >> 8) & kEven);
        pairSum += (pair & kEven) + ((pair >> 8) & kEven);
    }
    otherSum = (otherSum * 0x0001000100010001u) >> 48;
    pairSum = (pairSum * 0x0001000100010001u) >> 48;
    const auto pairCount = static_cast<uint64_t>(std::popcount(pairs));
    entries = static_cast<uint64_t>(std::popcount(others & ~seconds)) + pairCount;
    samples = entries + otherSum + 128 * (pairSum - 64 * pairCount);
    length = 64 - goesOn;
    return true;
}

// The samples the entries cover; throws when an entry is packed, longer than
// 8 bytes or cut off, or when the total passes `limit`. Cuts the entries into
// raw pieces on entry boundaries on the way. Entries of one or two bytes are
// taken 64 or eight bytes at a time; the rest, the last bytes, and whatever
// comes near a piece boundary or the limit go entry by entry, so every
// refusal is the one the first bad entry gives.
uint64_t CountRunSamples(std::span<const uint8_t> bytes, uint64_t limit, int64_t chunkIndex,
                         const ChunkFields& chunk, std::vector<RawPiece>& pieces)
{
    static_assert(std::endian::native == std::endian::little, "entry bytes are read as little-endian words");
    uint64_t total = 0;
    uint64_t offset = 0;
    RawPiece piece{{chunk.mInterval.mBegin, chunk.mInterval.mBegin}, chunk.mStartBitState, 0, 0};
    Digital::BitState level = chunk.mStartBitState;
    const uint8_t* data = bytes.data();
    const uint64_t size = bytes.size();
    while (offset < size) {
        if (size - offset >= 64 && offset + 64 - piece.mOffset <= kMaxRawPieceBytes) {
            uint64_t samples = 0;
            uint64_t entries = 0;
            uint64_t length = 0;
            if (ScanSixtyFourBytes(data + offset, samples, entries, length) && samples <= limit - total) {
                total += samples;
                piece.mInterval.mEnd += static_cast<int64_t>(samples);
                offset += length;
                piece.mByteCount = offset - piece.mOffset;
                if (entries % 2 == 1) {
                    level = Digital::Opposite(level);
                }
                continue;
            }
        }
        if (size - offset >= 8) {
            uint64_t word = 0;
            std::memcpy(&word, data + offset, sizeof(word));
            if ((word & 0x8080808080808080u) == 0) {
                const uint64_t more = (((word >> 6) & 0x0101010101010101u) * 0x0102040810204080u) >> 56;
                const EightBytes& scan = kEightBytes[more];
                const uint64_t low = word & 0x3F3F3F3F3F3F3F3Fu;
                const uint64_t samples = scan.mEntries + SumOfBytes(low & kByteMasks[scan.mSingle]) +
                                         128 * SumOfBytes(low & kByteMasks[scan.mPairStart]) +
                                         SumOfBytes(word & kByteMasks[scan.mSecond]);
                const uint64_t end = offset + scan.mLength;
                if (samples <= limit - total && end - piece.mOffset <= kMaxRawPieceBytes) {
                    total += samples;
                    piece.mInterval.mEnd += static_cast<int64_t>(samples);
                    piece.mByteCount = end - piece.mOffset;
                    if (scan.mEntries % 2 == 1) {
                        level = Digital::Opposite(level);
                    }
                    offset = end;
                    continue;
                }
            }
        }
        // One entry.
        uint8_t byte = data[offset];
        if ((byte & 0x80) != 0) {
            throw SerializationError(
                fmt::format("Invalid digital chunk {}: packed entry at byte {}", chunkIndex, offset));
        }
        const uint64_t first = offset++;
        uint64_t value = byte & 0x3F;
        bool more = (byte & 0x40) != 0;
        while (more) {
            if (offset >= size || offset - first >= kMaxFileRleEntryBytes) {
                throw SerializationError(fmt::format(
                    "Invalid digital chunk {}: run entry at byte {} is cut off or too long",
                    chunkIndex, first));
            }
            byte = data[offset++];
            value = (value << 7) | (byte & 0x7F);
            more = (byte & 0x80) != 0;
        }
        // value < 2^55, so value + 1 never overflows; the sum is checked
        // against the limit before it can.
        if (value + 1 > limit - total) {
            throw SerializationError(fmt::format(
                "Invalid digital chunk {}: runs cover more than its {} samples", chunkIndex, limit));
        }
        if (offset - piece.mOffset > kMaxRawPieceBytes) {
            pieces.push_back(piece);
            piece = {{piece.mInterval.mEnd, piece.mInterval.mEnd}, level, first, 0};
        }
        total += value + 1;
        piece.mInterval.mEnd += static_cast<int64_t>(value + 1);
        piece.mByteCount = offset - piece.mOffset;
        level = Digital::Opposite(level);
    }
    if (piece.mByteCount > 0) {
        pieces.push_back(piece);
    }
    return total;
}

// The rate fraction of an old chunk, in lowest terms (a zero denominator is
// refused, never asserted).
void NormalizeRatio(int64_t& numerator, int64_t& denominator, int64_t chunkIndex)
{
    try {
        const Ratio ratio(numerator, denominator);
        numerator = ratio.Numerator();
        denominator = ratio.Denominator();
    } catch (const VarnelException& error) {
        throw SerializationError(fmt::format("Invalid digital chunk {}: {}", chunkIndex, error.message()));
    }
}

// Reads and checks one chunk: its fields, its entries into `bytes` and the
// raw pieces they are cut into into `pieces` (both replaced).
ChunkFields ReadChunk(VarnelBinaryInputArchive& archive, int64_t index, std::vector<uint8_t>& bytes,
                      std::vector<RawPiece>& pieces)
{
    ChunkFields chunk;
    archive(chunk.mInterval.mBegin, chunk.mInterval.mEnd);
    const bool oldLayout = archive.mVersion < 2;
    std::optional<Digital::BitState> startBitState;
    if (oldLayout) {
        // The rate fraction is checked; records no longer carry one.
        int64_t unused = 0;
        int64_t rateNumerator = 1;
        int64_t rateDenominator = 1;
        archive(unused, rateNumerator, rateDenominator);
        NormalizeRatio(rateNumerator, rateDenominator, index);
    } else {
        uint8_t start = 0;
        archive(start, chunk.mFlags);
        startBitState = start != 0 ? Digital::BitState::High : Digital::BitState::Low;
    }
    int64_t byteCount = 0;
    archive(byteCount);
    if (chunk.mInterval.mEnd <= chunk.mInterval.mBegin || byteCount <= 0) {
        throw SerializationError(fmt::format("Invalid digital chunk {}: samples [{}, {}) in {} bytes",
                                             index, chunk.mInterval.mBegin, chunk.mInterval.mEnd,
                                             byteCount));
    }
    ReadBytes(archive, static_cast<uint64_t>(byteCount), bytes);
    if (oldLayout) {
        int64_t entryCount = 0;
        archive(entryCount);
        if (entryCount < 0) {
            throw SerializationError(
                fmt::format("Invalid digital chunk {}: {} lookup entries", index, entryCount));
        }
        for (int64_t i = 0; i < entryCount; ++i) {
            int64_t sample = 0;
            int64_t byteIndex = 0;
            int32_t level = 0;
            archive(sample, byteIndex, level);
            if (sample == 0) {
                startBitState = level != 0 ? Digital::BitState::High : Digital::BitState::Low;
            }
        }
        if (!startBitState) {
            throw SerializationError(
                fmt::format("Invalid digital chunk {}: no start level in its lookup entries", index));
        }
    }
    chunk.mStartBitState = *startBitState;
    const uint64_t extent =
        static_cast<uint64_t>(chunk.mInterval.mEnd) - static_cast<uint64_t>(chunk.mInterval.mBegin);
    pieces.clear();
    if (CountRunSamples(bytes, extent, index, chunk, pieces) != extent) {
        throw SerializationError(fmt::format(
            "Invalid digital chunk {}: runs do not cover samples [{}, {})", index,
            chunk.mInterval.mBegin, chunk.mInterval.mEnd));
    }
    return chunk;
}

void WriteChunk(VarnelBinaryOutputArchive& archive, const PackedDigitalData& header,
                int64_t pendingRun)
{
    std::array<unsigned char, Digital::kMaxRleEntryBytes> pendingBytes{};
    int64_t pendingByteCount = 0;
    if (pendingRun > 0) {
        Digital::AppendRle(pendingBytes.data(), pendingByteCount, pendingRun);
    }
    const int64_t end = header.mSampleInterval.mEnd + pendingRun;
    const uint8_t start = header.mInitialBitState == Digital::BitState::High ? 1 : 0;
    const uint8_t flags = header.mGapKind;
    const int64_t byteCount = static_cast<int64_t>(header.mRleData.size()) + pendingByteCount;
    archive(header.mSampleInterval.mBegin, end, start, flags, byteCount);
    archive.saveBinary(header.mRleData.data(), static_cast<std::streamsize>(header.mRleData.size()));
    if (pendingByteCount > 0) {
        archive.saveBinary(pendingBytes.data(), pendingByteCount);
    }
}

} // namespace

void DigitalDataCollection2::serialize(VarnelBinaryOutputArchive& archive)
{
    // One snapshot under the readers mutex: the open chunk is the one that
    // follows the map reader's last chunk, and the reader keeps the chunks
    // in memory until the body is written.
    std::optional<PendingData> pending;
    std::optional<int64_t> leftTrim;
    std::optional<int64_t> rightTrim;
    std::optional<SamplingConfiguration> configuration;
    const HeaderMap::Reader mapReader = mHeaderMap.GetReader([&](const HeaderMap::Reader&) {
        pending = mPendingData;
        leftTrim = mLeftTrim;
        rightTrim = mRightTrim;
        configuration = mSamplingConfiguration;
    });

    const uint8_t ready = configuration ? 1 : 0;
    archive(ready);
    if (!configuration) {
        return;
    }
    archive(configuration->mSampleRate, configuration->mSampleZeroTime.mUnixTimeMilliseconds,
            configuration->mSampleZeroTime.mFractionalMilliseconds);
    WriteOptionalInt64(archive, leftTrim);
    WriteOptionalInt64(archive, rightTrim);

    const IndexInterval indices = mapReader.GetIndexInterval();
    const int64_t count = (indices.mEnd - indices.mBegin) + (pending ? 1 : 0);
    archive(count);
    for (auto it = mapReader.Begin(); it != mapReader.End(); ++it) {
        WriteChunk(archive, **it, 0);
    }
    if (pending) {
        WriteChunk(archive, pending->mHeader, pending->mLastRleSampleCount);
    }
}

void DigitalDataCollection2::serialize(VarnelBinaryInputArchive& archive)
{
    VARNEL_LOG_INFO(Loggers::main, "Loading data, version={}", archive.mVersion);
    uint8_t ready = 0;
    archive(ready);
    if (ready == 0) {
        return;
    }
    const auto checkEmpty = [this] {
        bool empty = true;
        const HeaderMap::Reader reader = mHeaderMap.GetReader([&](const HeaderMap::Reader& range) {
            empty = !mSamplingConfiguration.has_value() && !mPendingData.has_value() &&
                    range.Begin() == range.End();
        });
        if (!empty || mDone.load(std::memory_order_acquire)) {
            throw SerializationError("Cannot load into a digital collection that already holds data");
        }
    };
    checkEmpty();

    SamplingConfiguration configuration;
    archive(configuration.mSampleRate, configuration.mSampleZeroTime.mUnixTimeMilliseconds,
            configuration.mSampleZeroTime.mFractionalMilliseconds);
    CheckConfiguration(configuration);
    std::optional<int64_t> leftTrim;
    std::optional<int64_t> rightTrim;
    if (archive.mVersion >= 1) {
        leftTrim = ReadOptionalInt64(archive);
        rightTrim = ReadOptionalInt64(archive);
    }

    // Every chunk is read and checked before the collection changes. The
    // entries are copied into an arena of the load's own (whose slabs come
    // into memory whole, without a fault per page), in file order; its slabs
    // join the collection's arena once every chunk is good.
    int64_t chunkCount = 0;
    archive(chunkCount);
    DequeArena loaded(mRleArena.Allocator());
    loaded.SetPopulateNewSlabs(true);
    std::vector<LoadedPiece> loadedPieces;
    std::vector<uint8_t> bytes;
    std::vector<RawPiece> pieces;
    std::optional<SampleInterval> first;
    std::optional<SampleInterval> last;
    for (int64_t i = 0; i < chunkCount; ++i) {
        const ChunkFields chunk = ReadChunk(archive, i, bytes, pieces);
        if (last && chunk.mInterval.mBegin != last->mEnd) {
            throw SerializationError(fmt::format(
                "Invalid digital chunk {}: starts at {}, the previous chunk ends at {}", i,
                chunk.mInterval.mBegin, last->mEnd));
        }
        last = chunk.mInterval;
        if (!first) {
            first = chunk.mInterval;
        }
        if (chunk.mFlags == 0) {
            // Sample chunks are filed as checked raw chunks: one copy of the
            // entries, no lookup table to build.
            for (const RawPiece& piece : pieces) {
                uint8_t* block = loaded.AllocateContiguous(piece.mByteCount);
                std::memcpy(block, bytes.data() + piece.mOffset, piece.mByteCount);
                loadedPieces.push_back({piece.mInterval, piece.mStartBitState, 0,
                                        std::span<uint8_t>(block, piece.mByteCount)});
            }
            continue;
        }
        // Gap chunks keep their flags: they are filed as records.
        uint8_t* block = loaded.AllocateContiguous(bytes.size() + kSpareRleBytes);
        std::memcpy(block, bytes.data(), bytes.size());
        loadedPieces.push_back(
            {chunk.mInterval, chunk.mStartBitState, chunk.mFlags, std::span<uint8_t>(block, bytes.size())});
    }

    if (archive.mVersion < 4 && rightTrim) {
        if (!last) {
            VARNEL_LOG_INFO(Loggers::main, "No data loaded, skipping update of right trim");
        } else {
            const int64_t stored = *rightTrim;
            const int64_t next = stored == std::numeric_limits<int64_t>::max() ? stored : stored + 1;
            rightTrim = std::min(next, last->mEnd);
            VARNEL_LOG_INFO(Loggers::main, "Updating right trim from {} to {}", stored, *rightTrim);
        }
    }

    {
        checkEmpty();
        Writer writer = GetWriter();
        if (!mWriteAllowed) {
            throw SerializationError("Cannot load into a digital collection that takes no data");
        }
        writer.SetSamplingConfiguration(configuration);
        if (first) {
            writer.SetNextSampleNumber(first->mBegin);
        }
        mRleArena.AppendSlabsOf(loaded);
        for (const LoadedPiece& piece : loadedPieces) {
            if (piece.mGapKind == 0) {
                writer.FileRawChunk(piece.mEntries, piece.mInterval, piece.mStartBitState, configuration);
            } else {
                writer.FileLoadedRecord(piece.mEntries.data(), piece.mEntries.size(), piece.mStartBitState,
                                        piece.mGapKind);
            }
        }
    }
    // Trims go last: the collection takes no data after a back trim.
    if (leftTrim) {
        ReleaseBeforeThisSampleNumber(*leftTrim);
    }
    if (rightTrim) {
        ReleaseAtAndAfterThisSampleNumber(*rightTrim);
    }
}

} // namespace Varnel::Graph
