// The interface's analog front end on the fake board: coupling and relays,
// the chip-select framing of the converters, the expanders' start states,
// the ADC register list, and the AFE record in the EEPROM.

#include "mso_device/board/mso_device_interface.h"

#include "board/mso_chip_fixture.h"

#include "test_support/log_capture.h"
#include "usb_device_testing/expect_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace Varnel {
namespace {

using Direction = IoExpander_TCA6416A::Direction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

// The fields are DC coupling, attenuator 1 and attenuator 2, so this is a DC-coupled channel with
// both attenuators out of the path.
constexpr AfeChannelConfiguration kReleased{true, false, false};
constexpr uint16_t kChipSelectPins = 0xAA11;  // pins 0, 4, 9, 11, 13, 15

class MsoAfeTest : public MsoChipTest {
protected:
    MsoTesting::FakeTca6416a& Attenuation() { return mBoard.AttenuationExpander(); }
    MsoTesting::FakeTca6416a& ChipSelects() { return mBoard.ChipSelectExpander(); }

    static AfeConfiguration AllReleased()
    {
        AfeConfiguration configuration{};
        configuration.fill(kReleased);
        return configuration;
    }

    // The bring-up's start: chip-select image, attenuation expander released
    // and the forced call; traces cleared afterwards.
    void StartAsTheBringUpDoes()
    {
        // The forced call inside the attenuation reset leaves six expander writes and two sleeps
        // behind. Without the clearing they would show up in the exact comparisons of the tests
        // that start here.
        mInterface->ResetChipSelectExpander();
        mInterface->ResetAfeAttenuationExpander();
        Attenuation().mWrites.clear();
        ChipSelects().mWrites.clear();
        mClock.mSleeps.clear();
    }

    // One pulse: levels, directions (coils driven), directions released,
    // levels released.
    static std::vector<Bytes> Pulse(uint16_t levels, uint16_t inputs)
    {
        // Register 2 takes the output levels and register 6 the directions, low byte first, and a
        // set direction bit makes the pin an input. Pulse(0x5655, 0x0000) therefore starts with 02
        // 55 56 and 06 00 00. The pins become inputs before the levels return to high, so no coil
        // line is actively driven high at the end of a pulse.
        return {Bytes{2, static_cast<uint8_t>(levels), static_cast<uint8_t>(levels >> 8)},
                Bytes{6, static_cast<uint8_t>(inputs), static_cast<uint8_t>(inputs >> 8)}, Bytes{6, 0xFF, 0xFF},
                Bytes{2, 0xFF, 0xFF}};
    }
};

TEST_F(MsoAfeTest, AttenuatorPinsOfEachChannel)
{
    using namespace AfeIoExpanderPorts_Attenuation;
    // The channels run downwards through the port: channel 0 owns pins 12 to 15 and channel 3 owns
    // pins 0 to 3. A relay has one pin to set it and one to reset it.
    EXPECT_EQ((std::array{Attn1_Ch_Set(0), Attn1_Ch_Reset(0), Attn2_Ch_Set(0), Attn2_Ch_Reset(0)}),
              (std::array<uint8_t, 4>{14, 15, 12, 13}));
    EXPECT_EQ((std::array{Attn1_Ch_Set(3), Attn1_Ch_Reset(3), Attn2_Ch_Set(3), Attn2_Ch_Reset(3)}),
              (std::array<uint8_t, 4>{2, 3, 0, 1}));
    EXPECT_ASSERTION((void)Attn1_Ch_Set(4), "ch < MsoConstants::MaxScopeChannels");
}

// The bring-up's forced call writes no coupling and pulses every relay to
// its released position: pins 15, 13, 11, 8, 7, 5, 3 and 1 low.
TEST_F(MsoAfeTest, TheForcedFirstCallReleasesEveryRelay)
{
    // The chip-select expander is reset first and its trace dropped, so a write seen there later
    // could only come from a coupling change. The attenuation trace is kept whole: two reset
    // writes, then the four writes of the pulse.
    mInterface->ResetChipSelectExpander();
    ChipSelects().mWrites.clear();
    mInterface->ResetAfeAttenuationExpander();

    EXPECT_TRUE(ChipSelects().mWrites.empty()) << "every channel was DC-coupled already";
    std::vector<Bytes> expected{Bytes{2, 0xFF, 0xFF}, Bytes{6, 0xFF, 0xFF}};
    const std::vector<Bytes> pulse = Pulse(0x5655, 0x0000);
    expected.insert(expected.end(), pulse.begin(), pulse.end());
    EXPECT_EQ(Attenuation().mWrites, expected);
    EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(20), milliseconds(5)));
    EXPECT_EQ(mInterface->GetLastAfeConfiguration(), AllReleased());
}

