#include "kavro_interface/simulated_streams.h"

#include "kavro_interface/device_settings.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Varnel {
namespace {

constexpr double kTwoPi = 6.283185307179586;

uint32_t SeedFromClock()
{
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u;
}

// The eight standard analog signals; `rate` is the delivered analog rate.
Waveform StandardWaveform(uint32_t index, uint32_t rate)
{
    const double f80 = rate / 80u;
    const double f320 = rate / 320u;
    const double f800 = rate / 800u;
    const auto sine = [](double frequency) {
        return Waveform([frequency](double t) { return SineWave(t, frequency); });
    };
    switch (index) {
    case 0: return sine(f80);
    case 1: return sine(f800);
    case 2: return AmplitudeModulationGenerator{sine(f80), sine(f800)};
    case 3: return FrequencyModulationGenerator{sine(f80), sine(f800), -1.0, 0.0};
    case 4: return HarmonicGenerator{sine(f800), {3.0, 5.0, 7.0, 9.0}};
    case 5: return [](double t) { return UniformNoise(t, 0.0); };
    case 6: return [f320](double t) { return SquareWave(t, f320); };
    default: return [f800](double t) { return SawtoothWave(t, f800); };
    }
}

// sin(2 pi x) from a table of one period with linear interpolation; the
// error (below 1e-9) is far below one converter step.
constexpr std::size_t kSineSteps = 1u << 16;

const std::vector<double> kSineTable = [] {
    std::vector<double> values(kSineSteps + 1);
    for (std::size_t i = 0; i <= kSineSteps; ++i) {
        values[i] = std::sin(kTwoPi * static_cast<double>(i) / kSineSteps);
    }
    return values;
}();

inline double FastSine(double cycles)
{
    const double fraction = cycles - static_cast<double>(static_cast<int64_t>(cycles));
    const double position = (fraction < 0.0 ? fraction + 1.0 : fraction) * kSineSteps;
    const auto index = std::min(static_cast<std::size_t>(position), kSineSteps - 1);
    const double rest = position - static_cast<double>(index);
    return kSineTable[index] + (kSineTable[index + 1] - kSineTable[index]) * rest;
}

// The frequency whose period the standard signal `index` repeats with; 0
// for the signals that do not repeat (frequency modulation, noise).
uint32_t StandardWaveformFundamental(uint32_t index, uint32_t rate)
{
    switch (index) {
    case 0: return rate / 80u;
    case 2: return std::gcd(rate / 80u, rate / 800u);
    case 3:
    case 5: return 0;
    case 6: return rate / 320u;
    default: return rate / 800u;
    }
}

// The level (0 to 1) at time `t` of the standard signal `Signal`, one of
// those that depend on the time alone (0, 1, 2, 4, 6, 7), from the signal's
// frequencies.
template <uint32_t Signal>
inline double TimeLevelOf(double f80, double f320, double f800, double t)
{
    const auto sine = [t](double frequency) { return FastSine(t * frequency) * 0.5 + 0.5; };
    if constexpr (Signal == 0) {
        return sine(f80);
    } else if constexpr (Signal == 1) {
        return sine(f800);
    } else if constexpr (Signal == 2) {
        return (sine(f80) - 0.5) * sine(f800) + 0.5;
    } else if constexpr (Signal == 4) {
        double w = sine(f800) - 0.5;
        for (double h : {3.0, 5.0, 7.0, 9.0}) {
            w += (FastSine(h * t * f800) * 0.5) / h;
        }
        return w * 0.7853981633974483 + 0.5;
    } else if constexpr (Signal == 6) {
        // The sign of the sine: high in the first half of each period.
        const double cycles = t * f320;
        const double fraction = cycles - std::floor(cycles);
        return fraction == 0.0 || fraction == 0.5 ? 0.5 : (fraction < 0.5 ? 1.0 : 0.0);
    } else {
        (void)f80;
        (void)f320;
        return SawtoothWave(t, f800);
    }
}

inline double TimeLevel(uint32_t signal, double f80, double f320, double f800, double t)
{
    switch (signal) {
    case 0: return TimeLevelOf<0>(f80, f320, f800, t);
    case 1: return TimeLevelOf<1>(f80, f320, f800, t);
    case 2: return TimeLevelOf<2>(f80, f320, f800, t);
    case 4: return TimeLevelOf<4>(f80, f320, f800, t);
    case 6: return TimeLevelOf<6>(f80, f320, f800, t);
    default: return TimeLevelOf<7>(f80, f320, f800, t);
    }
}

// A level as the 12-bit code on the bus: offset binary with the sign bit
// flipped.
inline uint32_t BusCode(double level)
{
    const auto code = static_cast<uint32_t>(std::clamp(level, 0.0, 1.0) * 4095.0);
    return (code - 2048u) & 0xFFFu;
}

// Repeating signals longer than this are computed sample by sample.
constexpr uint64_t kLongestTable = 1u << 21;
// Repeating signals up to this long are computed whole, and packed, when the
// stream is made.
constexpr uint64_t kLongestPackedTable = 1u << 15;

// Four 12-bit codes, the first in the lowest bits, as 6 bytes low byte first.
inline void PackCodes(const uint16_t* codes, uint8_t* out)
{
    uint64_t bits = 0;
    for (uint32_t n = 0; n < 4; ++n) {
        bits |= uint64_t{codes[n]} << (12 * n);
    }
    for (uint32_t b = 0; b < 6; ++b) {
        out[b] = static_cast<uint8_t>(bits >> (8 * b));
    }
}

inline void StoreWord(uint8_t* out, uint32_t word)
{
    out[0] = static_cast<uint8_t>(word & 0xFFu);
    out[1] = static_cast<uint8_t>((word >> 8) & 0xFFu);
}

inline void StoreWord32(uint8_t* out, uint32_t word)
{
    out[0] = static_cast<uint8_t>(word & 0xFFu);
    out[1] = static_cast<uint8_t>((word >> 8) & 0xFFu);
    out[2] = static_cast<uint8_t>((word >> 16) & 0xFFu);
    out[3] = static_cast<uint8_t>(word >> 24);
}

#if defined(__SSE2__)
// The 32-bit bus words of four channels for four passes: `rows` holds each
// channel's next four slots of two 16-bit words, the first word low; written
// pass after pass, `passBytes` apart.
inline void InterleaveFourByFour(const __m128i rows[4], uint8_t* out, std::size_t passBytes)
{
    __m128i swapped[4];
    for (std::size_t c = 0; c < 4; ++c) {
        // The slot's second word goes first (in the low half).
        swapped[c] = _mm_or_si128(_mm_slli_epi32(rows[c], 16), _mm_srli_epi32(rows[c], 16));
    }
    const __m128i low01 = _mm_unpacklo_epi32(swapped[0], swapped[1]);
    const __m128i low23 = _mm_unpacklo_epi32(swapped[2], swapped[3]);
    const __m128i high01 = _mm_unpackhi_epi32(swapped[0], swapped[1]);
    const __m128i high23 = _mm_unpackhi_epi32(swapped[2], swapped[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(low01, low23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + passBytes), _mm_unpackhi_epi64(low01, low23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * passBytes), _mm_unpacklo_epi64(high01, high23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * passBytes), _mm_unpackhi_epi64(high01, high23));
}
#endif

// `passes` bus passes of one word per digital channel, in channel order, from
// each channel's 16-bit words (channel c's at words + c * stride): on the
// 32-bit bus (two words a slot) the slot's second word goes first, as one
// little-endian 32-bit word; on the 16-bit bus each word low byte first. N is
// the channel count, or 0 to take `channels`: a constant count keeps every
// channel's position in a register. Returns the end of what was written.
template <std::size_t WordsPerSlot, std::size_t N>
uint8_t* InterleaveWords(const uint16_t* words, std::size_t stride, std::size_t passes, std::size_t channels,
                         uint8_t* out)
{
    const std::size_t count = N == 0 ? channels : N;
#if defined(__SSE2__)
    if constexpr (WordsPerSlot == 2 && N >= 4) {
        // Four passes at a time: four channels' slots transposed at once,
        // the channels after the last four one word at a time.
        constexpr std::size_t kPassBytes = 4 * N;
        constexpr std::size_t kGrouped = N / 4 * 4;
        for (; passes >= 4; passes -= 4, words += 8, out += 4 * kPassBytes) {
            for (std::size_t c = 0; c < kGrouped; c += 4) {
                __m128i rows[4];
                for (std::size_t r = 0; r < 4; ++r) {
                    rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + (c + r) * stride));
                }
                InterleaveFourByFour(rows, out + 4 * c, kPassBytes);
            }
            for (std::size_t c = kGrouped; c < N; ++c) {
                const uint16_t* word = words + c * stride;
                for (std::size_t pass = 0; pass < 4; ++pass) {
                    StoreWord32(out + pass * kPassBytes + 4 * c,
                                uint32_t{word[2 * pass + 1]} | uint32_t{word[2 * pass]} << 16);
                }
            }
        }
    }
#endif
    for (std::size_t pass = 0; pass < passes; ++pass, words += WordsPerSlot) {
        const uint16_t* word = words;
        for (std::size_t c = 0; c < count; ++c, word += stride, out += 2 * WordsPerSlot) {
            if constexpr (WordsPerSlot == 2) {
                StoreWord32(out, uint32_t{word[1]} | uint32_t{word[0]} << 16);
            } else {
                StoreWord(out, word[0]);
            }
        }
    }
    return out;
}

