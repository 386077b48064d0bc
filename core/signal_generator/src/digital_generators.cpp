/*
 * Turns the settings of four kinds of digital signal into packed sample bytes, the first sample in
 * the highest bit of a byte. The duty cycle, chirp and serial generators compute one repetition of
 * their signal in the constructor, refusing unusable settings with std::invalid_argument, and hand
 * it to a RepeatingPattern. Their Generate calls then only copy from it, and its read position
 * carries the signal on from one call to the next. The idle generator needs no pattern and fills
 * the buffer with one byte value. CreateDigitalSignalGenerator picks the class from the variant
 * held, and the Serialize specializations map the settings to named fields.
 */
#include "signal_generator/digital_generators.h"

#include "varnel_base/assertions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Varnel {

namespace {

constexpr double kTwoPi = 6.2831853;
constexpr uint64_t kMaxPatternSamples = DigitalSignalGenerator::kMaxPatternBytes * 8;

// Builds the message from its three parts, for example "duty must be between 0 and 1, got 1.01".
// Being noreturn, it lets the checks below go on without a return after the call.
[[noreturn]] void Refuse(std::string_view setting, double value, std::string_view rule)
{
    throw std::invalid_argument(fmt::format("{} must be {}, got {}", setting, rule, value));
}

void RequirePositiveRate(std::string_view setting, double value)
{
    // NaN compares false with everything and infinity is above 0, so the comparison alone would
    // let both through.
    if (!std::isfinite(value) || value <= 0.0) {
        Refuse(setting, value, "finite and above 0");
    }
}

void RequireFiniteNotNegative(std::string_view setting, double value)
{
    if (!std::isfinite(value) || value < 0.0) {
        Refuse(setting, value, "finite and not negative");
    }
}

// The pattern length refused beyond kMaxPatternSamples; `samples` is finite
// and not negative.
void RequirePatternFits(std::string_view setting, double value, double samples)
{
    // Compared as double, before the callers convert the length to an integer: a double too large
    // for uint64_t has no defined conversion. A quotient that overflowed to infinity is refused
    // here too.
    if (samples > static_cast<double>(kMaxPatternSamples)) {
        Refuse(setting, value, fmt::format("small enough for a pattern of at most {} samples", kMaxPatternSamples));
    }
}

void SetSample(std::vector<uint8_t>& pattern, uint64_t sample)
{
    // Sample 10 lands in byte 1 with mask 0x80 >> 2 = 0x20. The bit is only ever set, so the
    // pattern must start out as zeros.
    pattern[sample / 8] |= static_cast<uint8_t>(0x80u >> (sample % 8));
}

} // namespace

namespace Detail {

RepeatingPattern::RepeatingPattern(std::vector<uint8_t> pattern, uint8_t fillWhenEmpty)
    : mPattern(std::move(pattern)), mFill(fillWhenEmpty)
{
}

// Copies across the end of the pattern as often as needed. With 3 pattern bytes, read position 2
// and 5 bytes wanted, the chunks are 1, 3 and 1 bytes, and the next call starts at position 1.
void RepeatingPattern::Copy(uint8_t* buffer, uint64_t byteCount)
{
    // Without this branch an empty pattern would give chunks of 0 bytes and the loop below would
    // not end.
    if (mPattern.empty()) {
        std::memset(buffer, mFill, byteCount);
        return;
    }
    while (byteCount > 0) {
        const uint64_t chunk = std::min<uint64_t>(byteCount, mPattern.size() - mReadPosition);
        std::memcpy(buffer, mPattern.data() + mReadPosition, chunk);
        buffer += chunk;
        byteCount -= chunk;
        mReadPosition += chunk;
        // Wrapping at once keeps the position below the pattern size, so the next chunk is at
        // least one byte.
        if (mReadPosition == mPattern.size()) {
            mReadPosition = 0;
        }
    }
}

} // namespace Detail

DigitalSignalGenerator::~DigitalSignalGenerator() = default;

IdleGenerator::IdleGenerator(const IdleGeneratorConfiguration& configuration)
    : mConfiguration(configuration), mFill(configuration.mSignalIsHigh ? 0xFF : 0x00)
{
}

void IdleGenerator::Generate(uint8_t* buffer, uint64_t sample_count)
{
    VARNEL_ASSERT(sample_count % 8 == 0);
    std::memset(buffer, mFill, sample_count / 8);
}