// With nothing changed the levels and directions are both 0xFFFF, so all pins stay inputs and no
// coil is energised. The four writes and both waits still take place, which means an unchanged
// call costs the same 25 ms as a real one.
TEST_F(MsoAfeTest, AnUnchangedCallStillPulsesButDrivesNothing)
{
    StartAsTheBringUpDoes();
    mInterface->ConfigureAfe(AllReleased(), false);
    EXPECT_EQ(Attenuation().mWrites, Pulse(0xFFFF, 0xFFFF));
    EXPECT_THAT(mClock.mSleeps, ElementsAre(milliseconds(20), milliseconds(5)));
    EXPECT_TRUE(ChipSelects().mWrites.empty());
}

TEST_F(MsoAfeTest, OnlyChangedSettingsAreDriven)
{
    // One changed setting drives both relays of its channel, not just the one that moved. For
    // channel 0 with attenuator 2 engaged, pin 15 (attenuator 1 reset) and pin 12 (attenuator 2
    // set) go low, giving levels 0x6FFF, and pins 12 to 15 become outputs, giving 0x0FFF. A
    // coupling change goes to the chip-select expander instead: clearing pin 14 turns the high
    // byte 0x55 into 0x15, and the relay pulse stays empty.
    const struct {
        const char* name;
        uint8_t channel;
        AfeChannelConfiguration setting;
        std::vector<Bytes> chipSelectWrites;
        uint16_t levels;
        uint16_t inputs;
    } cases[] = {
        // Coupling pins: channel 0 pin 8, 1 pin 10, 2 pin 14, 3 pin 12.
        {"AC coupling of channel 2", 2, {false, false, false}, {Bytes{2, 0xE0, 0x15}}, 0xFFFF, 0xFFFF},
        {"AC coupling of channel 3", 3, {false, false, false}, {Bytes{2, 0xE0, 0x45}}, 0xFFFF, 0xFFFF},
        // Channel 1's second relay is wired the other way round: pin 9.
        {"attenuator 2 of channel 1", 1, {true, false, true}, {}, 0xF5FF, 0xF0FF},
        {"attenuator 2 of channel 0", 0, {true, false, true}, {}, 0x6FFF, 0x0FFF},
        {"attenuator 1 of channel 3", 3, {true, true, false}, {}, 0xFFF9, 0xFFF0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartAsTheBringUpDoes();
        AfeConfiguration configuration = AllReleased();
        configuration[c.channel] = c.setting;
        mInterface->ConfigureAfe(configuration, false);
        // The coupling cases expect exactly one write here and the attenuator cases none, so a
        // needless rewrite of the coupling image fails as well as a missing one.
        EXPECT_EQ(ChipSelects().mWrites, c.chipSelectWrites);
        EXPECT_EQ(Attenuation().mWrites, Pulse(c.levels, c.inputs));
        EXPECT_EQ(mInterface->GetLastAfeConfiguration(), configuration);
        // Back to the start for the next case.
        mInterface->ConfigureAfe(AllReleased(), true);
    }
}

// A failure once the coils are driven releases every relay pin (inputs,
// levels high) before the error goes on, and leaves the last configuration
// as it was, so the next call pulses again.
TEST_F(MsoAfeTest, AFailureAfterTheCoilDriveReleasesTheRelays)
{
    StartAsTheBringUpDoes();
    AfeConfiguration engaged = AllReleased();
    engaged[0].mAttenuator1 = true;
    // Attempts from here: levels, directions (coils driven), release: fails.
    Attenuation().mFailingWriteAttempts = {8};
    // The start already made six attempts, two for the reset and four for the forced pulse.
    // Counted from zero, 6 is the levels, 7 the directions and 8 the release. The injected failure
    // hits that one attempt, so the clean-up writes that follow can succeed.
    EXPECT_THROW(mInterface->ConfigureAfe(engaged, false), FirmwareError);
    EXPECT_EQ(Attenuation().Configuration(), 0xFFFF) << "no coil stays driven";
    EXPECT_EQ(Attenuation().Outputs(), 0xFFFF);
    EXPECT_EQ(mInterface->GetLastAfeConfiguration(), AllReleased());

    Attenuation().mWrites.clear();
    mInterface->ConfigureAfe(engaged, false);
    // The last configuration still says released, so channel 0 counts as changed again. Had the
    // failed call stored its target, this call would write an empty pulse and the relay position
    // would stay unknown.
    EXPECT_EQ(Attenuation().mWrites.size(), 4U);
    EXPECT_EQ(Attenuation().mWrites[1], (Bytes{6, 0xFF, 0x0F})) << "channel 0's relays are pulsed again";
}

// The ADC, the DAC and each amplifier are selected by their own pin, driven
// low only around their SPI word; the other select lines stay released.
TEST_F(MsoAfeTest, ConvertersAreFramedByTheirChipSelects)
{
    // The ADC lines checked at the end are looked for with the mso logger at debug level, which is
    // put back to info afterwards so that later tests log as usual.
    Testing::LogCapture log;
    ApplyLoggerSettings({{"mso", LogLevels::Debug}});
    mInterface->ResetChipSelectExpander();
    MsoTesting::FakeMsoFpga& fpga = mBoard.Fpga();
    fpga.ClearTrace();

    // An ADC word carries the register address above an eight-bit value: 0x123 and 0x45 give
    // 0x12345. A read sets bit 23 and leaves the value zero, so register 0x00C gives 0x800C00.
    mInterface->GetAdc().WriteRegister(0x123, 0x45);
    EXPECT_EQ(mInterface->GetAdc().ReadRegister(0x00C), 0x51);
    mInterface->GetDac().SetChannelVoltage(2, 0.0);
    for (uint8_t channel = 0; channel < 4; ++channel) {
        mInterface->GetVga(channel).WriteConfig(VgaConfig{});
    }
    // Two ADC words, one DAC word and four amplifier words. The count is asserted because the
    // lines below index into the list.
    ASSERT_EQ(fpga.mSpiWords.size(), 7U);
    // Edge in bit 26, wire configuration in bit 24, data below.
    EXPECT_EQ(fpga.mSpiWords[0], 0x00012345U);
    EXPECT_EQ(fpga.mSpiWords[1], 0x00800C00U);
    // The DAC word has the channel number from bit 16 upwards and 0x8000 below it for 0 V.
    EXPECT_EQ(fpga.mSpiWords[2], (1U << 26) | 0x028000U) << "channel 2 above the code of 0 V";
    EXPECT_EQ(fpga.mSpiWords[3], 1U << 24);
    // The mask drops the coupling pins and pins 2 and 3, which are driven low all the time and
    // would otherwise appear in each entry. What remains has a single bit set per word. Amplifiers
    // 2 and 3 are crossed: channel 2 sits on pin 15 and channel 3 on pin 13.
    std::vector<uint16_t> selects;
    for (const uint16_t pins : fpga.mSpiSelects) {
        selects.push_back(pins & kChipSelectPins);
    }
    EXPECT_THAT(selects, ElementsAre(1 << 0, 1 << 0, 1 << 4, 1 << 9, 1 << 11, 1 << 15, 1 << 13));
    EXPECT_EQ(ChipSelects().DrivenLowPins() & kChipSelectPins, 0) << "every select released afterwards";
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("ADC Write 0x123 = 0x45"));
    EXPECT_THAT(text, HasSubstr("ADC Read 0xc = 0x51"));
    ApplyLoggerSettings({{"mso", LogLevels::Info}});
}