using InterleaveFunction = uint8_t* (*)(const uint16_t*, std::size_t, std::size_t, std::size_t, uint8_t*);

template <std::size_t WordsPerSlot, std::size_t... N>
constexpr std::array<InterleaveFunction, sizeof...(N)> MakeInterleaves(std::index_sequence<N...> /*counts*/)
{
    return {&InterleaveWords<WordsPerSlot, N>...};
}

// Digital words per channel made in one block before they are interleaved:
// the words of 16 channels fill 32 KiB.
constexpr std::size_t kBlockWords = 1024;

// Per channel count up to 16; index 0 takes any count.
constexpr std::size_t kInterleaveCounts = 17;
template <std::size_t WordsPerSlot>
constexpr auto kInterleaves = MakeInterleaves<WordsPerSlot>(std::make_index_sequence<kInterleaveCounts>());

InterleaveFunction ChooseInterleave(bool wide, std::size_t channels)
{
    const std::size_t index = channels < kInterleaveCounts ? channels : 0;
    return wide ? kInterleaves<2>[index] : kInterleaves<1>[index];
}

} // namespace

// FPGA models

FpgaSimulatedStream::FpgaSimulatedStream(uint32_t gpifWidthBits, const MixCycle& cycle,
                                         std::vector<SimulatedDigitalChannel> digitalChannels,
                                         uint32_t analogChannelCount, uint32_t analogGeneratorRateHz,
                                         uint32_t analogRateHz)
    : mGpifWidthBits(gpifWidthBits),
      mCycle(cycle),
      mDigitalChannels(std::move(digitalChannels)),
      mCodesPerGroup(gpifWidthBits == 32 ? 8 : 4),
      mGroupBytes(gpifWidthBits == 32 ? 12 : 6)
{
    if (analogChannelCount > 0) {
        SeedSimulationRandom();
    }
    const uint32_t generatorRate = std::max(analogGeneratorRateHz, 1u);
    for (uint32_t k = 0; k < analogChannelCount; ++k) {
        mSimulators.push_back(
            std::make_unique<AnalogSimulator>(StandardWaveform(k % 8, analogRateHz), 0.0, -10.0, 10.0));
        mAnalogGenerators.emplace_back(generatorRate, 12);
        mAnalogGenerators.back().Add(mSimulators.back().get());
        // The standard signals are evaluated here directly, with the sine
        // from a table: equal to the generator's codes up to rounding, at a
        // fraction of the cost.
        AnalogChannelSource source;
        source.signal = k % 8;
        source.sampleRateHz = generatorRate;
        source.f80 = static_cast<double>(analogRateHz / 80u);
        source.f320 = static_cast<double>(analogRateHz / 320u);
        source.f800 = static_cast<double>(analogRateHz / 800u);
        mAnalogSources.push_back(std::move(source));
        // The modulator of the frequency-modulated signal repeats: its levels
        // are kept for one repetition as they are first computed.
        if (k % 8 == 3 && analogRateHz / 800u != 0) {
            const uint32_t modulator = analogRateHz / 800u;
            const uint64_t length = generatorRate / std::gcd(generatorRate, modulator);
            if (length <= kLongestTable) {
                mAnalogSources.back().modulatorHz = modulator;
                mAnalogSources.back().modulatorLength = static_cast<std::size_t>(length);
                mAnalogSources.back().modulator.reserve(static_cast<std::size_t>(length));
            }
        }
        // A repeating signal is kept for one repetition as it is first
        // computed, then read back. Channels 8 and up take the codes of the
        // channel 8 below them and need none.
        const uint32_t fundamental = StandardWaveformFundamental(k % 8, analogRateHz);
        if (fundamental != 0 && k < 8) {
            const uint64_t length = generatorRate / std::gcd(generatorRate, fundamental);
            if (length <= kLongestTable) {
                mAnalogSources.back().tableLength = static_cast<std::size_t>(length);
                mAnalogSources.back().table.reserve(static_cast<std::size_t>(length));
            }
            if (length <= kLongestPackedTable) {
                // The whole repetition, then whole groups up to the first
                // that starts it again.
                AnalogChannelSource& source = mAnalogSources.back();
                for (uint64_t i = 0; i < length; ++i) {
                    source.table.push_back(static_cast<uint16_t>(LiveCode(source, k, i)));
                }
                const uint64_t groupCount = length / std::gcd(length, uint64_t{mCodesPerGroup});
                std::vector<uint16_t> codes(static_cast<std::size_t>(groupCount * mCodesPerGroup));
                for (std::size_t i = 0; i < codes.size(); ++i) {
                    codes[i] = source.table[i % source.tableLength];
                }
                source.groups.resize(static_cast<std::size_t>(groupCount) * mGroupBytes);
                for (std::size_t i = 0, o = 0; i < codes.size(); i += 4, o += 6) {
                    PackCodes(codes.data() + i, source.groups.data() + o);
                }
            }
        }
    }
}

