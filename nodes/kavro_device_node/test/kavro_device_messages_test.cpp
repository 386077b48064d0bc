#include "kavro_device_node/kavro_device_messages.h"

#include "test_support/json_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Varnel::Graph::KavroDevice {
namespace {

using namespace Varnel::Testing;
using ::testing::HasSubstr;

TEST(KavroDeviceMessagesTest, DefaultRecordsWriteTheirDefaultsAndLeaveOptionalsOut)
{
    KavroDeviceState state;
    EXPECT_EQ(Canonical(WriteJson(state)),
              Canonical(R"({"deviceInstanceId":{"id":0},"deviceId":"0","name":"","deviceType":"Unknown",
                 "error":"NoError","errorMessage":"","capturing":false,
                 "captureCompleteAndDoneProcessing":true,"deviceAcquired":false,"totalMemoryPendingMb":0.0})"));

    KavroDeviceConfiguration configuration;
    EXPECT_EQ(Canonical(WriteJson(configuration)),
              Canonical(R"({"capabilities":{"channelCapabilities":[],"sampleRateOptions":[],"ledType":"None",
                 "isPhysicalDevice":false,"hasLimitedBandwidth":false},
                 "settings":{"enabledChannels":[],"sampleRate":{}}})"));

    StartCapture start;
    EXPECT_EQ(Canonical(WriteWithConverter(start)),
              Canonical(R"({"type":"Varnel::Graph::KavroDevice::StartCapture","digitalChannelMaxGlitchWidth":{}})"));
    SetSampleRate rate;
    EXPECT_EQ(Canonical(WriteWithConverter(rate)),
              Canonical(R"({"type":"Varnel::Graph::KavroDevice::SetSampleRate"})"));
}

TEST(KavroDeviceMessagesTest, ReadsOptionalRatesLedVariantsAndGlitchWidths)
{
    const auto digitalOnly = FromJson<SampleRatePair>(R"({"digital":1000000})");
    EXPECT_EQ(digitalOnly, (SampleRatePair{1000000.0, std::nullopt}));
    EXPECT_EQ(FromJson<SampleRatePair>(R"({"digital":null})"), SampleRatePair{});

    SetLed led;
    ReadJson(led, R"({"ledOption":{"type":"RgbLed","red":255,"green":0,"blue":16}})");
    EXPECT_EQ(led.ledOption, LedOption{(RgbLed{255, 0, 16})});

    StartCapture start;
    ReadJson(start, R"({"digitalChannelMaxGlitchWidth":{"3":40},"simulateCaptureError":"ReadTimeout"})");
    EXPECT_EQ(start.digitalChannelMaxGlitchWidth.at(3), 40);
    EXPECT_EQ(start.simulateCaptureError, KavroDeviceError::ReadTimeout);
}

TEST(KavroDeviceMessagesTest, MalformedMembersAreRefused)
{
    struct Case {
        std::string json;
        std::string message;
    };
    const std::vector<Case> ledCases = {
        {R"({"ledOption":{"type":"Rgb","red":1,"green":2,"blue":3}})", "all variant options failed to parse"},
        {R"({"ledOption":"RgbLed"})", "all variant options failed to parse"},
    };
    for (const Case& c : ledCases) {
        SCOPED_TRACE(c.json);
        SetLed led;
        try {
            ReadJson(led, c.json);
            ADD_FAILURE() << "read succeeded";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }

    EnableChannels channels;
    EXPECT_THROW(ReadJson(channels, R"({"channelStates":[{"enabled":true,"channel":{"type":"analog","index":0}}]})"),
                 std::runtime_error);
    EXPECT_THROW(ReadJson(channels, R"({"channelStates":{}})"), std::exception);

    StartCapture start;
    EXPECT_THROW(ReadJson(start, R"({"digitalChannelMaxGlitchWidth":{"x3":40}})"), std::invalid_argument);
}

} // namespace
} // namespace Varnel::Graph::KavroDevice