// A failed SPI transfer does not leave its chip selected.
TEST_F(MsoAfeTest, AFailedTransferReleasesItsChipSelect)
{
    mInterface->ResetChipSelectExpander();
    // Register 4 is where the SPI words are written, so the select pin is already low when this
    // transfer fails.
    mBoard.Fpga().mFailingRegisters.insert(4);
    EXPECT_THROW(mInterface->GetAdc().WriteRegister(0x123, 0x45), FirmwareError);
    EXPECT_EQ(mInterface->GetChipSelectDirections()[0], Direction::Input);
    EXPECT_EQ(ChipSelects().DrivenLowPins() & kChipSelectPins, 0);
}

TEST_F(MsoAfeTest, ChipSelectExpanderStartState)
{
    mInterface->ResetChipSelectExpander();
    // The levels 0x55E0 hold the select pins low from the start, while the directions 0xAAF3 keep
    // them as inputs. Selecting a chip is thus a change of direction alone, and releasing it turns
    // the pin back into an input. Pins 8, 10, 12 and 14 are outputs and high, which is DC coupling
    // on all four channels.
    EXPECT_THAT(ChipSelects().mWrites, ElementsAre(Bytes{2, 0xE0, 0x55}, Bytes{6, 0xF3, 0xAA}));
    EXPECT_EQ(ChipSelects().DrivenLowPins(), 0x000C) << "pins 2 and 3 driven low, the selects released";
}