FpgaSimulatedStream::~FpgaSimulatedStream() = default;

std::size_t FpgaSimulatedStream::CycleBytes() const
{
    const uint64_t words = uint64_t{mCycle.mDigitalWordsPerChannel} * mDigitalChannels.size() +
                           uint64_t{mCycle.mAnalogPacketsPerChannel} * mAnalogGenerators.size() * 3;
    return static_cast<std::size_t>(words * mGpifWidthBits / 8);
}

uint64_t FpgaSimulatedStream::DigitalSamplesPerCycle() const
{
    return uint64_t{mGpifWidthBits} * mCycle.mDigitalWordsPerChannel;
}

AnalogSimulationGenerator& FpgaSimulatedStream::AnalogGenerator(std::size_t position)
{
    // The caller may change the signal: ask the generator from now on.
    mAnalogSources.at(position).signal = AnalogChannelSource::kGenerator;
    mAnalogSources.at(position).table.clear();
    mAnalogSources.at(position).tableLength = 0;
    mAnalogSources.at(position).groups.clear();
    return mAnalogGenerators.at(position);
}

uint64_t FpgaSimulatedStream::AnalogCode(std::size_t position, uint64_t sampleIndex)
{
    AnalogChannelSource& source = mAnalogSources[position];
    if (source.tableLength == 0) {
        return LiveCode(source, position, sampleIndex);
    }
    const std::size_t at = sampleIndex == source.nextIndex ? source.cursor : sampleIndex % source.tableLength;
    uint64_t code = 0;
    if (at < source.table.size()) {
        code = source.table[at];
    } else {
        code = LiveCode(source, position, sampleIndex);
        if (at == source.table.size()) {
            source.table.push_back(static_cast<uint16_t>(code));
        }
    }
    source.cursor = at + 1 == source.tableLength ? 0 : at + 1;
    source.nextIndex = sampleIndex + 1;
    return code;
}

