#include "data_processing/raw_decoders.h"

#include "analog_group_unpack.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Varnel {
namespace {

// Word v of the table spreads bit k of v onto bit 8k.
struct TransposeTable {
    std::array<uint64_t, 256> mWords{};
    TransposeTable()
    {
        for (uint32_t v = 0; v < 256; ++v) {
            uint64_t word = 0;
            for (uint32_t k = 0; k < 8; ++k) {
                if ((v >> k) & 1u) {
                    word |= uint64_t{1} << (8 * k);
                }
            }
            mWords[v] = word;
        }
    }
};

const TransposeTable& Table()
{
    static const TransposeTable table;
    return table;
}

// `count` * `bytes` / `chunkBytes`, rounded up.
std::size_t Scale(std::size_t count, uint64_t bytes, std::size_t chunkBytes)
{
    return static_cast<std::size_t>((static_cast<unsigned __int128>(count) * bytes + chunkBytes - 1) / chunkBytes);
}

// Room for `count` more elements of the slot's vector, the output of
// `chunkBytes` raw bytes; the decoders write straight into it. A vector made
// here (from `pool` when there is one) is sized at once for the output of all
// of out.mExpectedBytes, with room for that of out.mCapacityBytes, and
// `written` counts what the decoders have put in it; a vector the caller put
// in the slot is appended to.
template <typename T>
T* Append(DecodedChannelBuffers& out, std::shared_ptr<std::vector<T>>& slot, std::size_t& written,
          VectorPool<T>* pool, std::size_t count, std::size_t chunkBytes)
{
    if (!slot) {
        std::size_t total = count;
        std::size_t capacity = count;
        if (chunkBytes > 0) {
            total = std::max(total, Scale(count, out.mExpectedBytes, chunkBytes));
            capacity = std::max(total, Scale(count, out.mCapacityBytes, chunkBytes));
        }
        if (pool != nullptr) {
            slot = pool->TakeForOverwrite(total, capacity);
        } else {
            slot = std::make_shared<std::vector<T>>();
            slot->reserve(capacity);
            slot->resize(total);
        }
        written = 0;
    }
    if (written == DecodedChannelBuffers::kAppended) {
        const std::size_t before = slot->size();
        slot->resize(before + count);
        return slot->data() + before;
    }
    if (slot->size() < written + count) {
        slot->resize(written + count);
    }
    T* at = slot->data() + written;
    written += count;
    return at;
}

uint8_t* AppendDigital(DecodedChannelBuffers& out, std::size_t channel, std::size_t count, std::size_t chunkBytes)
{
    return Append(out, out.mDigital[channel], out.mDigitalWritten[channel], out.mDigitalPool, count, chunkBytes);
}

int16_t* AppendAnalog(DecodedChannelBuffers& out, std::size_t channel, std::size_t count, std::size_t chunkBytes)
{
    return Append(out, out.mAnalog[channel], out.mAnalogWritten[channel], out.mAnalogPool, count, chunkBytes);
}

// After each chunk: once the expected bytes are decoded (or each time, when
// none are expected), the vectors made here shrink to what was written, and
// later chunks append to them.
template <typename T, std::size_t N>
void TrimToWritten(std::array<std::shared_ptr<std::vector<T>>, N>& slots, std::array<std::size_t, N>& written)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (written[i] != DecodedChannelBuffers::kAppended) {
            slots[i]->resize(written[i]);
            written[i] = DecodedChannelBuffers::kAppended;
        }
    }
}

void FinishChunk(DecodedChannelBuffers& out, std::size_t chunkBytes)
{
    out.mDecodedBytes += chunkBytes;
    if (out.mDecodedBytes >= out.mExpectedBytes) {
        TrimToWritten(out.mDigital, out.mDigitalWritten);
        TrimToWritten(out.mAnalog, out.mAnalogWritten);
    }
}

// One byte of two samples of channels 0-3 (low nibble first) spread over the
// four channel bytes of a word (channel k in byte k): the first sample's bit
// at bit 7 of each byte, the second one's at bit 6.
constexpr std::array<uint32_t, 256> MakeNibbleSpread()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        for (uint32_t k = 0; k < 4; ++k) {
            table[byte] |= ((byte >> k) & 1u) << (8 * k + 7);
            table[byte] |= ((byte >> (4 + k)) & 1u) << (8 * k + 6);
        }
    }
    return table;
}

