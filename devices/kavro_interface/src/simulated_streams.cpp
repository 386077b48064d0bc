#include "kavro_interface/simulated_streams.h"

#include "kavro_interface/device_settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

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

} // namespace

// FPGA models

FpgaSimulatedStream::FpgaSimulatedStream(uint32_t gpifWidthBits, const MixCycle& cycle,
                                         std::vector<SimulatedDigitalChannel> digitalChannels,
                                         uint32_t analogChannelCount, uint32_t analogGeneratorRateHz,
                                         uint32_t analogRateHz)
    : mGpifWidthBits(gpifWidthBits), mCycle(cycle), mDigitalChannels(std::move(digitalChannels))
{
    if (analogChannelCount > 0) {
        SeedSimulationRandom();
    }
    for (uint32_t k = 0; k < analogChannelCount; ++k) {
        mSimulators.push_back(
            std::make_unique<AnalogSimulator>(StandardWaveform(k % 8, analogRateHz), 0.0, -10.0, 10.0));
        mAnalogGenerators.emplace_back(std::max(analogGeneratorRateHz, 1u), 12);
        mAnalogGenerators.back().Add(mSimulators.back().get());
    }
}

FpgaSimulatedStream::~FpgaSimulatedStream() = default;

std::size_t FpgaSimulatedStream::CycleBytes() const
{
    const uint64_t words = uint64_t{mCycle.mDigitalWordsPerChannel} * mDigitalChannels.size() +
                           uint64_t{mCycle.mAnalogPacketsPerChannel} * mAnalogGenerators.size() * 3;
    return static_cast<std::size_t>(words * mGpifWidthBits / 8);
}

AnalogSimulationGenerator& FpgaSimulatedStream::AnalogGenerator(std::size_t position)
{
    return mAnalogGenerators.at(position);
}

void FpgaSimulatedStream::PushWord(uint32_t word)
{
    mPending.push_back(static_cast<uint8_t>(word & 0xFFu));
    mPending.push_back(static_cast<uint8_t>((word >> 8) & 0xFFu));
}

void FpgaSimulatedStream::AppendCycle()
{
    const bool wide = mGpifWidthBits == 32;
    for (uint32_t slot = 0; slot < mCycle.mDigitalWordsPerChannel; ++slot) {
        for (SimulatedDigitalChannel& channel : mDigitalChannels) {
            if (wide) {
                const uint32_t first = channel.NextWord();
                const uint32_t second = channel.NextWord();
                PushWord(second);
                PushWord(first);
            } else {
                PushWord(channel.NextWord());
            }
        }
    }
    const uint32_t codesPerGroup = wide ? 8 : 4;
    for (uint32_t packet = 0; packet < mCycle.mAnalogPacketsPerChannel; ++packet) {
        for (AnalogSimulationGenerator& generator : mAnalogGenerators) {
            // Four codes (48 bits) at a time, as three 16-bit words.
            for (uint32_t half = 0; half < codesPerGroup / 4; ++half) {
                uint64_t bits = 0;
                for (uint32_t n = 0; n < 4; ++n) {
                    const uint64_t code = generator.GetSample(mAnalogSampleIndex + half * 4 + n) & 0xFFFu;
                    bits |= code << (12 * n);
                }
                for (uint32_t w = 0; w < 3; ++w) {
                    PushWord(static_cast<uint32_t>((bits >> (16 * w)) & 0xFFFFu));
                }
            }
        }
        mAnalogSampleIndex += codesPerGroup;
    }
}

void FpgaSimulatedStream::Fill(uint8_t* out, std::size_t size)
{
    if (CycleBytes() == 0) {
        std::memset(out, 0, size);
        return;
    }
    while (size > 0) {
        if (mPendingOffset == mPending.size()) {
            mPending.clear();
            mPendingOffset = 0;
            AppendCycle();
        }
        const std::size_t count = std::min(size, mPending.size() - mPendingOffset);
        std::memcpy(out, mPending.data() + mPendingOffset, count);
        mPendingOffset += count;
        out += count;
        size -= count;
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
