#pragma once

// Endless one-bit sample streams for simulated digital channels: a constant
// level, a square wave of given duty cycle and frequency, a frequency sweep
// (chirp) and serial frames of a byte payload. Each generator builds one
// repetition of its pattern in its constructor; Generate then copies whole
// bytes of it, wrapping at its end, so successive calls continue the signal
// without a seam.
//
// Packing: sample k of a call's output is bit 7 - (k mod 8) of byte k / 8
// (the first sample of a byte is its most significant bit); 1 is high.
//
// Construction refuses settings that define no signal: a sample rate or a
// frequency that is negative, zero where it divides or not finite, a duty
// outside 0 to 1, a sweep time that is not positive, a bit rate of 0, and any
// pattern longer than kMaxPatternBytes. The refusal is std::invalid_argument
// naming the setting and its value. Settings whose pattern rounds to no byte
// at all (a duty-cycle frequency above the sample rate, a chirp shorter than 8
// samples, a serial repetition shorter than one sample) give a constant level:
// low for the duty cycle and the chirp, high (the idle line) for serial.
//
// A generator is used by one thread at a time; Generate moves its read
// position.

#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace Varnel {

struct IdleGeneratorConfiguration {
    static constexpr std::string_view kVariantId = "IdleGeneratorConfiguration";

    bool mSignalIsHigh = false;  // "/signalIsHigh"

    friend bool operator==(const IdleGeneratorConfiguration&, const IdleGeneratorConfiguration&) = default;
};

struct ChirpGeneratorConfiguration {
    static constexpr std::string_view kVariantId = "ChirpGeneratorConfiguration";

    double mInitialFrequency = 10.0;      // "/initialFrequency", Hz
    double mFinalFrequency = 1000000.0;   // "/finalFrequency", Hz, reached after the sweep time
    double mSweepTimeSeconds = 1.0;       // "/sweepTimeSeconds"

    friend bool operator==(const ChirpGeneratorConfiguration&, const ChirpGeneratorConfiguration&) = default;
};

struct SerialGeneratorConfiguration {
    static constexpr std::string_view kVariantId = "SerialGeneratorConfiguration";

    uint64_t mBitRate = 9600;                  // "/bitRate", bits per second
    uint64_t mBitDelayBetweenPayloads = 9600;  // "/bitDelayBetweenPayloads": idle bits before the frames
    std::vector<uint8_t> mPayload;             // "/payload", sent in order

    friend bool operator==(const SerialGeneratorConfiguration&, const SerialGeneratorConfiguration&) = default;
};

struct DutyCycleGeneratorConfiguration {
    static constexpr std::string_view kVariantId = "DutyCycleGeneratorConfiguration";

    double mDuty = 0.0;       // "/duty": the high fraction of each period, 0 to 1
    double mFrequency = 0.0;  // "/frequency", periods per second

    friend bool operator==(const DutyCycleGeneratorConfiguration&, const DutyCycleGeneratorConfiguration&) = default;
};

// JSON: an object whose "/type" names the alternative, then its members.
using DigitalGeneratorConfiguration = std::variant<IdleGeneratorConfiguration, ChirpGeneratorConfiguration,
                                                   SerialGeneratorConfiguration, DutyCycleGeneratorConfiguration>;

class DigitalSignalGenerator {
public:
    // The longest pattern a generator builds, in bytes (2^31 samples).
    static constexpr uint64_t kMaxPatternBytes = uint64_t{1} << 28;

    virtual ~DigitalSignalGenerator();

    // Writes sampleCount / 8 bytes. sampleCount must be a multiple of 8
    // (assertion "sample_count % 8 == 0").
    virtual void Generate(uint8_t* buffer, uint64_t sampleCount) = 0;
};

namespace Detail {
// One repetition of a pattern and the byte where the next Generate starts.
class RepeatingPattern {
public:
    RepeatingPattern() = default;
    // An empty pattern repeats `fillWhenEmpty`.
    RepeatingPattern(std::vector<uint8_t> pattern, uint8_t fillWhenEmpty);

