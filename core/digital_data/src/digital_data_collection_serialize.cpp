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
#include "varnel_base/binary_archive.h"
#include "varnel_base/ratio.h"
#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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
// hold at most 65,535 bytes of entries.
struct RawPiece {
    SampleInterval mInterval;
    Digital::BitState mStartBitState = Digital::BitState::Low;
    uint32_t mOffset = 0;
    uint16_t mByteCount = 0;
};
constexpr uint64_t kMaxRawPieceBytes = 60'000;

struct LoadedChunk {
    std::vector<RawPiece> mPieces;
    SampleInterval mInterval;
    Digital::BitState mStartBitState = Digital::BitState::Low;
    uint8_t mFlags = 0;
    int64_t mRateNumerator = 1;
    int64_t mRateDenominator = 1;
    std::vector<uint8_t> mRleBytes;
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

std::vector<uint8_t> ReadBytes(VarnelBinaryInputArchive& archive, uint64_t count)
{
    std::vector<uint8_t> bytes;
    uint64_t step = kFirstReadBytes;
    while (bytes.size() < count) {
        const uint64_t offset = bytes.size();
        const uint64_t block = std::min<uint64_t>(step, count - offset);
        bytes.resize(offset + block);
        archive.loadBinary(bytes.data() + offset, static_cast<std::streamsize>(block));
        step = offset + block;
    }
    return bytes;
}

// The samples the entries cover; throws when an entry is packed, longer than
// 8 bytes or cut off, or when the total passes `limit`. Cuts the entries into
// raw pieces on entry boundaries on the way.
uint64_t CountRunSamples(std::span<const uint8_t> bytes, uint64_t limit, int64_t chunkIndex, LoadedChunk& chunk)
{
    uint64_t total = 0;
    uint64_t offset = 0;
    RawPiece piece{{chunk.mInterval.mBegin, chunk.mInterval.mBegin}, chunk.mStartBitState, 0, 0};
    Digital::BitState level = chunk.mStartBitState;
    while (offset < bytes.size()) {
        uint8_t byte = bytes[offset];
        if ((byte & 0x80) != 0) {
            throw SerializationError(
                fmt::format("Invalid digital chunk {}: packed entry at byte {}", chunkIndex, offset));
        }
        const uint64_t first = offset++;
        uint64_t value = byte & 0x3F;
        bool more = (byte & 0x40) != 0;
        while (more) {
            if (offset >= bytes.size() || offset - first >= kMaxFileRleEntryBytes) {
                throw SerializationError(fmt::format(
                    "Invalid digital chunk {}: run entry at byte {} is cut off or too long",
                    chunkIndex, first));
            }
            byte = bytes[offset++];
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
            chunk.mPieces.push_back(piece);
            piece = {{piece.mInterval.mEnd, piece.mInterval.mEnd}, level, static_cast<uint32_t>(first), 0};
        }
        total += value + 1;
        piece.mInterval.mEnd += static_cast<int64_t>(value + 1);
        piece.mByteCount = static_cast<uint16_t>(offset - piece.mOffset);
        level = Digital::Opposite(level);
    }
    if (piece.mByteCount > 0) {
        chunk.mPieces.push_back(piece);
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

LoadedChunk ReadChunk(VarnelBinaryInputArchive& archive, int64_t index)
{
    LoadedChunk chunk;
    archive(chunk.mInterval.mBegin, chunk.mInterval.mEnd);
    const bool oldLayout = archive.mVersion < 2;
    std::optional<Digital::BitState> startBitState;
    if (oldLayout) {
        int64_t unused = 0;
        archive(unused, chunk.mRateNumerator, chunk.mRateDenominator);
        NormalizeRatio(chunk.mRateNumerator, chunk.mRateDenominator, index);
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
    chunk.mRleBytes = ReadBytes(archive, static_cast<uint64_t>(byteCount));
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
    if (CountRunSamples(chunk.mRleBytes, extent, index, chunk) != extent) {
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

    // Every chunk is read and checked before the collection changes.
    int64_t chunkCount = 0;
    archive(chunkCount);
    std::vector<LoadedChunk> chunks;
    for (int64_t i = 0; i < chunkCount; ++i) {
        LoadedChunk chunk = ReadChunk(archive, i);
        if (!chunks.empty() && chunk.mInterval.mBegin != chunks.back().mInterval.mEnd) {
            throw SerializationError(fmt::format(
                "Invalid digital chunk {}: starts at {}, the previous chunk ends at {}", i,
                chunk.mInterval.mBegin, chunks.back().mInterval.mEnd));
        }
        chunks.push_back(std::move(chunk));
    }

    if (archive.mVersion < 4 && rightTrim) {
        if (chunks.empty()) {
            VARNEL_LOG_INFO(Loggers::main, "No data loaded, skipping update of right trim");
        } else {
            const int64_t stored = *rightTrim;
            const int64_t next = stored == std::numeric_limits<int64_t>::max() ? stored : stored + 1;
            rightTrim = std::min(next, chunks.back().mInterval.mEnd);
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
        if (!chunks.empty()) {
            writer.SetNextSampleNumber(chunks.front().mInterval.mBegin);
        }
        for (LoadedChunk& chunk : chunks) {
            if (chunk.mFlags == 0) {
                // Sample chunks are filed as checked raw chunks: one copy of
                // the entries, no lookup table to build.
                auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(chunk.mRleBytes));
                for (const RawPiece& piece : chunk.mPieces) {
                    RawDigitalData raw;
                    raw.mData.PushBack(SharedSpan{gsl::span<uint8_t>(bytes->data(), bytes->size()), bytes});
                    raw.mInitialBitState = piece.mStartBitState;
                    raw.mSamplingConfiguration = configuration;
                    raw.mSampleInterval = piece.mInterval;
                    raw.mRleByteOffset = piece.mOffset;
                    raw.mRleByteCount = piece.mByteCount;
                    writer.PushBack(raw);
                }
                continue;
            }
            // Gap chunks keep their flags: they go in as records.
            Digital::ByteArray bytes = Digital::Detail::MakeByteArrayInternals(
                chunk.mRleBytes.data(), chunk.mRleBytes.size(), {});
            DigitalData data(Digital::MakeDigitalInternals(std::move(bytes), chunk.mStartBitState,
                                                           chunk.mRateNumerator,
                                                           chunk.mRateDenominator));
            data.SetFlags(chunk.mFlags);
            writer.PushBack(data);
            chunk.mRleBytes = {};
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