double FpgaSimulatedStream::ModulatorLevel(AnalogChannelSource& source, uint64_t sampleIndex)
{
    // Samples come in order: the position follows without a division.
    const auto at = sampleIndex == source.modulatorNext
                        ? source.modulatorCursor
                        : static_cast<std::size_t>(sampleIndex % source.modulatorLength);
    source.modulatorCursor = at + 1 == source.modulatorLength ? 0 : at + 1;
    source.modulatorNext = sampleIndex + 1;
    if (at < source.modulator.size()) {
        return source.modulator[at];
    }
    const double level =
        FastSine(static_cast<double>(at) / source.sampleRateHz * source.modulatorHz) * 0.5 + 0.5;
    if (at == source.modulator.size()) {
        source.modulator.push_back(level);
    }
    return level;
}

uint64_t FpgaSimulatedStream::SquareCode(AnalogChannelSource& source, uint64_t sampleIndex)
{
    if (sampleIndex >= source.runBegin && sampleIndex < source.runEnd) {
        return source.runCode;
    }
    // The level is that of TimeLevel: 1 while the fraction of cycles(i) is in
    // (0, 0.5), 0 while it is in (0.5, 1), 0.5 exactly at 0 and 0.5. cycles(i)
    // never decreases as i grows (division and product by positive constants
    // are monotone), and the fraction is exact, so the run of a level 1 or 0
    // ends at the first sample whose cycles reach the next half: found from
    // an estimate by exact evaluation.
    const double rate = source.sampleRateHz;
    const double frequency = source.f320;
    const auto cycles = [rate, frequency](uint64_t i) { return static_cast<double>(i) / rate * frequency; };
    const double at = cycles(sampleIndex);
    const double whole = std::floor(at);
    const double fraction = at - whole;
    source.runBegin = sampleIndex;
    source.runCode = static_cast<uint16_t>(BusCode(TimeLevel(6, source.f80, source.f320, source.f800,
                                                             static_cast<double>(sampleIndex) / rate)));
    if (fraction == 0.0 || fraction == 0.5 || frequency <= 0.0) {
        source.runEnd = sampleIndex + 1;
        return source.runCode;
    }
    const double bound = fraction < 0.5 ? whole + 0.5 : whole + 1.0;
    const double estimate = (bound - at) * rate / frequency;
    uint64_t end = sampleIndex + 1;
    if (estimate > 2.0 && estimate < 1e15) {
        end = sampleIndex + static_cast<uint64_t>(estimate) - 1;
    }
    while (end > sampleIndex + 1 && cycles(end - 1) >= bound) {
        --end;
    }
    while (cycles(end) < bound) {
        ++end;
    }
    source.runEnd = end;
    return source.runCode;
}