TEST_F(MsoAfeTest, AmplifierIndexOutOfRangeThrows)
{
    // The text is compared word for word, so an exception of the right type with another wording
    // fails too.
    try {
        (void)mInterface->GetVga(4);
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid array<T, N> subscript");
    }
}

TEST(AdcRegisterConfigurationTest, TheSequenceFollowsTheRateAndTheOptions)
{
    // The pod names do not give the rate away: the four-channel pod also ends in 1000Ms but takes
    // the 1.6 GS/s sequence.
    const MsoDeviceConstants oneGs = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_2ch_100Mhz_12b_1000Ms);
    const MsoDeviceConstants fast = GetMsoDeviceConstants(MsoPodPartNumber::MsoPod_4ch_200Mhz_12b_1000Ms);
    const std::vector<AdcRegisterValue> list = GetAdcRegisterConfiguration(oneGs, {0x1234, false});
    ASSERT_EQ(list.size(), AdcRegisterSequence_1GSps().size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const uint16_t address = list[i].mAddress;
        // The full-scale code is split over two registers, low byte first: 0x1234 puts 0x34 into
        // 0x030 and 0x12 into 0x031. The other entries keep the table's value and position.
        const uint8_t expected = address == 0x030   ? 0x34
                                 : address == 0x031 ? 0x12
                                                    : AdcRegisterSequence_1GSps()[i].mValue;
        EXPECT_EQ(list[i].mValue, expected) << std::hex << address;
    }
    std::vector<AdcRegisterValue> fastList = AdcRegisterSequence_1_6GSps();
    SetAdcFullScaleRange(fastList, 0xA000);
    EXPECT_EQ(GetAdcRegisterConfiguration(fast, {0xA000, false}), fastList);
    // The second option removes the excluded registers, which leaves 49 entries of the 1 GS/s
    // sequence.
    EXPECT_EQ(GetAdcRegisterConfiguration(oneGs, {0xA000, true}).size(), 49U);

    MsoDeviceConstants odd = oneGs;
    // A rate that belongs to neither sequence is an assertion, not a fallback to the nearer one.
    odd.mAnalogSampleRate = 1.25e9;
    EXPECT_ASSERTION((void)GetAdcRegisterConfiguration(odd, {}), "false");
}

// --- AFE metadata in the EEPROM ------------------------------------------------------------