constexpr std::array<uint32_t, 256> kNibbleSpread = MakeNibbleSpread();

// The 8 samples of channels 0-3 in 4 bytes of two samples each (low nibble
// first), as one packed byte per channel, the first sample in the top bit.
// Byte j's samples are 2j and 2j + 1: its spread shifted right by 2j, which
// keeps every bit inside its channel's byte.
void PackNibbles(const uint8_t* bytes, std::array<uint8_t, 4>& channels)
{
    const uint32_t packed = kNibbleSpread[bytes[0]] | (kNibbleSpread[bytes[1]] >> 2) |
                            (kNibbleSpread[bytes[2]] >> 4) | (kNibbleSpread[bytes[3]] >> 6);
    for (std::size_t k = 0; k < 4; ++k) {
        channels[k] = static_cast<uint8_t>(packed >> (8 * k));
    }
}

// `passes` passes of one word of `WordBytes` bytes per digital channel, the
// earliest byte last, written to each channel's cursor, which moves past them.
// The channel count is a constant, so that the cursors stay in registers and
// every word is one load and one store; on the 16-bit bus four passes and on
// the 32-bit bus two go into one 64-bit store.
template <std::size_t WordBytes, std::size_t N>
const uint8_t* DecodeDigitalPasses(const uint8_t* input, std::size_t passes, uint8_t** cursors)
{
    using Word = std::conditional_t<WordBytes == 4, uint32_t, uint16_t>;
    constexpr std::size_t kPassesPerStore = 8 / WordBytes;
    constexpr std::size_t kPassBytes = N * WordBytes;
    const auto word = [](const uint8_t* at) {
        Word value = 0;
        std::memcpy(&value, at, WordBytes);
        if constexpr (WordBytes == 4) {
            return uint64_t{__builtin_bswap32(value)};
        } else {
            return uint64_t{__builtin_bswap16(value)};
        }
    };
    std::array<uint8_t*, N> out{};
    std::copy(cursors, cursors + N, out.begin());
    std::size_t offset = 0;
    for (; passes >= kPassesPerStore; passes -= kPassesPerStore, offset += 8, input += kPassesPerStore * kPassBytes) {
        for (std::size_t k = 0; k < N; ++k) {
            uint64_t bytes = 0;
            for (std::size_t j = 0; j < kPassesPerStore; ++j) {
                bytes |= word(input + j * kPassBytes + k * WordBytes) << (8 * WordBytes * j);
            }
            std::memcpy(out[k] + offset, &bytes, 8);
        }
    }
    for (; passes > 0; --passes, offset += WordBytes, input += kPassBytes) {
        for (std::size_t k = 0; k < N; ++k) {
            const auto value = static_cast<Word>(word(input + k * WordBytes));
            std::memcpy(out[k] + offset, &value, WordBytes);
        }
    }
    for (std::size_t k = 0; k < N; ++k) {
        cursors[k] += offset;
    }
    return input;
}

template <std::size_t WordBytes>
using DigitalPassesFunction = const uint8_t* (*)(const uint8_t*, std::size_t, uint8_t**);

template <std::size_t WordBytes, std::size_t... N>
constexpr std::array<DigitalPassesFunction<WordBytes>, sizeof...(N) + 1> MakeDigitalPasses(
    std::index_sequence<N...> /*counts*/)
{
    return {nullptr, &DecodeDigitalPasses<WordBytes, N + 1>...};
}

// Per channel count 1 to 16 (index 0 unused).
template <std::size_t WordBytes>
constexpr auto kDigitalPasses =
    MakeDigitalPasses<WordBytes>(std::make_index_sequence<Graph::kDisaggregatorChannelCount>());