uint64_t FpgaSimulatedStream::LiveCode(AnalogChannelSource& source, std::size_t position, uint64_t sampleIndex)
{
    uint16_t code = 0;
    LiveCodes(source, position, sampleIndex, 1, &code);
    return code;
}

void FpgaSimulatedStream::LiveCodes(AnalogChannelSource& source, std::size_t position, uint64_t first,
                                    std::size_t count, uint16_t* codes)
{
    const double rate = source.sampleRateHz;
    const double f80 = source.f80;
    const double f320 = source.f320;
    const double f800 = source.f800;
    // One loop per signal, its level computed inline for every sample.
    const auto timed = [&](auto level) {
        for (std::size_t n = 0; n < count; ++n) {
            const double t = static_cast<double>(first + n) / rate;
            codes[n] = static_cast<uint16_t>(BusCode(level(t)));
        }
    };
    switch (source.signal) {
    case 0: timed([&](double t) { return TimeLevelOf<0>(f80, f320, f800, t); }); break;
    case 1: timed([&](double t) { return TimeLevelOf<1>(f80, f320, f800, t); }); break;
    case 2: timed([&](double t) { return TimeLevelOf<2>(f80, f320, f800, t); }); break;
    case 4: timed([&](double t) { return TimeLevelOf<4>(f80, f320, f800, t); }); break;
    case 7: timed([&](double t) { return TimeLevelOf<7>(f80, f320, f800, t); }); break;
    case 6:
        for (std::size_t n = 0; n < count; ++n) {
            codes[n] = static_cast<uint16_t>(SquareCode(source, first + n));
        }
        break;
    case 3:
        for (std::size_t n = 0; n < count; ++n) {
            const double t = static_cast<double>(first + n) / rate;
            double carrierTime = t;  // the first sample: the carrier at its own time
            if (source.lastTime != -1.0) {
                const double m = source.modulatorLength == 0 ? FastSine(t * f800) * 0.5 + 0.5
                                                             : ModulatorLevel(source, first + n);
                source.phase += ((m - 0.5) + 1.0) * (t - source.lastTime);
                carrierTime = source.phase;
            }
            source.lastTime = t;
            codes[n] = static_cast<uint16_t>(BusCode(FastSine(carrierTime * f80) * 0.5 + 0.5));
        }
        break;
    case 5:
        for (std::size_t n = 0; n < count; ++n) {
            // xorshift: 15 random bits, the range of the C library's generator.
            mNoise ^= mNoise << 13;
            mNoise ^= mNoise >> 17;
            mNoise ^= mNoise << 5;
            codes[n] = static_cast<uint16_t>(BusCode(static_cast<double>(mNoise >> 17) / 32767.0));
        }
        break;
    default:
        for (std::size_t n = 0; n < count; ++n) {
            codes[n] = static_cast<uint16_t>(mAnalogGenerators[position].GetSample(first + n) & 0xFFFu);
        }
        break;
    }
}