MsoAfeMetadata SampleAfeRecord()
{
    // The range and temperature differ from the defaults 0xA000 and 50, so a field that was not
    // stored cannot pass unnoticed. The constants differ from entry to entry, for example 3.0, 1.0
    // and 0.002 at index 2, so a shifted entry shows up as well.
    MsoAfeMetadata metadata;
    metadata.mBoardId = 77;
    metadata.mAfeFsRange = 0x9000;
    metadata.mTargetTemperature = 45.5F;
    for (std::size_t i = 0; i < metadata.mConstants.size(); ++i) {
        metadata.mConstants[i] = {1.0 + i, 0.5 * i, 0.001 * i};
    }
    return metadata;
}

TEST_F(MsoChipTest, AfeRecordWrittenReadsBackEqual)
{
    Testing::LogCapture log;
    // A marker inside the 8096-byte area but behind the end of the record.
    mBoard.Eeprom().mMemory[8000] = 0x12;
    const MsoAfeMetadata metadata = SampleAfeRecord();
    mInterface->WriteAfeMetadata(metadata);
    EXPECT_EQ(mBoard.Eeprom().mMemory[8000], 0x12) << "bytes beyond the record keep their content";
    // The page writes add up to the record's length, which is compared with the log text and used
    // below to cut the record.
    std::size_t written = 0;
    for (const auto& page : mBoard.Eeprom().mPageWrites) {
        written += page.mSize;
    }

    EXPECT_EQ(mInterface->ReadAfeMetadata(), metadata);
    EXPECT_EQ(mBoard.Eeprom().mReadSizes.size(), 8096U / 16) << "the whole area is read";
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Writing AFE Metadata"));
    EXPECT_THAT(text, HasSubstr("Metadata is " + std::to_string(written) + " bytes"));

    const std::vector<uint8_t> bytes = mInterface->ReadAfeEeprom();
    EXPECT_EQ(MsoDeviceInterface::ParseAfeMetadataBytes(bytes), metadata);
    // One byte less than the record is enough to be refused, although the magic token and nearly
    // all of the data are there.
    try {
        (void)MsoDeviceInterface::ParseAfeMetadataBytes(gsl::span<const uint8_t>(bytes.data(), written - 1));
        FAIL() << "no exception";
    } catch (const MetadataError& error) {
        EXPECT_EQ(error.Result(), MetadataResult::NotEnoughData);
    }
}

// A version-1 record carries no range code or target temperature: the
// defaults 0xA000 and 50 degrees stand.
TEST_F(MsoChipTest, AfeRecordOfVersionOneKeepsTheDefaults)
{
    MsoAfeMetadata metadata = SampleAfeRecord();
    // The sample still holds 0x9000 and 45.5, but the version decides what is stored, so these two
    // values do not survive the round trip.
    metadata.mMetadataVersion = MsoAfeMetadataVersion::Initial;
    mInterface->WriteAfeMetadata(metadata);
    const MsoAfeMetadata read = mInterface->ReadAfeMetadata();
    EXPECT_EQ(read.mAfeFsRange, 0xA000);
    EXPECT_EQ(read.mTargetTemperature, 50.0F);
    EXPECT_EQ(read.mConstants, metadata.mConstants);
    EXPECT_FALSE(GetAdcConfigurationOptions(read).mRemoveExcludedRegisters);
}

TEST_F(MsoChipTest, AnErasedAfeRecordIsAnInvalidMagicToken)
{
    // A valid record is written first, so the failed read at the end is the work of the erase.
    // Clearing the page trace leaves the erase's own writes to count: 8096 bytes in pages of 32
    // make 253.
    mInterface->WriteAfeMetadata(SampleAfeRecord());
    mBoard.Eeprom().mPageWrites.clear();
    mInterface->EraseAfeMetadata();
    EXPECT_EQ(mBoard.Eeprom().mPageWrites.size(), 253U);
    EXPECT_TRUE(std::all_of(mBoard.Eeprom().mMemory.begin(), mBoard.Eeprom().mMemory.begin() + 8096,
                            [](uint8_t byte) { return byte == 0xFF; }));
    try {
        (void)mInterface->ReadAfeMetadata();
        FAIL() << "no exception";
    } catch (const MetadataError& error) {
        EXPECT_EQ(error.Result(), MetadataResult::InvalidMagicToken);
    }
}

} // namespace
} // namespace Varnel