// Kavro 8 family, one bus width: whole cycles of `wordsPerCycle` passes of one
// word per digital channel (earliest byte last), then `groupsPerCycle` passes
// of one group of 48-bit little-endian halves per analog channel. Cycles
// without analog groups follow one another as plain passes.
template <std::size_t WordBytes>
void DecodeKavro8Cycles(const uint8_t* input, std::size_t cycles, std::size_t wordsPerCycle,
                        std::size_t groupsPerCycle, uint8_t* const* digitalCursors, std::size_t digitalCount,
                        int16_t* const* analogCursors, std::size_t analogCount)
{
    constexpr std::size_t kGroupBytes = 3 * WordBytes;
    static const Detail::UnpackGroupsFunction unpack = Detail::ChooseUnpackGroups();
    std::array<uint8_t*, Graph::kDisaggregatorChannelCount> digital{};
    std::array<int16_t*, Graph::kDisaggregatorChannelCount> analog{};
    std::copy(digitalCursors, digitalCursors + digitalCount, digital.begin());
    std::copy(analogCursors, analogCursors + analogCount, analog.begin());
    const DigitalPassesFunction<WordBytes> passes = kDigitalPasses<WordBytes>[digitalCount];
    if (analogCount == 0 || groupsPerCycle == 0) {
        if (digitalCount > 0) {
            passes(input, cycles * wordsPerCycle, digital.data());
        }
        return;
    }
    for (std::size_t c = 0; c < cycles; ++c) {
        if (digitalCount > 0) {
            input = passes(input, wordsPerCycle, digital.data());
        }
        for (std::size_t pass = 0; pass < groupsPerCycle; ++pass) {
            unpack(input, kGroupBytes, analog.data(), analogCount);
            input += analogCount * kGroupBytes;
        }
    }
}

} // namespace

namespace Detail {

// The low 12 bits of `value` as a signed code.
inline int16_t SignExtend12(uint64_t value)
{
    return static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(value << 4)) >> 4);
}

void UnpackGroupsScalar(const uint8_t* input, std::size_t groupBytes, int16_t** outputs, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        int16_t* out = outputs[k];
        for (std::size_t half = 0; half < groupBytes / 6; ++half, input += 6, out += 4) {
            uint32_t low = 0;
            uint16_t high = 0;
            std::memcpy(&low, input, 4);
            std::memcpy(&high, input + 4, 2);
            const uint64_t bits = uint64_t{low} | (uint64_t{high} << 32);
            out[0] = SignExtend12(bits);
            out[1] = SignExtend12(bits >> 12);
            out[2] = SignExtend12(bits >> 24);
            out[3] = SignExtend12(bits >> 36);
        }
        outputs[k] = out;
    }
}

UnpackGroupsFunction ChooseUnpackGroups()
{
    return __builtin_cpu_supports("ssse3") ? UnpackGroupsSsse3 : UnpackGroupsScalar;
}

} // namespace Detail

namespace {

// Kavro channel k's bit of 32 samples (four blocks of 8 bytes): each block's
// bytes are reversed first, so that a byte's place in the movemask is its
// place in the output byte (the first sample in bit 7); shifting every byte
// left by 7 - k puts bit k in its top bit.
template <int Channel>
inline uint32_t KavroChannelBits(__m128i low, __m128i high)
{
    const auto first = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi64(low, 7 - Channel)));
    const auto second = static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi64(high, 7 - Channel)));
    return first | (second << 16);
}

// The 8 bytes of each 64-bit half in reverse order (SSE2).
inline __m128i ReverseBlockBytes(__m128i bytes)
{
    const __m128i words = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bytes, _MM_SHUFFLE(0, 1, 2, 3)),
                                              _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
}

// Kavro channel `Channel`'s packed bytes of eight blocks, stored at once.
template <int Channel>
inline void StoreKavroChannel(const __m128i* reversed, uint8_t* out)
{
    const uint64_t bytes = KavroChannelBits<Channel>(reversed[0], reversed[1]) |
                           (uint64_t{KavroChannelBits<Channel>(reversed[2], reversed[3])} << 32);
    std::memcpy(out, &bytes, 8);
}

