/*
 * Checks how an amplifier configuration becomes a 16-bit control word and a linear gain. Preamp
 * mode, power mode, filter and ladder attenuation are encoded by a free function, and the device
 * class passes that same word to a callback supplied at construction, so a lambda stands in for
 * the hardware. The last test covers the limits on the attenuation.
 */
#include "mso_device/board/component/vga_lmh6518.h"

#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace Varnel {
namespace {

using Preamp = VgaPreampMode;
using Power = VgaPowerMode;

TEST(VgaLmh6518Test, EncodesEveryFieldIntoItsBits)
{
    struct Case {
        const char* name;
        VgaConfig config;
        uint16_t word;
    };
    // Bits 3..0 hold the attenuation divided by -2, bit 4 high gain, bits 8..6 the filter and bit
    // 10 high impedance. The first row is 3 | 0x10 | 3 << 6 = 0xD3. In the last row, 0b1101 is cut
    // to 0b101; unmasked it would also set bit 9.
    const Case cases[] = {
        {"high gain, 200 MHz, -6 dB", {Preamp::HighGain, Power::FullPower, VgaFilter::MHz_200, -6}, 0x00D3},
        {"low gain, high impedance, full, 0 dB", {Preamp::LowGain, Power::HighImpedance, VgaFilter::Full, 0}, 0x0400},
        {"everything set, -20 dB", {Preamp::HighGain, Power::HighImpedance, VgaFilter::MHz_750, -20}, 0x059A},
        {"all zero", {Preamp::LowGain, Power::FullPower, VgaFilter::Full, 0}, 0x0000},
        // A filter value outside the enumeration keeps only its low three bits.
        {"filter masked", {Preamp::LowGain, Power::FullPower, static_cast<VgaFilter>(0b1101), -2}, 0x0141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeVgaConfig(c.config), c.word);
    }
}

TEST(VgaLmh6518Test, GainFollowsPreampAndLadder)
{
    const double base = std::pow(10.0, 18.86 / 20.0);  // about 8.770
    EXPECT_NEAR(base, 8.770, 0.001);
    struct Case {
        Preamp preamp;
        int8_t ladder;
        double gain;
    };
    // The gain in dB is 18.86 plus the ladder value, plus 20 for high gain. High gain at -20
    // therefore equals low gain at 0, and each 20 dB is a factor of 10.
    const Case cases[] = {
        {Preamp::HighGain, -20, base},
        {Preamp::LowGain, 0, base},
        {Preamp::HighGain, 0, base * 10.0},
        {Preamp::LowGain, -20, base / 10.0},
        {Preamp::LowGain, -6, base * std::pow(10.0, -6.0 / 20.0)},
    };
    for (const Case& c : cases) {
        // int8_t would be streamed as a character, so it is widened to print as a number.
        SCOPED_TRACE(testing::Message() << VgaPreampMode_impl::ToStdString(c.preamp) << " " << int{c.ladder});
        const VgaGain gain = CalculateVgaGain({c.preamp, Power::HighImpedance, VgaFilter::MHz_350, c.ladder});
        EXPECT_NEAR(gain.mLinearGain, c.gain, c.gain * 1e-12);
        EXPECT_EQ(gain.mLadderAttenuation, c.ladder);
        EXPECT_EQ(gain.mPreampMode, c.preamp);
    }
}

TEST(VgaLmh6518Test, WriteConfigSendsTheEncodedWord)
{
    std::vector<uint16_t> words;
    Vga_LMH6518 vga([&words](uint16_t word) { words.push_back(word); });
    vga.WriteConfig({Preamp::HighGain, Power::FullPower, VgaFilter::MHz_200, -6});
    vga.WriteConfig({Preamp::LowGain, Power::HighImpedance, VgaFilter::Full, 0});
    EXPECT_EQ(words, (std::vector<uint16_t>{0x00D3, 0x0400}));

    // A null callback makes an empty std::function. Construction succeeds, and the error appears
    // only when a write calls it.
    Vga_LMH6518 unconnected(nullptr);
    EXPECT_THROW(unconnected.WriteConfig({}), std::bad_function_call);
}

TEST(VgaLmh6518DeathTest, AttenuationOutsideTheLadderIsAProgrammingError)
{
    // Each value breaks just one rule: 2 and -22 are even but out of range, while -1 is in range
    // but odd. This first call goes through WriteConfig, which must apply the same check as the
    // encoder.
    EXPECT_ASSERTION(Vga_LMH6518([](uint16_t) {}).WriteConfig({Preamp::LowGain, Power::FullPower, VgaFilter::Full, 2}),
                     "Ladder attenuation cannot be above 0 : config.mLadderAttenuation <= 0");
    EXPECT_ASSERTION((void)EncodeVgaConfig({Preamp::LowGain, Power::FullPower, VgaFilter::Full, -22}),
                     "Ladder attenuation cannot be below -20 : config.mLadderAttenuation >= -20");
    EXPECT_ASSERTION((void)EncodeVgaConfig({Preamp::LowGain, Power::FullPower, VgaFilter::Full, -1}),
                     "Ladder attenuation must be a multiple of 2 : config.mLadderAttenuation % 2 == 0");
}

} // namespace
} // namespace Varnel