DutyCycleGenerator::DutyCycleGenerator(double duty, double frequency, double sampleRate)
    : mDuty(duty), mFrequency(frequency), mSampleRate(sampleRate)
{
    RequirePositiveRate("sample rate", sampleRate);
    RequirePositiveRate("frequency", frequency);
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(duty >= 0.0 && duty <= 1.0)) {
        Refuse("duty", duty, "between 0 and 1");
    }
    const double period = sampleRate / frequency;
    RequirePatternFits("frequency", frequency, period);
    // Drops the fraction, then rounds up to a multiple of 8 so that the repetition ends on a byte
    // boundary: 1 MS/s at 3000 Hz gives 333.3, then 333, then 336 samples. A period shorter than
    // one sample gives 0 and an empty pattern, which plays as constant low.
    mPeriodSamples = (static_cast<uint64_t>(period) + 7) & ~uint64_t{7};
    // Taken from the rounded period, so the duty holds for what is really played: 336 samples at
    // 0.5 give 168. As duty is at most 1, the loop below stays inside the pattern.
    mHighSamples = static_cast<uint64_t>(static_cast<double>(mPeriodSamples) * duty);

    std::vector<uint8_t> pattern(mPeriodSamples / 8, 0);
    for (uint64_t k = 0; k < mHighSamples; ++k) {
        SetSample(pattern, k);
    }
    mPattern = Detail::RepeatingPattern(std::move(pattern), 0x00);
}

void DutyCycleGenerator::Generate(uint8_t* buffer, uint64_t sample_count)
{
    VARNEL_ASSERT(sample_count % 8 == 0);
    mPattern.Copy(buffer, sample_count / 8);
}

ChirpGenerator::ChirpGenerator(const ChirpGeneratorConfiguration& configuration, double sampleRate, double level)
    : mConfiguration(configuration), mSampleRate(sampleRate), mLevel(level)
{
    RequirePositiveRate("sample rate", sampleRate);
    RequireFiniteNotNegative("initial frequency", configuration.mInitialFrequency);
    RequireFiniteNotNegative("final frequency", configuration.mFinalFrequency);
    RequirePositiveRate("sweep time", configuration.mSweepTimeSeconds);
    if (!std::isfinite(level)) {
        Refuse("level", level, "finite");
    }
    // Counted in bytes, so the rounding below goes to multiples of 8 bytes, or 64 samples: 1 s at
    // 200 S/s is 25 bytes, raised to 32. The added samples carry on the same sweep formula beyond
    // the sweep time.
    const double bytes = configuration.mSweepTimeSeconds * sampleRate * 0.125;
    RequirePatternFits("sweep time", configuration.mSweepTimeSeconds, bytes * 8.0);
    const uint64_t patternBytes = (static_cast<uint64_t>(bytes) + 7) & ~uint64_t{7};

    const double initial = configuration.mInitialFrequency;
    // Half the frequency change per second. The phase in cycles is sweep * tau^2 + initial * tau,
    // and its slope, initial + 2 * sweep * tau, reaches the final frequency at the sweep time. For
    // 0 to 2000 Hz in 0.064 s this is 15625.
    const double sweep = (configuration.mFinalFrequency - initial) / configuration.mSweepTimeSeconds * 0.5;
    std::vector<uint8_t> pattern(patternBytes, 0);
    for (uint64_t k = 0; k < patternBytes * 8; ++k) {
        const double tau = static_cast<double>(k) / sampleRate;
        const double phase = (sweep * tau * tau + initial * tau) * kTwoPi;
        // The sine is moved to the range 0 to 1 before the comparison, so a level of 0.5 gives
        // high for the positive half wave, and a level above 1 gives a signal that stays low.
        if ((std::sin(phase) + 1.0) * 0.5 >= level) {
            SetSample(pattern, k);
        }
    }
    mPattern = Detail::RepeatingPattern(std::move(pattern), 0x00);
}

void ChirpGenerator::Generate(uint8_t* buffer, uint64_t sample_count)
{
    VARNEL_ASSERT(sample_count % 8 == 0);
    mPattern.Copy(buffer, sample_count / 8);
}

SerialGenerator::SerialGenerator(SerialGeneratorConfiguration&& configuration, double sampleRate)
    : mConfiguration(std::move(configuration)), mSampleRate(sampleRate)
{
    RequirePositiveRate("sample rate", sampleRate);
    if (mConfiguration.mBitRate == 0) {
        Refuse("bit rate", 0.0, "above 0");
    }
    const uint64_t delay = mConfiguration.mBitDelayBetweenPayloads;
    // Refers to the member, since the parameter has already been moved from.
    const std::vector<uint8_t>& payload = mConfiguration.mPayload;
    const auto bitRate = static_cast<double>(mConfiguration.mBitRate);
    // Each payload byte takes 10 bits on the line. The sum is made in double, where a huge delay
    // cannot wrap around.
    const double bits = static_cast<double>(delay) + 10.0 * static_cast<double>(payload.size());
    const double samples = bits * sampleRate / bitRate;
    RequirePatternFits("bit delay between payloads", static_cast<double>(delay), samples);
    uint64_t bitCount = 0;
    // The sample limit does not bound the bit count, because a sample rate far below the bit rate
    // makes few samples of many bits. A wrapped sum would give a wrong modulus below.
    if (__builtin_add_overflow(delay, 10 * uint64_t{payload.size()}, &bitCount)) {
        Refuse("bit delay between payloads", static_cast<double>(delay), "small enough to count its bits");
    }

    // Bit b of one repetition: idle high, then start bit, data LSB first,
    // stop bit for each payload byte.
    const auto bitAt = [&](uint64_t b) -> bool {
        if (b < delay) {
            return true;
        }
        const uint64_t frameBit = (b - delay) % 10;
        if (frameBit == 0) {
            return false;
        }
        if (frameBit == 9) {
            return true;
        }
        // Frame bits 1 to 8 carry data bits 0 to 7. With no delay, b = 13 is frame bit 3 of
        // payload byte 1, which is its data bit 2.
        return ((payload[(b - delay) / 10] >> (frameBit - 1)) & 1) != 0;
    };

    const uint64_t patternBytes = (static_cast<uint64_t>(samples) + 7) / 8;
    std::vector<uint8_t> pattern(patternBytes, 0);
    for (uint64_t s = 0; s < patternBytes * 8; ++s) {
        // The modulus fills the last byte with the start of the next repetition. It is not reached
        // with a bitCount of 0, as no delay and no payload also give no pattern bytes.
        const auto bit = static_cast<uint64_t>(bitRate * static_cast<double>(s) / sampleRate) % bitCount;
        if (bitAt(bit)) {
            SetSample(pattern, s);
        }
    }
    // A pattern of no bytes plays as high, the idle level of the line.
    mPattern = Detail::RepeatingPattern(std::move(pattern), 0xFF);
}