uint16_t StandardAnalogCode(uint32_t signal, uint32_t analogRateHz, uint32_t generatorRateHz, uint64_t sampleIndex)
{
    VARNEL_ASSERT(signal < 8 && signal != 3 && signal != 5, "not a signal of the sample time alone");
    const double t = static_cast<double>(sampleIndex) / std::max(generatorRateHz, 1u);
    return static_cast<uint16_t>(BusCode(TimeLevel(signal, static_cast<double>(analogRateHz / 80u),
                                                   static_cast<double>(analogRateHz / 320u),
                                                   static_cast<double>(analogRateHz / 800u), t)));
}

void FpgaSimulatedStream::WriteComputedGroup(std::size_t position, uint8_t* out)
{
    AnalogChannelSource& source = mAnalogSources[position];
    uint16_t codes[8];
    if (source.tableLength == 0) {
        LiveCodes(source, position, mAnalogSampleIndex, mCodesPerGroup, codes);
    } else if (source.nextIndex == mAnalogSampleIndex && source.cursor == source.table.size() &&
               source.cursor + mCodesPerGroup <= source.tableLength) {
        // The group extends the repetition's codes computed so far.
        LiveCodes(source, position, mAnalogSampleIndex, mCodesPerGroup, codes);
        source.table.insert(source.table.end(), codes, codes + mCodesPerGroup);
        source.cursor = source.table.size() == source.tableLength ? 0 : source.table.size();
        source.nextIndex += mCodesPerGroup;
    } else {
        for (uint32_t slot = 0; slot < mCodesPerGroup; ++slot) {
            uint64_t code = 0;
            if (source.nextIndex == mAnalogSampleIndex + slot && source.cursor < source.table.size()) {
                code = source.table[source.cursor];
                source.cursor = source.cursor + 1 == source.tableLength ? 0 : source.cursor + 1;
                ++source.nextIndex;
            } else {
                code = AnalogCode(position, mAnalogSampleIndex + slot);
            }
            codes[slot] = static_cast<uint16_t>(code);
        }
    }
    for (uint32_t half = 0; half < mCodesPerGroup / 4; ++half) {
        PackCodes(codes + 4 * half, out + 6 * half);
    }
}

void FpgaSimulatedStream::WriteCycles(uint8_t* out, std::size_t cycles)
{
    const bool wide = mGpifWidthBits == 32;
    const std::size_t wordsPerSlot = wide ? 2 : 1;
    const std::size_t wordsPerCycle = wordsPerSlot * mCycle.mDigitalWordsPerChannel;
    const std::size_t analogBytes = std::size_t{mCycle.mAnalogPacketsPerChannel} * mAnalogSources.size() * mGroupBytes;
    // Bounds in locals: the byte stores below could alias the members.
    const std::size_t channels = mDigitalChannels.size();
    const std::size_t slots = mCycle.mDigitalWordsPerChannel;
    const InterleaveFunction interleave = ChooseInterleave(wide, channels);
    // A block of cycles at a time: each channel's words of the block (the
    // channels are independent, and most words repeat the one before), then
    // the block's bus words, read while the words are in the nearest cache.
    const std::size_t blockCycles =
        wordsPerCycle == 0 ? cycles : std::clamp<std::size_t>(kBlockWords / wordsPerCycle, 1, cycles);
    for (std::size_t done = 0; done < cycles;) {
        const std::size_t block = std::min(blockCycles, cycles - done);
        const std::size_t wordsPerChannel = wordsPerCycle * block;
        // Only ever grown: a shorter block would otherwise shrink it, and the
        // next longer one zero-fill it again before writing it.
        if (mDigitalWords.size() < wordsPerChannel * channels) {
            mDigitalWords.resize(wordsPerChannel * channels);
        }
        for (std::size_t c = 0; c < channels; ++c) {
            mDigitalChannels[c].NextWords(mDigitalWords.data() + c * wordsPerChannel, wordsPerChannel);
        }
        if (analogBytes == 0) {
            // Cycles of digital words only follow one another as plain passes.
            out = interleave(mDigitalWords.data(), wordsPerChannel, slots * block, channels, out);
        } else {
            for (std::size_t cycle = 0; cycle < block; ++cycle) {
                out = interleave(mDigitalWords.data() + cycle * wordsPerCycle, wordsPerChannel, slots, channels, out);
                WriteAnalogPackets(out);
                out += analogBytes;
            }
        }
        done += block;
    }
}