// Kavro blocks eight at a time with SSE2 (which every x86-64 processor has):
// one packed byte per channel and block. Returns the blocks done (a multiple
// of 8, at most `blocks`).
std::size_t DecodeKavroBlocks(const uint8_t* input, std::size_t blocks, uint8_t* const* channels)
{
    uint8_t* const c0 = channels[0];
    uint8_t* const c1 = channels[1];
    uint8_t* const c2 = channels[2];
    uint8_t* const c3 = channels[3];
    uint8_t* const c4 = channels[4];
    uint8_t* const c5 = channels[5];
    uint8_t* const c6 = channels[6];
    uint8_t* const c7 = channels[7];
    std::size_t block = 0;
    for (; block + 8 <= blocks; block += 8, input += 64) {
        __m128i reversed[4];
        for (std::size_t i = 0; i < 4; ++i) {
            reversed[i] = ReverseBlockBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 16 * i)));
        }
        StoreKavroChannel<0>(reversed, c0 + block);
        StoreKavroChannel<1>(reversed, c1 + block);
        StoreKavroChannel<2>(reversed, c2 + block);
        StoreKavroChannel<3>(reversed, c3 + block);
        StoreKavroChannel<4>(reversed, c4 + block);
        StoreKavroChannel<5>(reversed, c5 + block);
        StoreKavroChannel<6>(reversed, c6 + block);
        StoreKavroChannel<7>(reversed, c7 + block);
    }
    return block;
}

} // namespace

void DisaggregateKavro(gsl::span<const uint8_t> chunk, const Graph::KavroDisaggregatorSettings& /*settings*/,
                       DecodedChannelBuffers& out)
{
    if (chunk.size() % 8 != 0) {
        throw std::runtime_error("Kavro data length must be a multiple of 8");
    }
    const std::size_t count = chunk.size() / 8;
    // Local restrict pointers: byte stores through the channel vectors must
    // not make the compiler reload the table and the other cursors.
    uint8_t* __restrict c0 = AppendDigital(out, 0, count, chunk.size());
    uint8_t* __restrict c1 = AppendDigital(out, 1, count, chunk.size());
    uint8_t* __restrict c2 = AppendDigital(out, 2, count, chunk.size());
    uint8_t* __restrict c3 = AppendDigital(out, 3, count, chunk.size());
    uint8_t* __restrict c4 = AppendDigital(out, 4, count, chunk.size());
    uint8_t* __restrict c5 = AppendDigital(out, 5, count, chunk.size());
    uint8_t* __restrict c6 = AppendDigital(out, 6, count, chunk.size());
    uint8_t* __restrict c7 = AppendDigital(out, 7, count, chunk.size());
    const std::array<uint8_t*, 8> channels = {c0, c1, c2, c3, c4, c5, c6, c7};
    std::size_t block = DecodeKavroBlocks(chunk.data(), count, channels.data());
    const uint64_t* __restrict table = Table().mWords.data();
    const uint8_t* __restrict input = chunk.data() + 8 * block;
    for (; block < count; ++block, input += 8) {
        uint64_t word = table[input[0]];
        word = (word << 1) | table[input[1]];
        word = (word << 1) | table[input[2]];
        word = (word << 1) | table[input[3]];
        word = (word << 1) | table[input[4]];
        word = (word << 1) | table[input[5]];
        word = (word << 1) | table[input[6]];
        word = (word << 1) | table[input[7]];
        c0[block] = static_cast<uint8_t>(word);
        c1[block] = static_cast<uint8_t>(word >> 8);
        c2[block] = static_cast<uint8_t>(word >> 16);
        c3[block] = static_cast<uint8_t>(word >> 24);
        c4[block] = static_cast<uint8_t>(word >> 32);
        c5[block] = static_cast<uint8_t>(word >> 40);
        c6[block] = static_cast<uint8_t>(word >> 48);
        c7[block] = static_cast<uint8_t>(word >> 56);
    }
    FinishChunk(out, chunk.size());
}

void DisaggregateKavro16(gsl::span<const uint8_t> chunk, const Graph::Kavro16DisaggregatorSettings& settings,
                         DecodedChannelBuffers& out)
{
    std::vector<std::size_t> channels;
    for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
        if (settings.mDigitalChannelEnabled[i] == 1) {
            channels.push_back(i);
        }
    }
    if (channels.empty()) {
        throw std::runtime_error("Kavro16 settings enable no channel");
    }
    const std::size_t n = channels.size();
    if (chunk.size() % (2 * n) != 0) {
        throw std::runtime_error("Kavro16 data length must be multiple of 2*num_chanels [bytes]");
    }
    const std::size_t passes = chunk.size() / (2 * n);
    std::vector<uint8_t*> cursors;
    for (std::size_t channel : channels) {
        cursors.push_back(AppendDigital(out, channel, chunk.size() / n, chunk.size()));
    }
    const uint8_t* input = chunk.data();
    for (std::size_t pass = 0; pass < passes; ++pass) {
        for (std::size_t c = 0; c < n; ++c, input += 2) {
            *cursors[c]++ = input[1];
            *cursors[c]++ = input[0];
        }
    }
    FinishChunk(out, chunk.size());
}

