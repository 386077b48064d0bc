/*
 * Checks the digital generators by the exact bytes they write, by the settings they refuse and by
 * the JSON form of their settings. Most expected values are worked out by hand from small sample
 * rates, where one repetition is only a few bytes long. Since a generator remembers its place in
 * the pattern, consecutive Generate calls on one object are part of what is tested, and tests that
 * compare two runs build a new object for each. The last test runs in a child process, because it
 * ends in a failed assertion.
 */
#include "signal_generator/digital_generators.h"

#include "test_support/json_test_util.h"
#include "varnel_base/assertions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Asks for a number of samples that should be a multiple of 8. The buffer starts as 0xA5, so a
// byte the generator leaves unwritten shows up as a value that the constant signals do not
// contain.
std::vector<uint8_t> Generate(DigitalSignalGenerator& generator, uint64_t samples)
{
    std::vector<uint8_t> bytes(samples / 8, 0xA5);
    generator.Generate(bytes.data(), samples);
    return bytes;
}

// The reverse of how the generators pack samples: sample 10 is in byte 1, shifted right by 5,
// which is the bit with mask 0x20.
bool SampleAt(const std::vector<uint8_t>& bytes, uint64_t k)
{
    return ((bytes[k / 8] >> (7 - k % 8)) & 1) != 0;
}

TEST(DigitalGeneratorsTest, IdleGivesItsLevel)
{
    IdleGenerator high(IdleGeneratorConfiguration{true});
    IdleGenerator low(IdleGeneratorConfiguration{false});
    EXPECT_THAT(Generate(high, 24), ElementsAre(0xFF, 0xFF, 0xFF));
    EXPECT_THAT(Generate(low, 16), ElementsAre(0x00, 0x00));
}