void FpgaSimulatedStream::WriteAnalogPackets(uint8_t* out)
{
    const std::size_t channels = mAnalogSources.size();
    for (uint32_t packet = 0; packet < mCycle.mAnalogPacketsPerChannel; ++packet) {
        for (std::size_t position = 0; position < channels; ++position, out += mGroupBytes) {
            AnalogChannelSource& source = mAnalogSources[position];
            // Channels 8 apart carry the same standard signal: the second
            // takes the first one's codes of the same samples, sent just
            // before in this packet.
            const bool shared = position >= 8 && source.signal == mAnalogSources[position - 8].signal &&
                                source.signal != 5 && source.signal != AnalogChannelSource::kGenerator;
            if (shared) {
                std::memcpy(out, out - 8 * mGroupBytes, mGroupBytes);
            } else if (!source.groups.empty()) {
                std::memcpy(out, source.groups.data() + source.groupCursor, mGroupBytes);
                source.groupCursor += mGroupBytes;
                if (source.groupCursor == source.groups.size()) {
                    source.groupCursor = 0;
                }
            } else {
                WriteComputedGroup(position, out);
            }
        }
        mAnalogSampleIndex += mCodesPerGroup;
    }
}

void FpgaSimulatedStream::Fill(uint8_t* out, std::size_t size)
{
    const std::size_t cycleBytes = CycleBytes();
    if (cycleBytes == 0) {
        std::memset(out, 0, size);
        return;
    }
    // The rest of the cycle the last buffer ended in, whole cycles straight
    // into the buffer, then the head of one more.
    const std::size_t held = std::min(size, mPendingSize - mPendingOffset);
    if (held > 0) {
        std::memcpy(out, mPending.data() + mPendingOffset, held);
        mPendingOffset += held;
        out += held;
        size -= held;
    }
    const std::size_t cycles = size / cycleBytes;
    if (cycles > 0) {
        WriteCycles(out, cycles);
        out += cycles * cycleBytes;
        size -= cycles * cycleBytes;
    }
    if (size > 0) {
        mPending.resize(cycleBytes);
        WriteCycles(mPending.data(), 1);
        mPendingSize = cycleBytes;
        std::memcpy(out, mPending.data(), size);
        mPendingOffset = size;
    }
}

std::unique_ptr<FpgaSimulatedStream> MakeFpgaSimulatedStream(const DeviceSettings& settings, uint32_t gpifWidthBits)
{
    const SampleRateOption option = settings.GetSampleRateOption();
    const uint32_t digitalRate = option.IsSet() && option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    const uint32_t analogPhysicalRate =
        option.IsSet() && option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0;
    const uint32_t analogRate = option.IsSet() ? option.AnalogSampleRateHz() : 0;
    std::vector<uint32_t> digital;
    std::vector<uint32_t> analog;
    settings.GetEnabledChannels(digital, analog);
    MixCycle cycle;
    if ((digitalRate != 0 || analogPhysicalRate != 0) && (!digital.empty() || !analog.empty())) {
        cycle = DeviceCalculateMixRate(static_cast<uint32_t>(digital.size()), static_cast<uint32_t>(analog.size()),
                                       digitalRate, analogPhysicalRate, gpifWidthBits, 12);
    }
    std::vector<SimulatedDigitalChannel> channels;
    channels.reserve(digital.size());
    for (uint32_t index : digital) {
        channels.emplace_back(index, digitalRate);
    }
    const uint32_t generatorRate = analogPhysicalRate != 0 ? analogPhysicalRate : analogRate;
    return std::make_unique<FpgaSimulatedStream>(gpifWidthBits, cycle, std::move(channels),
                                                 static_cast<uint32_t>(analog.size()), generatorRate, analogRate);
}