void SerialGenerator::Generate(uint8_t* buffer, uint64_t sample_count)
{
    VARNEL_ASSERT(sample_count % 8 == 0);
    mPattern.Copy(buffer, sample_count / 8);
}

std::unique_ptr<DigitalSignalGenerator> CreateDigitalSignalGenerator(const DigitalGeneratorConfiguration& configuration,
                                                                     double sampleRate, double level)
{
    // Checked first because std::visit would throw std::bad_variant_access for a variant without a
    // value.
    if (configuration.valueless_by_exception()) {
        throw std::runtime_error("Unknown digital generator configuration");
    }
    // The visitor for the settings variant; std::visit needs it to accept each alternative, so a
    // new kind of settings needs a new overload here.
    struct Factory {
        double mSampleRate;
        double mLevel;

        std::unique_ptr<DigitalSignalGenerator> operator()(const IdleGeneratorConfiguration& idle) const
        {
            return std::make_unique<IdleGenerator>(idle);
        }
        std::unique_ptr<DigitalSignalGenerator> operator()(const ChirpGeneratorConfiguration& chirp) const
        {
            return std::make_unique<ChirpGenerator>(chirp, mSampleRate, mLevel);
        }
        std::unique_ptr<DigitalSignalGenerator> operator()(const SerialGeneratorConfiguration& serial) const
        {
            // The generator takes its settings by rvalue, while the caller's are const, so a copy
            // is made to move from.
            SerialGeneratorConfiguration copy = serial;
            return std::make_unique<SerialGenerator>(std::move(copy), mSampleRate);
        }
        std::unique_ptr<DigitalSignalGenerator> operator()(const DutyCycleGeneratorConfiguration& duty) const
        {
            return std::make_unique<DutyCycleGenerator>(duty.mDuty, duty.mFrequency, mSampleRate);
        }
    };
    return std::visit(Factory{sampleRate, level}, configuration);
}

template <>
void Serialize<IdleGeneratorConfiguration>(IdleGeneratorConfiguration& target, SerializeData& data)
{
    SerializeVariantId(IdleGeneratorConfiguration::kVariantId, data);
    SerializeField(target.mSignalIsHigh, "/signalIsHigh", data);
}

template <>
void Serialize<ChirpGeneratorConfiguration>(ChirpGeneratorConfiguration& target, SerializeData& data)
{
    SerializeVariantId(ChirpGeneratorConfiguration::kVariantId, data);
    SerializeField(target.mInitialFrequency, "/initialFrequency", data);
    SerializeField(target.mFinalFrequency, "/finalFrequency", data);
    SerializeField(target.mSweepTimeSeconds, "/sweepTimeSeconds", data);
}

// The field paths are part of the JSON format: renaming one makes settings written earlier
// unreadable.
template <>
void Serialize<SerialGeneratorConfiguration>(SerialGeneratorConfiguration& target, SerializeData& data)
{
    SerializeVariantId(SerialGeneratorConfiguration::kVariantId, data);
    SerializeField(target.mBitRate, "/bitRate", data);
    SerializeField(target.mBitDelayBetweenPayloads, "/bitDelayBetweenPayloads", data);
    SerializeField(target.mPayload, "/payload", data);
}

template <>
void Serialize<DutyCycleGeneratorConfiguration>(DutyCycleGeneratorConfiguration& target, SerializeData& data)
{
    SerializeVariantId(DutyCycleGeneratorConfiguration::kVariantId, data);
    SerializeField(target.mDuty, "/duty", data);
    SerializeField(target.mFrequency, "/frequency", data);
}

} // namespace Varnel