TEST(DigitalGeneratorsTest, DutyCyclePeriodIsRaisedToWholeBytes)
{
    // One period is 16 / 1 = 16 samples, of which 16 * 0.25 = 4 are high, so the pattern is the
    // two bytes 0xF0, 0x00.
    DutyCycleGenerator quarter(0.25, 1.0, 16.0);
    EXPECT_EQ(quarter.PeriodSamples(), 16u);
    EXPECT_EQ(quarter.HighSamples(), 4u);
    EXPECT_THAT(Generate(quarter, 8), ElementsAre(0xF0));
    EXPECT_THAT(Generate(quarter, 8), ElementsAre(0x00)) << "the second call continues the period";
    // The two calls above used up both bytes, so this one starts at the beginning of the pattern
    // and runs through it twice.
    EXPECT_THAT(Generate(quarter, 32), ElementsAre(0xF0, 0x00, 0xF0, 0x00));

    DutyCycleGenerator half(0.5, 3000.0, 1e6);
    EXPECT_EQ(half.PeriodSamples(), 336u) << "333 samples raised to a multiple of 8";
    EXPECT_EQ(half.HighSamples(), 168u);

    // The two limits of the duty: with 1 all 16 samples of the period are set, with 0 none, so no
    // edge may appear where the pattern repeats.
    DutyCycleGenerator always(1.0, 1.0, 16.0);
    DutyCycleGenerator never(0.0, 1.0, 16.0);
    EXPECT_THAT(Generate(always, 48), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
    EXPECT_THAT(Generate(never, 48), ElementsAre(0, 0, 0, 0, 0, 0));
}

TEST(DigitalGeneratorsTest, SerialFramesStartBitDataLsbFirstAndStopBit)
{
    // Expected bytes for one full pattern. For 0x55 the line carries 0, then 1,0,1,0,1,0,1,0, then
    // 1; these 10 samples are raised to 16 by taking bits 0 to 5 again, which gives 0x55 twice.
    const struct {
        const char* name;
        uint64_t delay;
        std::vector<uint8_t> payload;
        // Multiplied by the bit rate of 9600 to get the sample rate, so 2.0 means 19200 samples
        // per second.
        double samplesPerBit;
        std::vector<uint8_t> expected;
    } cases[] = {
        // Bits 0,0,0,0,0,0,0,0,0,1; samples 10 to 15 take bits 0 to 5 again.
        {"zero byte", 0, {0x00}, 1.0, {0x00, 0x40}},
        {"alternating byte", 0, {0x55}, 1.0, {0x55, 0x55}},
        // Bits 1 (idle), 0, 1,0,0,0,0,0,0,0, 1, two samples each; samples 22
        // and 23 start the next repetition with the idle bit.
        {"idle bit and two samples per bit", 1, {0x01}, 2.0, {0xCC, 0x00, 0x0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialGenerator serial(SerialGeneratorConfiguration{9600, c.delay, c.payload}, 9600.0 * c.samplesPerBit);
        EXPECT_THAT(Generate(serial, c.expected.size() * 8), ElementsAreArray(c.expected));
        // Holds because each expected array is exactly as long as the pattern: 10 samples become 2
        // bytes and 22 samples become 3.
        EXPECT_THAT(Generate(serial, c.expected.size() * 8), ElementsAreArray(c.expected))
            << "the next call starts the pattern again";
    }
}

TEST(DigitalGeneratorsTest, ChirpWithEqualFrequenciesIsASquareWave)
{
    // 16 samples per period at level 0.5: high for the first half of each
    // period. Samples that fall on a zero of the sine may go either way.
    ChirpGenerator chirp(ChirpGeneratorConfiguration{1000.0, 1000.0, 0.128}, 16000.0, 0.5);
    const std::vector<uint8_t> bytes = Generate(chirp, 2048);
    int checked = 0;
    for (uint64_t k = 0; k < 2048; ++k) {
        // At 16 samples per period the sine is zero at every eighth sample, where rounding of the
        // phase decides the result.
        if (k % 8 == 0) {
            continue;
        }
        SCOPED_TRACE(k);
        EXPECT_EQ(SampleAt(bytes, k), k % 16 < 8);
        ++checked;
    }
    // Makes sure the loop did compare samples: 2048 less the 256 skipped ones.
    EXPECT_EQ(checked, 1792);
}

TEST(DigitalGeneratorsTest, ChirpSweepsFromItsInitialFrequency)
{
    // From 0 Hz: the first half period lasts longer than at the end.
    ChirpGenerator chirp(ChirpGeneratorConfiguration{0.0, 2000.0, 0.064}, 64000.0, 0.5);
    const std::vector<uint8_t> bytes = Generate(chirp, 4096);
    // Counts the samples from `start` that share its level, stopping at the end of the buffer.
    const auto runLengthFrom = [&](uint64_t start) {
        uint64_t k = start;
        while (k < 4096 && SampleAt(bytes, k) == SampleAt(bytes, start)) {
            ++k;
        }
        return k - start;
    };
    // The phase reaches half a cycle when 15625 * tau^2 = 0.5, at about 5.7 ms or 362 samples, so
    // the limit of 40 leaves much room. Starting at sample 1 avoids the zero of the sine at sample
    // 0.
    EXPECT_GT(runLengthFrom(1), 40u) << "near 0 Hz the signal stays high";
    // At 2 kHz and 64 kS/s a half period is 16 samples.
    uint64_t k = 4000;
    // Moves to the next edge, so that the run measured below is a whole half period and not the
    // rest of one. Near sample 4000 the signal is at about 1953 Hz, so an edge comes within some
    // 17 samples, well before the buffer ends.
    while (SampleAt(bytes, k) == SampleAt(bytes, k - 1)) {
        ++k;
    }
    EXPECT_NEAR(static_cast<double>(runLengthFrom(k)), 16.0, 2.0);
}

TEST(DigitalGeneratorsTest, SuccessiveCallsContinueTheSignal)
{
    // Patterns of 2, 32 and 9 bytes. The last two do not divide the 1000 bytes read, and the
    // pieces below end at various places inside them.
    const std::vector<std::function<std::unique_ptr<DigitalSignalGenerator>()>> makers = {
        [] { return std::make_unique<DutyCycleGenerator>(0.3, 7.0, 100.0); },
        [] { return std::make_unique<ChirpGenerator>(ChirpGeneratorConfiguration{5.0, 20.0, 1.0}, 200.0, 0.3); },
        [] {
            return std::make_unique<SerialGenerator>(SerialGeneratorConfiguration{100, 3, {0x12, 0xF0}}, 300.0);
        },
    };
    for (std::size_t i = 0; i < makers.size(); ++i) {
        SCOPED_TRACE(i);
        auto whole = makers[i]();
        // A second object is needed, as reading `whole` moves only its own read position.
        auto split = makers[i]();
        const std::vector<uint8_t> expected = Generate(*whole, 8 * 1000);
        std::vector<uint8_t> joined;
        // These add up to 8000 samples, or 1 + 8 + 100 + 1 + 890 bytes. They include pieces
        // shorter than a pattern and pieces that wrap around it many times.
        for (const uint64_t samples : {8u, 64u, 800u, 8u, 7120u}) {
            const std::vector<uint8_t> part = Generate(*split, samples);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, expected);
    }
}

// Settings whose pattern rounds to no byte give a constant level.
TEST(DigitalGeneratorsTest, EmptyPatternGivesAConstantLevel)
{
    // 1e6 / 2e6 is half a sample, which truncates to a period of 0, and the signal is low although
    // the duty is 0.5.
    DutyCycleGenerator aboveSampleRate(0.5, 2e6, 1e6);
    EXPECT_EQ(aboveSampleRate.PeriodSamples(), 0u);
    EXPECT_THAT(Generate(aboveSampleRate, 32), ElementsAre(0, 0, 0, 0));

    // 1 ms at 1000 S/s is one sample, or 0.125 bytes, which truncates to 0.
    ChirpGenerator tooShort(ChirpGeneratorConfiguration{1.0, 2.0, 1e-3}, 1000.0, 0.5);
    EXPECT_THAT(Generate(tooShort, 16), ElementsAre(0, 0));

    // The serial line idles high, so here the constant level is 0xFF. Without delay and payload
    // there are no bits at all.
    SerialGenerator noBits(SerialGeneratorConfiguration{9600, 0, {}}, 1e6);
    EXPECT_THAT(Generate(noBits, 16), ElementsAre(0xFF, 0xFF));
    // Ten bits at 1 Mbit/s last 10 microseconds, only 0.0001 of a sample at 10 S/s.
    SerialGenerator shorterThanASample(SerialGeneratorConfiguration{1000000, 0, {0x00}}, 10.0);
    EXPECT_THAT(Generate(shorterThanASample, 8), ElementsAre(0xFF));
}

TEST(DigitalGeneratorsTest, SettingsThatDefineNoSignalAreRefused)
{
    const double inf = INFINITY;
    const double nan = NAN;
    // Each refused case has one bad setting and leaves the others acceptable, so the expected
    // message does not depend on the order in which a constructor makes its checks.
    const struct {
        const char* name;
        std::function<void()> make;
        // Compared as a substring, so a case may give only the start of the message and leave out
        // the printed value or the limit.
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"duty 0", [] { DutyCycleGenerator(0.0, 1.0, 8.0); }, nullptr},
        {"duty 1", [] { DutyCycleGenerator(1.0, 1.0, 8.0); }, nullptr},
        {"duty below 0", [] { DutyCycleGenerator(-0.01, 1.0, 8.0); }, "duty must be between 0 and 1, got -0.01"},
        {"duty above 1", [] { DutyCycleGenerator(1.01, 1.0, 8.0); }, "duty must be between 0 and 1, got 1.01"},
        {"duty NaN", [nan] { DutyCycleGenerator(nan, 1.0, 8.0); }, "duty must be between 0 and 1, got nan"},
        {"frequency 0", [] { DutyCycleGenerator(0.5, 0.0, 8.0); }, "frequency must be finite and above 0, got 0"},
        {"frequency negative", [] { DutyCycleGenerator(0.5, -1.0, 8.0); }, "frequency must be finite and above 0"},
        {"frequency infinite", [inf] { DutyCycleGenerator(0.5, inf, 8.0); }, "frequency must be finite and above 0"},
        {"sample rate 0", [] { DutyCycleGenerator(0.5, 1.0, 0.0); }, "sample rate must be finite and above 0"},
        {"sample rate NaN", [nan] { DutyCycleGenerator(0.5, 1.0, nan); }, "sample rate must be finite and above 0"},
        {"long period", [] { DutyCycleGenerator(0.5, 1.0, 1048576.0); }, nullptr},
        {"period too long", [] { DutyCycleGenerator(0.5, 1.0, 2147483656.0); }, "frequency must be small enough"},
        {"chirp from 0 Hz", [] { ChirpGenerator({0.0, 0.0, 1.0}, 8.0, 0.5); }, nullptr},
        {"chirp negative frequency", [] { ChirpGenerator({-1.0, 0.0, 1.0}, 8.0, 0.5); },
         "initial frequency must be finite and not negative, got -1"},
        {"chirp infinite final frequency", [inf] { ChirpGenerator({1.0, inf, 1.0}, 8.0, 0.5); },
         "final frequency must be finite and not negative, got inf"},
        {"chirp sweep 0", [] { ChirpGenerator({1.0, 2.0, 0.0}, 8.0, 0.5); },
         "sweep time must be finite and above 0, got 0"},
        {"chirp level NaN", [nan] { ChirpGenerator({1.0, 2.0, 1.0}, 8.0, nan); }, "level must be finite, got nan"},
        {"chirp too long", [] { ChirpGenerator({1.0, 2.0, 3.0}, 1e9, 0.5); }, "sweep time must be small enough"},
        {"serial bit rate 0", [] { SerialGenerator({0, 1, {1}}, 8.0); }, "bit rate must be above 0, got 0"},
        {"serial too long", [] { SerialGenerator({1, 1000, {1}}, 1e9); },
         "bit delay between payloads must be small enough"},
        {"serial negative sample rate", [] { SerialGenerator({1, 1, {1}}, -8.0); },
         "sample rate must be finite and above 0, got -8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(c.make());
        } else {
            try {
                c.make();
                // Reached only if the constructor did not throw. An exception of another type is
                // not caught here and fails the test as well.
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_THAT(error.what(), HasSubstr(c.refusal));
            }
        }
    }
}

TEST(DigitalGeneratorsTest, FactoryBuildsTheGeneratorOfTheSettings)
{
    // The temporary unique_ptr lives until the end of the full expression, so the pointer from
    // get() is still valid for the cast.
    EXPECT_NE(dynamic_cast<IdleGenerator*>(
                  CreateDigitalSignalGenerator(IdleGeneratorConfiguration{true}, 8.0, 0.5).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<ChirpGenerator*>(
                  CreateDigitalSignalGenerator(ChirpGeneratorConfiguration{}, 1000.0, 0.5).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<SerialGenerator*>(
                  CreateDigitalSignalGenerator(SerialGeneratorConfiguration{}, 9600.0, 0.5).get()),
              nullptr);
    auto duty = CreateDigitalSignalGenerator(DutyCycleGeneratorConfiguration{0.25, 1.0}, 16.0, 0.5);
    ASSERT_NE(dynamic_cast<DutyCycleGenerator*>(duty.get()), nullptr);
    // Shows that the settings and the sample rate reach the generator: a period of 16 samples with
    // the first 4 high.
    EXPECT_THAT(Generate(*duty, 16), ElementsAre(0xF0, 0x00));
    // An exception from a generator's constructor passes through the factory unchanged.
    EXPECT_THROW((void)CreateDigitalSignalGenerator(DutyCycleGeneratorConfiguration{2.0, 1.0}, 16.0, 0.5),
                 std::invalid_argument);

    // A variant that lost its value while being replaced.
    struct Throwing {
        operator SerialGeneratorConfiguration() const { throw std::runtime_error("conversion"); }
    };
    DigitalGeneratorConfiguration empty = IdleGeneratorConfiguration{};
    EXPECT_THROW(empty.emplace<SerialGeneratorConfiguration>(Throwing{}), std::runtime_error);
    // An ASSERT, since the check below means nothing if the variant still holds a value.
    ASSERT_TRUE(empty.valueless_by_exception());
    EXPECT_EQ(Testing::CaptureFailure([&] { (void)CreateDigitalSignalGenerator(empty, 8.0, 0.5); }),
              Testing::RuntimeError("Unknown digital generator configuration"));
}

TEST(DigitalGeneratorsTest, SettingsTravelAsTaggedJson)
{
    DigitalGeneratorConfiguration idle = IdleGeneratorConfiguration{true};
    Testing::ExpectRoundTrip(idle, R"({"type":"IdleGeneratorConfiguration","signalIsHigh":true})");
    // Default settings, so this also fixes the default values: 10 Hz to 1 MHz in 1 s.
    DigitalGeneratorConfiguration chirp = ChirpGeneratorConfiguration{};
    Testing::ExpectRoundTrip(chirp, R"({"type":"ChirpGeneratorConfiguration","initialFrequency":10.0,
        "finalFrequency":1000000.0,"sweepTimeSeconds":1.0})");
    DigitalGeneratorConfiguration serial = SerialGeneratorConfiguration{115200, 2, {0, 255, 16}};
    Testing::ExpectRoundTrip(serial, R"({"type":"SerialGeneratorConfiguration","bitRate":115200,
        "bitDelayBetweenPayloads":2,"payload":[0,255,16]})");
    DigitalGeneratorConfiguration duty = DutyCycleGeneratorConfiguration{0.25, 1000.0};
    Testing::ExpectRoundTrip(duty, R"({"type":"DutyCycleGeneratorConfiguration","duty":0.25,"frequency":1000.0})");

    // Returns a callable instead of parsing at once, so that the exception is thrown inside
    // ExpectFailures.
    const auto read = [](const char* text) {
        return [text] { (void)Testing::FromJson<DigitalGeneratorConfiguration>(text); };
    };
    // An unknown tag, or a value that is no object, fails for the variant as a whole. Once the tag
    // names a known type, the error of the bad or absent field itself is expected.
    Testing::ExpectFailures({
        {"unknown type", read(R"({"type":"SquareGeneratorConfiguration"})"),
         Testing::VarnelError("all variant options failed to parse")},
        {"not an object", read(R"(3)"), Testing::VarnelError("all variant options failed to parse")},
        {"payload not an array",
         read(R"({"type":"SerialGeneratorConfiguration","bitRate":1,"bitDelayBetweenPayloads":0,"payload":7})"),
         Testing::VarnelError("json value is not an array")},
        {"duty without frequency", read(R"({"type":"DutyCycleGeneratorConfiguration","duty":0.5})"),
         Testing::MissingValue<double>()},
    });
}

// Writes the assertion text to stderr, where EXPECT_DEATH looks for it.
void PrintAssertion(const AssertionInfo& info)
{
    // The text is printed with its length, so it need not end in a null character.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
    std::fflush(stderr);
}

TEST(DigitalGeneratorsDeathTest, SampleCountMustBeWholeBytes)
{
    // This style runs the test binary again for the child process instead of continuing from a
    // fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the callback set here does not stay set for other tests.
    // 12 samples are one and a half bytes; the pattern matched is the text of the asserted
    // expression, so renaming the parameter of Generate breaks this test.
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertion);
            DutyCycleGenerator generator(0.5, 1.0, 16.0);
            std::vector<uint8_t> bytes(2);
            generator.Generate(bytes.data(), 12);
        },
        "sample_count % 8 == 0");
}

} // namespace
} // namespace Varnel
