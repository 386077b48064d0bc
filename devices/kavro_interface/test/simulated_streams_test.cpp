// The simulated models' raw streams, read back through the models' raw
// decoders with the disaggregator settings of the same capture.

#include "kavro_interface/device_helpers.h"
#include "kavro_interface/disaggregator_settings.h"
#include "kavro_interface/simulated_capture.h"
#include "kavro_interface/simulated_streams.h"

#include "data_processing/raw_decoders.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace Varnel {
namespace {

using Graph::DisaggregatorCaptureSettings;
using ChannelKind = DisaggregatorCaptureSettings::ChannelKind;

// Bit `sample` of a decoded, bit-packed channel (8 per byte, first in bit 7).
uint32_t PackedBit(const std::vector<uint8_t>& packed, uint64_t sample)
{
    // Sample 10 is in byte 10 / 8 = 1, shifted right by 7 - 2 = 5. at() throws for a sample past
    // the end, so a decoded channel that is too short fails instead of reading stray memory.
    return (packed.at(sample / 8) >> (7 - sample % 8)) & 1u;
}

// The level of a channel that starts low and toggles at `transitions`.
uint32_t LevelAt(const std::vector<uint64_t>& transitions, uint64_t sample)
{
    // The level is the parity of the transitions at or before the sample, so a transition already
    // counts for its own sample. With {3, 17, 18}, sample 3 is high, 17 is low again and 18 is
    // high. The list's order does not matter here.
    uint32_t level = 0;
    for (uint64_t t : transitions) {
        if (t <= sample) {
            level ^= 1u;
        }
    }
    return level;
}

// Bits above the twelfth are dropped first, so a difference that wrapped in unsigned arithmetic
// still comes out right: 0 - 2048u ends in 0x800 and gives -2048. 0x7FF gives 2047 and 0xFFF gives
// -1.
int16_t SignExtend12(uint32_t value)
{
    const auto raw = static_cast<int32_t>(value & 0xFFFu);
    return static_cast<int16_t>(raw >= 0x800 ? raw - 0x1000 : raw);
}

// Describes a capture for BuildDisaggregatorSettings from bare channel numbers, digital ones
// first. An absent rate is passed on as absent.
DisaggregatorCaptureSettings Capture(const std::vector<int32_t>& digital, const std::vector<int32_t>& analog,
                                     std::optional<double> digitalRate, std::optional<double> analogRate)
{
    DisaggregatorCaptureSettings settings;
    for (int32_t index : digital) {
        settings.mEnabledChannels.push_back({ChannelKind::Digital, index});
    }
    for (int32_t index : analog) {
        settings.mEnabledChannels.push_back({ChannelKind::Analog, index});
    }
    settings.mDigitalSampleRate = digitalRate;
    settings.mAnalogSampleRate = analogRate;
    return settings;
}

TEST(FpgaSimulatedStreamTest, DecodesToTheChannelsTransitionsAndWaveforms)
{
    struct Case {
        DeviceType type;
        uint32_t width;
        uint32_t digitalRate;
        uint32_t analogRate;
    };
    // The lists mix neighbouring transitions, which make pulses of one sample, with transitions on
    // both sides of word borders such as 2047 and 2048.
    const std::vector<uint64_t> transitions0{3, 17, 18, 100, 1000, 1001, 4000};
    const std::vector<uint64_t> transitions5{1, 64, 65, 66, 2047, 2048};
    const std::vector<int32_t> digital{0, 5};
    const std::vector<int32_t> analog{1, 2};
    for (const Case& c : {Case{DeviceType::Kavro8, 16, 20'000'000, 1'000'000},
                          Case{DeviceType::KavroPro8, 32, 50'000'000, 1'000'000},
                          Case{DeviceType::KavroPro16, 32, 100'000'000, 2'500'000}}) {
        SCOPED_TRACE(::testing::PrintToString(c.type));
        const MixCycle cycle = DeviceCalculateMixRate(2, 2, c.digitalRate, c.analogRate, c.width, 12);
        std::vector<SimulatedDigitalChannel> channels{SimulatedDigitalChannel(0, c.digitalRate),
                                                      SimulatedDigitalChannel(5, c.digitalRate)};
        // The transitions are passed by address. Both vectors are declared outside the loop and so
        // outlive each stream built from them.
        channels[0].SetTransitions(&transitions0);
        channels[1].SetTransitions(&transitions5);
        FpgaSimulatedStream stream(c.width, cycle, std::move(channels), 2, c.analogRate, c.analogRate);
        ASSERT_GT(stream.CycleBytes(), 0u);

        // Whole cycles, filled through odd-sized pieces so words straddle them.
        std::vector<uint8_t> raw(stream.CycleBytes() * 100);
        std::size_t offset = 0;
        // The pieces grow as 1, 4, 13, 40 and so on, which puts the first borders at bytes 1, 5
        // and 18. Each call to Fill must resume exactly where the last one ended, even inside a
        // word; the last piece is cut to what is left.
        for (std::size_t piece = 1; offset < raw.size(); piece = piece * 3 + 1) {
            const std::size_t size = std::min(piece, raw.size() - offset);
            stream.Fill(raw.data() + offset, size);
            offset += size;
        }

        const auto settings =
            Graph::BuildDisaggregatorSettings(c.type, Capture(digital, analog, c.digitalRate, c.analogRate), {});
        DecodedChannelBuffers decoded;
        Disaggregate(raw, settings.mSettings, decoded);

        ASSERT_TRUE(decoded.mDigital[0] && decoded.mDigital[5]);
        const uint64_t digitalSamples = decoded.mDigital[0]->size() * 8;
        // The last transition is at sample 4000, so a shorter decoded stream would leave part of
        // the lists unchecked.
        ASSERT_GT(digitalSamples, 4100u);
        for (uint64_t s = 0; s < digitalSamples; ++s) {
            ASSERT_EQ(PackedBit(*decoded.mDigital[0], s), LevelAt(transitions0, s)) << "sample " << s;
            ASSERT_EQ(PackedBit(*decoded.mDigital[5], s), LevelAt(transitions5, s)) << "sample " << s;
        }

        // Analog channel k carries waveform k: sines at R / 80 and R / 800.
        const double frequencies[] = {static_cast<double>(c.analogRate / 80u), static_cast<double>(c.analogRate / 800u)};
        // The waveform follows a channel's place among the enabled analog channels, not its
        // number: channels 1 and 2 carry waveforms 0 and 1. At 1,000,000 samples per second their
        // sines have 12,500 and 1,250 Hz.
        for (std::size_t k = 0; k < 2; ++k) {
            const auto& samples = decoded.mAnalog[static_cast<std::size_t>(analog[k])];
            ASSERT_TRUE(samples);
            ASSERT_GT(samples->size(), 8u);
            // The expected values come from a separate simulator evaluated directly at each
            // sample's time. It yields unsigned codes around 2048, while the decoder yields signed
            // ones around 0, hence the subtraction in the comparison.
            AnalogSimulator reference([&](double t) { return SineWave(t, frequencies[k]); }, 0.0, -10.0, 10.0);
            for (std::size_t i = 0; i < samples->size(); ++i) {
                const double t = static_cast<double>(i) / c.analogRate;
                // Repeating signals are read from a table of one repetition:
                // equal up to rounding.
                ASSERT_NEAR((*samples)[i], SignExtend12(reference.Value(t) - 2048u), 1) << "sample " << i;
            }
        }
    }
}

// Digital-only captures of every channel count a bus pass is built and read
// for: each channel its own transitions, across several blocks of words and
// a count of passes that is no multiple of the passes handled together.
TEST(FpgaSimulatedStreamTest, DigitalOnlyStreamsDecodeToEveryChannelsTransitions)
{
    struct Case {
        DeviceType type;
        uint32_t width;
        uint32_t channelCount;
    };
    constexpr uint32_t kRate = 100'000'000;
    // Gives 2,501 * 16 = 40,016 samples a channel on the 16-bit bus and 80,032 on the 32-bit one.
    constexpr std::size_t kPasses = 2'501;
    for (const Case& c : {Case{DeviceType::Kavro8, 16, 1}, Case{DeviceType::Kavro8, 16, 5},
                          Case{DeviceType::Kavro8, 16, 8}, Case{DeviceType::KavroPro16, 32, 1},
                          Case{DeviceType::KavroPro16, 32, 3}, Case{DeviceType::KavroPro16, 32, 4},
                          Case{DeviceType::KavroPro16, 32, 6}, Case{DeviceType::KavroPro16, 32, 9},
                          Case{DeviceType::KavroPro16, 32, 16}}) {
        SCOPED_TRACE(::testing::PrintToString(c.type) + " " + std::to_string(c.channelCount) + " channels");
        std::vector<std::vector<uint64_t>> transitions;
        std::vector<SimulatedDigitalChannel> channels;
        std::vector<int32_t> digital;
        for (uint32_t k = 0; k < c.channelCount; ++k) {
            // Each channel has its own list, so swapped channels show up. The second and third
            // transitions are neighbours and form a one-sample pulse. On the 16-bit bus the last
            // two lie past the 40,016 samples and must leave the level unchanged; on the 32-bit
            // bus they are reached.
            transitions.push_back({k + 1, 40 + 7 * k, 41 + 7 * k, 16'000 + 33 * k, 50'000 + k, 70'000 - 5 * k});
        }
        // A second loop is needed because the channels get the addresses of the inner vectors.
        // Taken while `transitions` was still growing, those addresses could be left dangling when
        // it reallocates.
        for (uint32_t k = 0; k < c.channelCount; ++k) {
            channels.emplace_back(k, kRate);
            channels.back().SetTransitions(&transitions[k]);
            digital.push_back(static_cast<int32_t>(k));
        }
        const MixCycle cycle = DeviceCalculateMixRate(c.channelCount, 0, kRate, 0, c.width, 12);
        FpgaSimulatedStream stream(c.width, cycle, std::move(channels), 0, 0, 0);
        // With digital data alone, a cycle is one bus word for each channel: 5 channels on a
        // 16-bit bus make 10 bytes.
        ASSERT_EQ(stream.CycleBytes(), c.channelCount * c.width / 8);

        std::vector<uint8_t> raw(stream.CycleBytes() * kPasses);
        std::size_t offset = 0;
        // The pieces of 5, 16, 49 bytes and so on end at bytes 5, 21 and 70, so calls also begin
        // and end inside words.
        for (std::size_t step = 5; offset < raw.size(); step = step * 3 + 1) {
            const std::size_t size = std::min(step, raw.size() - offset);
            stream.Fill(raw.data() + offset, size);
            offset += size;
        }

        const auto settings = Graph::BuildDisaggregatorSettings(c.type, Capture(digital, {}, kRate, {}), {});
        DecodedChannelBuffers decoded;
        Disaggregate(raw, settings.mSettings, decoded);
        for (uint32_t k = 0; k < c.channelCount; ++k) {
            SCOPED_TRACE("channel " + std::to_string(k));
            ASSERT_TRUE(decoded.mDigital[k]);
            // Every pass carries as many samples for each channel as the bus has bits. The exact
            // size is checked first, so the loop below covers the whole decoded channel.
            ASSERT_EQ(decoded.mDigital[k]->size() * 8, uint64_t{kPasses} * c.width);
            for (uint64_t s = 0; s < uint64_t{kPasses} * c.width; ++s) {
                ASSERT_EQ(PackedBit(*decoded.mDigital[k], s), LevelAt(transitions[k], s)) << "sample " << s;
            }
        }
    }
}

// Repeating signals are sent from codes computed once (packed whole when the
// repetition is short, kept as first computed when it is longer): every code
// must be the one computed for its sample's place in the repetition, also
// where a repetition ends inside a group, and on channels 8 and up, which
// repeat the channel 8 below.
TEST(FpgaSimulatedStreamTest, RepeatingSignalsSendTheCodesComputedPerSample)
{
    // Indexed by signal number, `lengths` holds 0 for a signal that does not repeat and is
    // skipped. `samples` is how many codes of each channel are compared.
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t generatorRate;
        // Samples per repetition of signals 0, 1, 2, 4, 6, 7.
        std::array<uint64_t, 8> lengths;
        uint64_t samples;
    };
    const uint32_t analogRate = 1'000'000;
    // A repetition of 30 codes ends inside a group of 4 or 8, while 80, 320 and 800 fill whole
    // groups of 8. In the last case 81,000 samples cover two repetitions of 40,009, up to sample
    // 80,018, and the start of a third.
    const Case cases[] = {
        {"short, not whole groups, 16-bit bus", 16, 37'500, {3, 30, 30, 0, 30, 0, 12, 30}, 700},
        {"short, not whole groups, 32-bit bus", 32, 37'500, {3, 30, 30, 0, 30, 0, 12, 30}, 700},
        {"short, whole groups", 32, 1'000'000, {80, 800, 800, 0, 800, 0, 320, 800}, 2500},
        {"longer than packed", 16, 40'009, {40'009, 40'009, 40'009, 0, 40'009, 0, 40'009, 40'009}, 81'000},
    };
    // Two more than the eight signals, so channels 8 and 9 carry signals 0 and 1 again.
    const uint32_t channels = 10;
    const uint32_t packets = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpgaSimulatedStream stream(c.width, MixCycle{0, 0, 0, packets}, {}, channels, c.generatorRate, analogRate);
        // A group is the run of codes sent for one channel before the next channel's turn: 4 codes
        // in 6 bytes on the 16-bit bus, 8 codes in 12 bytes on the 32-bit one.
        const uint32_t codesPerGroup = c.width == 32 ? 8 : 4;
        const std::size_t groupBytes = codesPerGroup * 3 / 2;
        // Rounds up to whole cycles, so that the last compared sample is in the buffer. On the
        // 16-bit bus a cycle has 3 * 4 = 12 codes a channel, and 700 samples need 59 cycles, which
        // hold 708.
        const uint64_t cycles = (c.samples + packets * codesPerGroup - 1) / (packets * codesPerGroup);
        std::vector<uint8_t> raw(stream.CycleBytes() * cycles);
        ASSERT_EQ(stream.CycleBytes(), packets * channels * groupBytes);
        std::size_t offset = 0;
        for (std::size_t piece = 5; offset < raw.size(); piece = piece * 2 + 1) {
            const std::size_t size = std::min(piece, raw.size() - offset);
            stream.Fill(raw.data() + offset, size);
            offset += size;
        }
        // Each group: 4 codes per 6 bytes, 12 bits each from the lowest up.
        const auto code = [&](uint32_t channel, uint64_t sample) {
            const uint64_t group = sample / codesPerGroup;
            const uint64_t slot = sample % codesPerGroup;
            const uint8_t* bytes = raw.data() + (group * channels + channel) * groupBytes + slot / 4 * 6;
            uint64_t bits = 0;
            // Six bytes are joined with the last one highest, giving one 48-bit value that holds
            // four codes.
            for (int b = 5; b >= 0; --b) {
                bits = bits << 8 | bytes[b];
            }
            return static_cast<uint16_t>((bits >> (12 * (slot % 4))) & 0xFFFu);
        };
        for (uint32_t channel = 0; channel < channels; ++channel) {
            const uint32_t signal = channel % 8;
            if (c.lengths[signal] == 0) {
                continue;  // frequency modulation and noise do not repeat
            }
            SCOPED_TRACE(channel);
            for (uint64_t s = 0; s < c.samples; ++s) {
                // The expected code is computed for the sample's place within its repetition. With
                // a length of 30, sample 33 must carry the very code of sample 3, with no rounding
                // difference allowed.
                ASSERT_EQ(code(channel, s),
                          StandardAnalogCode(signal, analogRate, c.generatorRate, s % c.lengths[signal]))
                    << "sample " << s;
            }
        }
    }
}

// A square wave too long to keep is sent in runs of one code: every code,
// also at the ends of runs and on the sample exactly half a period in (where
// the level is 0.5), must be the one computed for its sample.
TEST(FpgaSimulatedStreamTest, LongSquareWaveSendsTheCodesComputedPerSample)
{
    struct Case {
        const char* name;
        uint32_t generatorRate;
        uint32_t analogRate;
        uint64_t samples;
    };
    const Case cases[] = {
        // One cycle per 4,000,002 samples: sample 2,000,001 is half of it.
        {"exact half period", 4'000'002, 320, 2'000'100},
        // 39,062 cycles per 12.5 M samples: runs of 160 samples and one less.
        {"top generator rate", 12'500'000, 12'500'000, 200'000},
    };
    const uint32_t channels = 7;  // channel 6 carries the square wave
    const uint32_t packets = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpgaSimulatedStream stream(16, MixCycle{0, 0, 0, packets}, {}, channels, c.generatorRate, c.analogRate);
        // Rounds up to whole cycles of two groups, or 8 codes a channel: 2,000,100 samples need
        // 250,013 cycles.
        const uint64_t cycles = (c.samples + packets * 4 - 1) / (packets * 4);
        std::vector<uint8_t> raw(stream.CycleBytes() * cycles);
        // A cycle is 2 * 7 * 6 = 84 bytes, and 65,536 is a multiple neither of that nor of the 6
        // bytes of a group. The pieces therefore end inside groups, and runs of equal codes have
        // to continue across calls.
        for (std::size_t offset = 0; offset < raw.size(); offset += 65'536) {
            stream.Fill(raw.data() + offset, std::min<std::size_t>(65'536, raw.size() - offset));
        }
        uint64_t changes = 0;
        uint16_t previous = 0;
        for (uint64_t s = 0; s < c.samples; ++s) {
            // Groups of 4 codes follow each other for the seven channels, so channel 6 has the
            // last 6 bytes of each round. Sample 9 is in round 2, at byte (2 * 7 + 6) * 6 = 120.
            const uint8_t* bytes = raw.data() + ((s / 4) * channels + 6) * 6;
            uint64_t bits = 0;
            for (int b = 5; b >= 0; --b) {
                bits = bits << 8 | bytes[b];
            }
            const auto code = static_cast<uint16_t>((bits >> (12 * (s % 4))) & 0xFFFu);
            ASSERT_EQ(code, StandardAnalogCode(6, c.analogRate, c.generatorRate, s)) << "sample " << s;
            // The first sample has no predecessor, so it is not counted as a change from the
            // initial 0.
            changes += s > 0 && code != previous ? 1 : 0;
            previous = code;
        }
        // Guards against a comparison that saw just one level. In the first case the middle code
        // at sample 2,000,001 already makes two changes, one into it and one out of it.
        EXPECT_GT(changes, 1u);
    }
}

TEST(FpgaSimulatedStreamTest, WideBusSendsTheSecondWordFirst)
{
    const std::vector<uint64_t> transitions{16};  // first word 0, second 0xFFFF
    std::vector<SimulatedDigitalChannel> channels{SimulatedDigitalChannel(0, 1'000'000)};
    channels[0].SetTransitions(&transitions);
    // One channel on a 32-bit bus, so the four bytes requested are a single pass of 32 samples: 0
    // to 15 low, 16 to 31 high.
    FpgaSimulatedStream stream(32, MixCycle{1, 0, 1, 0}, std::move(channels), 0, 0, 0);
    uint8_t bytes[4] = {};
    stream.Fill(bytes, 4);
    // The high samples were produced second, yet their two bytes come first.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x00}));
}

TEST(FpgaSimulatedStreamTest, PacksFourCodesIntoThreeWordsLowBitsFirst)
{
    // Codes 1, 2, 3, 4 from a simulator whose level grows by one code per sample.
    FpgaSimulatedStream stream(16, MixCycle{0, 3, 0, 1}, {}, 1, 1, 80);
    // The extra half puts the level in the middle of a code's range, so a small rounding error in
    // the time or the division cannot tip it into a neighbouring code.
    AnalogSimulator ramp([](double t) { return (2048.0 + 1.0 + t + 0.5) / 4095.0; }, 0.0, -10.0, 10.0);
    // The simulator is added by address and has to stay alive until Fill has used it.
    stream.AnalogGenerator(0).Add(&ramp);
    uint8_t bytes[6] = {};
    stream.Fill(bytes, 6);
    // Each code takes the next 12 bits from the lowest up. Code 1 fills the first byte and the low
    // half of the second; code 2 starts in that byte's high half, giving 0x20. Codes 3 and 4
    // repeat the pattern in the last three bytes.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6), (std::vector<uint8_t>{0x01, 0x20, 0x00, 0x03, 0x40, 0x00}));
}

TEST(FpgaSimulatedStreamTest, EmptyCycleHasNoBytes)
{
    // No channels and an all-zero cycle are accepted at construction. Only the size is asked for;
    // nothing is filled.
    FpgaSimulatedStream stream(16, MixCycle{}, {}, 0, 0, 0);
    EXPECT_EQ(stream.CycleBytes(), 0u);
}

TEST(Kavro16SimulatedStreamTest, DecodesToEveryEnabledChannel)
{
    const std::vector<std::vector<uint64_t>> transitions{{7}, {1, 2, 3, 40}, {100}};
    // The channels are not adjacent, so the decoder has to place each one under its own number and
    // not under its position in the stream.
    const std::vector<uint32_t> indices{0, 3, 9};
    std::vector<SimulatedDigitalChannel> channels;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        channels.emplace_back(indices[i], 1'000'000);
        channels.back().SetTransitions(&transitions[i]);
    }
    Kavro16SimulatedStream stream(std::move(channels));
    std::vector<uint8_t> raw(stream.PassBytes() * 20);
    stream.Fill(raw.data(), 5);  // splits a word
    // Continues from the middle of the word that the first call began.
    stream.Fill(raw.data() + 5, raw.size() - 5);

    const auto settings = Graph::BuildDisaggregatorSettings(
        DeviceType::Kavro16, Capture({0, 3, 9}, {}, 1'000'000.0, std::nullopt), {});
    DecodedChannelBuffers decoded;
    Disaggregate(raw, settings.mSettings, decoded);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const auto& packed = decoded.mDigital[indices[i]];
        ASSERT_TRUE(packed);
        // Twenty passes give each channel 40 bytes, or 320 samples, which is 16 samples a pass.
        ASSERT_EQ(packed->size(), 40u);
        for (uint64_t s = 0; s < 320; ++s) {
            ASSERT_EQ(PackedBit(*packed, s), LevelAt(transitions[i], s)) << "channel " << indices[i] << " sample " << s;
        }
    }
}

TEST(KavroSimulatedStreamTest, DecoderReadsBitKAsChannelKAndChannelsToggle)
{
    KavroSimulatedStream stream;
    std::vector<uint8_t> raw(64 * 1024);
    stream.Fill(raw.data(), raw.size());
    const auto settings =
        Graph::BuildDisaggregatorSettings(DeviceType::Kavro, Capture({}, {}, 1'000'000.0, std::nullopt), {});
    DecodedChannelBuffers decoded;
    Disaggregate(raw, settings.mSettings, decoded);
    // All eight channels are expected although the capture settings list none as enabled.
    for (uint32_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(decoded.mDigital[k]);
        uint32_t toggles = 0;
        for (uint64_t s = 0; s < raw.size(); ++s) {
            // Each raw byte is one sample of all eight channels, so the raw data itself is the
            // reference and no model of the simulated signals is needed.
            const uint32_t bit = (raw[s] >> k) & 1u;
            ASSERT_EQ(PackedBit(*decoded.mDigital[k], s), bit);
            toggles += s > 0 && bit != ((raw[s - 1] >> k) & 1u) ? 1 : 0;
        }
        // A stream of constant levels would pass the comparison above, so each channel must also
        // change more than twice.
        EXPECT_GT(toggles, 2u);
    }
}

TEST(Kavro4SimulatedStreamTest, DigitalOnlyCarriesTwoEqualSamplesPerByte)
{
    // An analog rate of 0 selects the digital-only layout, where a byte holds two samples of four
    // channels, one in each half.
    Kavro4SimulatedStream stream(0);
    std::vector<uint8_t> raw(8192);
    stream.Fill(raw.data(), raw.size());
    EXPECT_EQ(stream.SamplesIn(raw.size()), 2 * raw.size());
    const auto settings =
        Graph::BuildDisaggregatorSettings(DeviceType::Kavro4, Capture({}, {}, 12'000'000.0, std::nullopt), {});
    DecodedChannelBuffers decoded;
    Disaggregate(raw, settings.mSettings, decoded);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both halves must be equal, so each level lasts two samples. The low half can then serve
        // as the reference for decoded samples 2i and 2i + 1 alike.
        ASSERT_EQ(raw[i] & 0x0F, raw[i] >> 4);
        for (uint32_t k = 0; k < 4; ++k) {
            ASSERT_EQ(PackedBit(*decoded.mDigital[k], 2 * i), (raw[i] >> k) & 1u);
            ASSERT_EQ(PackedBit(*decoded.mDigital[k], 2 * i + 1), (raw[i] >> k) & 1u);
        }
    }
}

TEST(Kavro4SimulatedStreamTest, AnalogInputIsASineAtOddOffsets)
{
    const uint32_t analogRate = 125'000;
    Kavro4SimulatedStream stream(analogRate);
    std::vector<uint8_t> raw(8192);
    stream.Fill(raw.data(), raw.size());
    // With analog data there is one digital sample for each raw byte, half as many as in the
    // digital-only layout.
    EXPECT_EQ(stream.SamplesIn(raw.size()), raw.size());
    const auto settings = Graph::BuildDisaggregatorSettings(
        DeviceType::Kavro4, Capture({}, {0}, 12'000'000.0, 6'000'000.0), {});
    DecodedChannelBuffers decoded;
    Disaggregate(raw, settings.mSettings, decoded);
    ASSERT_TRUE(decoded.mAnalog[0]);
    // Every second byte is an analog value, so 8,192 raw bytes decode to 4,096 of them.
    ASSERT_EQ(decoded.mAnalog[0]->size(), raw.size() / 2);
    // The sine repeats every 125,000 / 8 = 15,625 analog values, so the 4,096 checked here cover a
    // little more than a quarter of a period.
    const double period = analogRate / 8;
    for (std::size_t i = 0; i < decoded.mAnalog[0]->size(); ++i) {
        const auto expected = static_cast<int16_t>(
            std::clamp((std::sin(static_cast<double>(i) * 6.283185307179586 / period) * 0.5 + 0.5) * 255.0, 0.0,
                       255.0));
        ASSERT_EQ((*decoded.mAnalog[0])[i], expected) << "sample " << i;
    }
    // At the start the sine is 0 and the level (0 * 0.5 + 0.5) * 255 = 127.5, which is cut to 127
    // and not rounded to 128.
    EXPECT_EQ((*decoded.mAnalog[0])[0], 127);
    // Only even raw offsets hold digital bits, so only even samples are compared with the raw
    // data, using channel 2 as the example.
    for (std::size_t i = 0; i < raw.size(); i += 2) {
        ASSERT_EQ(PackedBit(*decoded.mDigital[2], i), (raw[i] >> 2) & 1u);
    }
}

// Buffer n is due once the time of the data of buffers 1 to n has passed
// since the start, rounded up: never before the end of its data, and counted
// from the start alone, so that hours of buffers add no drift.
TEST(SimulationPacingTest, EachBufferIsDueAtTheEndOfItsData)
{
    using std::chrono::nanoseconds;
    struct Case {
        const char* name;
        SimulationPacing pacing;
        uint64_t bytes;
        // Buffer numbers (from 1) and when each is due; -1: no wait.
        std::vector<std::pair<uint64_t, int64_t>> due;
    };
    // The expected times show that rounding applies to the running total. At 3,000 bytes a second,
    // buffer 2 is due at 666,666,667 ns; adding the rounded 333,333,334 twice would give
    // 666,666,668, and the error would grow with every buffer.
    const Case cases[] = {
        {"byte rate, rounded up", SimulationPacing::ByteRate(3000), 1000,
         {{1, 333'333'334}, {2, 666'666'667}, {3, 1'000'000'000}, {4, 1'333'333'334}}},
        // 401,408 samples a buffer at 12 MHz: 33.450666... ms.
        {"sample rate, rounded up", SimulationPacing::SampleRate(12'000'000, 2), 200'704,
         {{1, 33'450'667}, {2, 66'901'334}, {3, 100'352'000}}},
        // The Kavro Pro 16 with two digital channels at 6.25 MHz and two
        // analog ones at 781.25 kHz: 33.554432 ms a buffer, exactly, for
        // three hours.
        {"three hours of transfers", SimulationPacing::ByteRate(3'906'250), 131'072,
         {{1, 33'554'432}, {2, 67'108'864}, {321'869, 10'800'131'473'408}, {321'870, 10'800'165'027'840}}},
        {"no byte rate", SimulationPacing::ByteRate(0), 1000, {{1, -1}, {2, -1}}},
        {"no sample rate", SimulationPacing::SampleRate(0, 1), 1000, {{1, -1}, {2, -1}}},
    };
    // The case is copied because Next advances the pacing's count, while the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t counted = 0;
        for (const auto& [buffer, expected] : c.due) {
            SCOPED_TRACE(buffer);
            std::optional<nanoseconds> due;
            // Next is called for the buffers between the listed ones too, since each call counts
            // one buffer, and the last result is kept. The entry for buffer 321,869 therefore
            // comes after more than 321,000 calls. Buffer numbers in a case have to ascend, or the
            // loop would not run and `due` would stay empty.
            while (counted < buffer) {
                due = c.pacing.Next(c.bytes);
                ++counted;
            }
            // A rate of 0 gives no due time at all, which is distinct from a due time of 0.
            if (expected < 0) {
                EXPECT_FALSE(due.has_value());
            } else {
                ASSERT_TRUE(due.has_value());
                EXPECT_EQ(due->count(), expected);
            }
        }
    }
}

} // namespace
} // namespace Varnel