// Kavro16

Kavro16SimulatedStream::Kavro16SimulatedStream(std::vector<SimulatedDigitalChannel> channels)
    : mChannels(std::move(channels))
{
}

void Kavro16SimulatedStream::Fill(uint8_t* out, std::size_t size)
{
    if (mChannels.empty()) {
        std::memset(out, 0, size);
        return;
    }
    std::size_t i = 0;
    if (mHasPendingByte && size > 0) {
        out[i++] = mPendingByte;
        mHasPendingByte = false;
    }
    while (i < size) {
        const uint32_t word = mChannels[mNextChannel].NextWord();
        mNextChannel = (mNextChannel + 1) % mChannels.size();
        out[i++] = static_cast<uint8_t>(word & 0xFFu);
        const auto high = static_cast<uint8_t>((word >> 8) & 0xFFu);
        if (i < size) {
            out[i++] = high;
        } else {
            mPendingByte = high;
            mHasPendingByte = true;
        }
    }
}

// Kavro

KavroSimulatedStream::KavroSimulatedStream() : mRandom(SeedFromClock())
{
    for (uint64_t& next : mNextToggle) {
        next = (mRandom() % 32768u) / 6u;
    }
}

void KavroSimulatedStream::Fill(uint8_t* out, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i, ++mPosition) {
        for (uint32_t k = 0; k < 8; ++k) {
            if (mPosition >= mNextToggle[k]) {
                mLevels ^= static_cast<uint8_t>(1u << k);
                mNextToggle[k] = mPosition + (mRandom() % 32768u) / 6u + 1;
            }
        }
        out[i] = mLevels;
    }
}

// Kavro 4

Kavro4SimulatedStream::Kavro4SimulatedStream(uint32_t analogRateHz)
    : mAnalog(analogRateHz != 0), mPeriod(static_cast<double>(std::max(analogRateHz / 8u, 1u))), mRandom(SeedFromClock())
{
}

uint64_t Kavro4SimulatedStream::SamplesIn(std::size_t bytes) const
{
    return mAnalog ? bytes : 2 * uint64_t{bytes};
}

uint8_t Kavro4SimulatedStream::NextRandomDigitalByte(uint64_t index)
{
    if (index == 0) {
        for (std::size_t n = 0; n < 4; ++n) {
            mNextToggle[n] = (mRandom() % 32768u) % 32767u + 2;
            mChannelLevel[n] = (mRandom() & 1u) != 0;
        }
    } else {
        for (std::size_t n = 0; n < 4; ++n) {
            if (index >= mNextToggle[n]) {
                mNextToggle[n] = index + (mRandom() % 32768u) % 32767u + 2;
                mChannelLevel[n] = !mChannelLevel[n];
            }
        }
    }
    uint8_t byte = 0;
    for (std::size_t n = 0; n < 4; ++n) {
        if (mChannelLevel[n]) {
            byte |= static_cast<uint8_t>(0x11u << n);
        }
    }
    return byte;
}

void Kavro4SimulatedStream::Fill(uint8_t* out, std::size_t size)
{
    const std::size_t step = mAnalog ? 2 : 1;
    for (std::size_t o = 0; o < size; o += step) {
        out[o] = NextRandomDigitalByte(mSampleCount + o);
    }
    if (mAnalog) {
        for (std::size_t o = 1; o < size; o += 2) {
            const double value =
                (std::sin(static_cast<double>(mAnalogCount) * kTwoPi / mPeriod) * 0.5 + 0.5) * 255.0;
            out[o] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
            ++mAnalogCount;
        }
    }
    mSampleCount += SamplesIn(size);
}

} // namespace Varnel