namespace {

// Kavro4 digital bytes (two samples each, low nibble first) in their byte
// lanes, shifted so that channel `Channel`'s bit of the low or the high
// nibble is in bit 7.
template <int Channel>
inline void Kavro4ChannelBits(__m128i digital, __m128i& low, __m128i& high)
{
    low = _mm_slli_epi16(digital, 7 - Channel);
    high = _mm_slli_epi16(digital, 3 - Channel);
}

// One channel's packed bytes of four blocks: `reversed` holds the blocks'
// digital bytes, each block's four in reverse order, so that the byte order
// after interleaving the high and the low sample of each is that of the
// bits in an output byte (the first sample in bit 7).
template <int Channel>
inline void StoreKavro4Channel(__m128i reversed, uint8_t* out)
{
    __m128i low;
    __m128i high;
    Kavro4ChannelBits<Channel>(reversed, low, high);
    const auto first = static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(high, low)));
    const auto second = static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(high, low)));
    const uint32_t bytes = first | (second << 16);
    std::memcpy(out, &bytes, 4);
}

// Kavro4 with analog: blocks of four pairs of a digital byte and an 8-bit
// analog code, taken eight blocks at a time with SSE2 (which every x86-64
// processor has). Writes each channel's packed byte per block and the
// codes; returns the blocks done (a multiple of 8, at most `blocks`).
std::size_t DecodeKavro4AnalogBlocks(const uint8_t* input, std::size_t blocks, std::array<uint8_t*, 4>& cursors,
                                     int16_t* analog)
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    std::size_t block = 0;
    for (; block + 8 <= blocks; block += 8, input += 64, analog += 32) {
        __m128i v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 16 * i));
            // The odd bytes: codes 0 to 255, little endian.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(analog + 8 * i), _mm_srli_epi16(v[i], 8));
        }
        for (std::size_t half = 0; half < 2; ++half) {
            // The 16 digital bytes of four blocks, then each block's four
            // reversed: words swapped (shuffles), then bytes in each word.
            const __m128i digital =
                _mm_packus_epi16(_mm_and_si128(v[2 * half], lowBytes), _mm_and_si128(v[2 * half + 1], lowBytes));
            const __m128i words = _mm_shufflehi_epi16(_mm_shufflelo_epi16(digital, _MM_SHUFFLE(2, 3, 0, 1)),
                                                      _MM_SHUFFLE(2, 3, 0, 1));
            const __m128i reversed = _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
            const std::size_t at = block + 4 * half;
            StoreKavro4Channel<0>(reversed, cursors[0] + at);
            StoreKavro4Channel<1>(reversed, cursors[1] + at);
            StoreKavro4Channel<2>(reversed, cursors[2] + at);
            StoreKavro4Channel<3>(reversed, cursors[3] + at);
        }
    }
    return block;
}

} // namespace

void DisaggregateKavro4(gsl::span<const uint8_t> chunk, const Graph::Kavro4DisaggregatorSettings& settings,
                        DecodedChannelBuffers& out)
{
    const bool digitalOnly = settings.mDigitalOnly;
    const std::size_t samples = digitalOnly ? 2 * chunk.size() : chunk.size();
    if (samples % 8 != 0) {
        throw std::runtime_error("Kavro4 data size must be a multiple of 2 [bytes]");
    }
    const std::size_t packed = samples / 8;
    std::array<uint8_t*, 4> cursors{};
    for (std::size_t k = 0; k < 4; ++k) {
        cursors[k] = AppendDigital(out, k, packed, chunk.size());
    }
    int16_t* analog = nullptr;
    if (!digitalOnly) {
        analog = AppendAnalog(out, 0, chunk.size() / 2, chunk.size());
    }
    std::array<uint8_t, 4> channels{};
    std::array<uint8_t, 4> digitalBytes{};
    const uint8_t* input = chunk.data();
    std::size_t block = 0;
    if (!digitalOnly) {
        block = DecodeKavro4AnalogBlocks(input, packed, cursors, analog);
        input += 8 * block;
        analog += 4 * block;
    }
    for (; block < packed; ++block) {
        if (digitalOnly) {
            PackNibbles(input, channels);
            input += 4;
        } else {
            for (std::size_t j = 0; j < 4; ++j) {
                digitalBytes[j] = input[2 * j];
                *analog++ = static_cast<int16_t>(input[2 * j + 1]);
            }
            PackNibbles(digitalBytes.data(), channels);
            input += 8;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            cursors[k][block] = channels[k];
        }
    }
    FinishChunk(out, chunk.size());
}

