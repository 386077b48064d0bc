#include "usb_device/scrambler.h"

#include "usb_device_testing/log_lines.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace Varnel {
namespace {

std::vector<uint8_t> RandomBytes(std::mt19937& random, std::size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

TEST(ScramblerTest, ChainedSubstitutionRoundTripsEveryLength)
{
    std::mt19937 random(7);
    for (const DeviceType type : {DeviceType::Kavro, DeviceType::Kavro16}) {
        for (std::size_t length = 0; length <= 70; ++length) {
            SCOPED_TRACE(testing::Message() << type << " length " << length);
            const auto plain = RandomBytes(random, length);
            uint32_t hostState = 0;
            uint32_t deviceState = 0;
            const auto wire = Scrambler::BuildCommandPacket(type, plain.data(), static_cast<uint32_t>(length),
                                                            hostState, false);
            ASSERT_EQ(wire.size(), length);
            if (length >= 4) {
                EXPECT_NE(wire, plain);
            }
            // No state between packets: the same plain packet always gives the same cipher.
            EXPECT_EQ(Scrambler::BuildCommandPacket(type, plain.data(), static_cast<uint32_t>(length), hostState,
                                                    true),
                      wire);
            EXPECT_EQ(Scrambler::DecodeCommandPacket(type, wire, deviceState, 0).data, plain);

            auto response = Scrambler::EncodeResponse(type, plain, deviceState);
            Scrambler::UnscrambleResponse(type, response.data(), static_cast<uint32_t>(length), hostState);
            EXPECT_EQ(response, plain);
            EXPECT_EQ(hostState, 0U);
        }
    }
}

TEST(ScramblerTest, RollingKeyAdvancesInStepOnBothSides)
{
    const uint8_t command[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    uint32_t host = Scrambler::StartValue();
    uint32_t device = Scrambler::StartValue();
    const auto first = Scrambler::BuildCommandPacket(DeviceType::Kavro8, command, 5, host, false);
    const auto second = Scrambler::BuildCommandPacket(DeviceType::Kavro8, command, 5, host, false);
    ASSERT_EQ(first.size(), 6U);
    EXPECT_NE(first, second);
    EXPECT_NE(host, Scrambler::StartValue());

    const std::vector<uint8_t> plain(command, command + 5);
    EXPECT_EQ(Scrambler::DecodeCommandPacket(DeviceType::Kavro8, first, device, Scrambler::StartValue()).data, plain);
    EXPECT_EQ(Scrambler::DecodeCommandPacket(DeviceType::Kavro8, second, device, Scrambler::StartValue()).data, plain);
    EXPECT_EQ(device, host);

    // Responses advance both sides too; a third packet decodes only in step.
    const std::vector<uint8_t> answer = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto wire = Scrambler::EncodeResponse(DeviceType::Kavro8, answer, device);
    EXPECT_NE(wire, answer);
    Scrambler::UnscrambleResponse(DeviceType::Kavro8, wire.data(), static_cast<uint32_t>(wire.size()), host);
    EXPECT_EQ(wire, answer);
    EXPECT_EQ(device, host);
}

TEST(ScramblerTest, FirmwareDownloadPacketsOfOlderModelsTravelPlain)
{
    const uint8_t command[] = {0xFF, 0x01, 0x02};
    struct Case {
        DeviceType type;
        bool scrambled;
    };
    for (const Case testCase : {Case{DeviceType::Kavro4, false}, Case{DeviceType::Kavro8, false},
                                Case{DeviceType::KavroPro8, true}, Case{DeviceType::KavroPro16, true}}) {
        SCOPED_TRACE(testCase.type);
        uint32_t host = Scrambler::StartValue();
        uint32_t device = Scrambler::StartValue();
        const auto first = Scrambler::BuildCommandPacket(testCase.type, command, 3, host, true);
        const auto second = Scrambler::BuildCommandPacket(testCase.type, command, 3, host, true);
        // The flag bit travels unscrambled; reseed stays clear.
        EXPECT_EQ(first[0] & 0x28, 0x08);
        EXPECT_EQ(first == second, !testCase.scrambled);
        EXPECT_EQ(host != Scrambler::StartValue(), testCase.scrambled);
        if (!testCase.scrambled) {
            EXPECT_EQ(first, (std::vector<uint8_t>{0xDF, 0xFF, 0x01, 0x02}));
        }
        const auto decoded = Scrambler::DecodeCommandPacket(testCase.type, first, device, Scrambler::StartValue());
        EXPECT_TRUE(decoded.downloadFirmware);
        EXPECT_EQ(decoded.data, (std::vector<uint8_t>{0xFF, 0x01, 0x02}));
    }
}

TEST(ScramblerTest, SeedPacketSetsTheDeviceState)
{
    const std::array<uint8_t, 4> seed = {0x01, 0x02, 0x03, 0x04};
    const auto packet = Scrambler::BuildSeedPacket(seed, Scrambler::StartValue());
    ASSERT_EQ(packet.size(), 5U);
    EXPECT_EQ(packet[0] & 0x28, 0x20);
    EXPECT_EQ(Scrambler::SeedValue(seed), 0x04030201U);

    uint32_t device = 0x12345678;
    const auto decoded = Scrambler::DecodeCommandPacket(DeviceType::KavroPro16, packet, device, Scrambler::StartValue());
    EXPECT_TRUE(decoded.reseed);
    EXPECT_EQ(decoded.data, std::vector<uint8_t>(seed.begin(), seed.end()));
    EXPECT_EQ(device, 0x04030201U);
}

TEST(ScramblerTest, ControlByteCarriesTheFlags)
{
    const unsigned char source[] = {0xFF, 0x11};
    struct Case {
        bool reseed;
        bool download;
        unsigned char control;
    };
    for (const Case testCase : {Case{false, false, 0xD7}, Case{true, false, 0xF7}, Case{false, true, 0xDF}}) {
        SCOPED_TRACE(testing::Message() << testCase.reseed << testCase.download);
        unsigned char out[3] = {};
        SetControlByte(source, out, 2, testCase.reseed, testCase.download);
        EXPECT_EQ(out[0], testCase.control);
        EXPECT_EQ(out[1], 0xFF);
        EXPECT_EQ(out[2], 0x11);
    }
    Testing::UseThreadsafeDeathTests();
    unsigned char out[3] = {};
    EXPECT_DEATH((Testing::LogToStderr(), SetControlByte(source, out, 2, true, true)),
                 "Can't reset the device seed and download the firmware in one command");
}

} // namespace
} // namespace Varnel