    void Copy(uint8_t* buffer, uint64_t byteCount);
    [[nodiscard]] const std::vector<uint8_t>& Bytes() const { return mPattern; }

private:
    std::vector<uint8_t> mPattern;
    uint8_t mFill = 0;
    uint64_t mReadPosition = 0;
};
} // namespace Detail

class IdleGenerator : public DigitalSignalGenerator {
public:
    explicit IdleGenerator(const IdleGeneratorConfiguration& configuration);
    void Generate(uint8_t* buffer, uint64_t sampleCount) override;

private:
    IdleGeneratorConfiguration mConfiguration;
    uint8_t mFill;  // 0xFF high, 0x00 low
};

// Period P = trunc(sampleRate / frequency) rounded up to a multiple of 8
// samples; the first trunc(P x duty) samples of each period are high.
class DutyCycleGenerator : public DigitalSignalGenerator {
public:
    DutyCycleGenerator(double duty, double frequency, double sampleRate);
    void Generate(uint8_t* buffer, uint64_t sampleCount) override;

    [[nodiscard]] uint64_t PeriodSamples() const { return mPeriodSamples; }
    [[nodiscard]] uint64_t HighSamples() const { return mHighSamples; }

private:
    double mDuty;
    double mFrequency;
    double mSampleRate;
    uint64_t mPeriodSamples = 0;
    uint64_t mHighSamples = 0;
    Detail::RepeatingPattern mPattern;
};

// B = trunc(T x R / 8) rounded up to a multiple of 8 bytes; sample k of the
// pattern, at tau = k / R, is high when (sin(phase) + 1) / 2 >= level, with
// phase = (c tau^2 + A tau) x 6.2831853 and c = (Z - A) / T / 2.
class ChirpGenerator : public DigitalSignalGenerator {
public:
    ChirpGenerator(const ChirpGeneratorConfiguration& configuration, double sampleRate, double level);
    void Generate(uint8_t* buffer, uint64_t sampleCount) override;

private:
    ChirpGeneratorConfiguration mConfiguration;
    double mSampleRate;
    double mLevel;
    Detail::RepeatingPattern mPattern;
};

// One repetition: mBitDelayBetweenPayloads idle (high) bits, then per payload
// byte a start bit 0, its eight data bits least significant first and a stop
// bit 1 (N bits in all). The pattern has (trunc(N x R / r) + 7) / 8 bytes;
// sample s takes bit trunc(r x s / R) mod N.
class SerialGenerator : public DigitalSignalGenerator {
public:
    SerialGenerator(SerialGeneratorConfiguration&& configuration, double sampleRate);
    void Generate(uint8_t* buffer, uint64_t sampleCount) override;

private:
    SerialGeneratorConfiguration mConfiguration;
    double mSampleRate;
    Detail::RepeatingPattern mPattern;
};

// The generator of `configuration`; `level` is the chirp's threshold. Throws
// std::invalid_argument as the constructors do, and std::runtime_error
// "Unknown digital generator configuration" for a variant without a value.
[[nodiscard]] std::unique_ptr<DigitalSignalGenerator> CreateDigitalSignalGenerator(
    const DigitalGeneratorConfiguration& configuration, double sampleRate, double level);

template <> void Serialize<IdleGeneratorConfiguration>(IdleGeneratorConfiguration& target, SerializeData& data);
template <> void Serialize<ChirpGeneratorConfiguration>(ChirpGeneratorConfiguration& target, SerializeData& data);
template <> void Serialize<SerialGeneratorConfiguration>(SerialGeneratorConfiguration& target, SerializeData& data);
template <>
void Serialize<DutyCycleGeneratorConfiguration>(DutyCycleGeneratorConfiguration& target, SerializeData& data);

} // namespace Varnel