void DisaggregateKavro8(gsl::span<const uint8_t> chunk, const Graph::Kavro8DisaggregatorSettings& settings,
                        DecodedChannelBuffers& out)
{
    std::vector<std::size_t> digital;
    std::vector<std::size_t> analog;
    for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
        if (settings.mDigitalChannelEnabled[i] == 1) {
            digital.push_back(i);
        }
        if (settings.mAnalogChannelEnabled[i] == 1) {
            analog.push_back(i);
        }
    }
    const int64_t wordsPerCycle = settings.mDigitalWordsPerCycle;
    const int64_t wordBytes = settings.mDigitalWordBytes;
    const int64_t groupsPerCycle = settings.mAnalogGroupsPerCycle;
    const int64_t groupBytes = wordBytes == 2 ? 6 : 12;
    if (wordsPerCycle < 0 || groupsPerCycle < 0 || (wordBytes != 2 && wordBytes != 4) ||
        settings.mAnalogGroupBytes != groupBytes) {
        throw std::runtime_error("Kavro8 settings have an invalid cycle layout");
    }
    const int64_t cycle = static_cast<int64_t>(digital.size()) * wordsPerCycle * wordBytes +
                          static_cast<int64_t>(analog.size()) * groupsPerCycle * groupBytes;
    if (cycle <= 0) {
        throw std::runtime_error("Kavro8 settings have an empty cycle");
    }
    if (static_cast<int64_t>(chunk.size()) % cycle != 0) {
        throw std::runtime_error("Kavro8 data length must be multiple of the 'full cycle' size");
    }
    const auto cycles = static_cast<std::size_t>(static_cast<int64_t>(chunk.size()) / cycle);
    const std::size_t samplesPerGroup = static_cast<std::size_t>(2 * groupBytes / 3);
    std::vector<uint8_t*> digitalCursors;
    std::vector<int16_t*> analogCursors;
    for (std::size_t i = 0; i < Graph::kDisaggregatorChannelCount; ++i) {
        if (settings.mDigitalChannelEnabled[i] == 1) {
            const auto bytes = static_cast<std::size_t>(wordsPerCycle * wordBytes) * cycles;
            digitalCursors.push_back(AppendDigital(out, i, bytes, chunk.size()));
        }
        if (settings.mAnalogChannelEnabled[i] == 1) {
            const std::size_t samples = static_cast<std::size_t>(groupsPerCycle) * samplesPerGroup * cycles;
            analogCursors.push_back(AppendAnalog(out, i, samples, chunk.size()));
        }
    }
    const auto words = static_cast<std::size_t>(wordsPerCycle);
    const auto groups = static_cast<std::size_t>(groupsPerCycle);
    if (wordBytes == 4) {
        DecodeKavro8Cycles<4>(chunk.data(), cycles, words, groups, digitalCursors.data(), digitalCursors.size(),
                              analogCursors.data(), analogCursors.size());
    } else {
        DecodeKavro8Cycles<2>(chunk.data(), cycles, words, groups, digitalCursors.data(), digitalCursors.size(),
                              analogCursors.data(), analogCursors.size());
    }
    FinishChunk(out, chunk.size());
}

void Disaggregate(gsl::span<const uint8_t> chunk, const Graph::DisaggregatorSettings& settings,
                  DecodedChannelBuffers& out)
{
    switch (settings.index()) {
    case 0: DisaggregateKavro(chunk, std::get<0>(settings), out); break;
    case 1: DisaggregateKavro16(chunk, std::get<1>(settings), out); break;
    case 2: DisaggregateKavro4(chunk, std::get<2>(settings), out); break;
    case 3: DisaggregateKavro8(chunk, std::get<3>(settings), out); break;
    default: throw std::bad_variant_access();
    }
}

} // namespace Varnel
