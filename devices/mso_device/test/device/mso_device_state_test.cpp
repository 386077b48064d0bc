#include "mso_device/device/mso_device_state.h"

#include "test_support/json_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace Varnel {
namespace {

using S = MsoErrorState;
using Testing::ExpectFailures;
using Testing::ReadJson;
using Testing::VarnelError;
using Testing::WriteJson;

constexpr MsoFirmwareVersion kV50{1, 0, 50};
constexpr MsoFirmwareVersion kV54{1, 0, 54};

// Every alternative, in index order within its wrapper, with the tags it
// must carry.
struct StateCase {
    MsoErrorState state;
    const char* outer;
    const char* inner;
};

std::vector<StateCase> AllStates()
{
    return {
        {{S::MsoStateInitializing{S::MsoBringup{}}}, "MsoStateInitializing", "MsoBringup"},
        {{S::MsoStateInitializing{S::MsoWaitingForWallPower{MsoPowerState::InsufficientPower}}},
         "MsoStateInitializing", "MsoWaitingForWallPower"},
        {{S::MsoStateInitializing{
             S::MsoFirmwareUpdateRequired{kV50, kV54, MsoFirmwareUpdateReason::FlashContainsBootloader}}},
         "MsoStateInitializing", "MsoFirmwareUpdateRequired"},
        {{S::MsoStateInitializing{S::MsoFirmwareUpdateInProgress{0.25}}}, "MsoStateInitializing",
         "MsoFirmwareUpdateInProgress"},
        {{S::MsoStateInitializing{S::MsoFirmwareUpdateComplete{}}}, "MsoStateInitializing",
         "MsoFirmwareUpdateComplete"},
        {{S::MsoStateReady{S::MsoReady{}}}, "MsoStateReady", "MsoReady"},
        {{S::MsoStateError{S::MsoMalformedData{}}}, "MsoStateError", "MsoMalformedData"},
        {{S::MsoStateError{S::MsoMetadataError{}}}, "MsoStateError", "MsoMetadataError"},
        {{S::MsoStateError{S::MsoRecentOverheatError{}}}, "MsoStateError", "MsoRecentOverheatError"},
        {{S::MsoStateError{S::MsoResetLoopDetectedError{}}}, "MsoStateError", "MsoResetLoopDetectedError"},
        {{S::MsoStateError{S::MsoInterruptReadStreamError{}}}, "MsoStateError", "MsoInterruptReadStreamError"},
        {{S::MsoStateError{S::MsoBulkReadStreamError{}}}, "MsoStateError", "MsoBulkReadStreamError"},
        {{S::MsoStateError{S::MsoFpgaHealthError{MsoFpgaHealthErrorReason::DdrIccFifoOverflow}}}, "MsoStateError",
         "MsoFpgaHealthError"},
        {{S::MsoStateError{S::MsoFirmwareError{200, 4000000000U}}}, "MsoStateError", "MsoFirmwareError"},
        {{S::MsoStateError{S::MsoUnknownError{}}}, "MsoStateError", "MsoUnknownError"},
        {{S::MsoStateError{S::MsoSerializationError{}}}, "MsoStateError", "MsoSerializationError"},
        {{S::MsoStateError{S::MsoFirmwareVersionUnsupportedError{{2, 0, 0}, kV54}}}, "MsoStateError",
         "MsoFirmwareVersionUnsupportedError"},
        {{S::MsoStateError{S::MsoUnsupportedHardwareError{}}}, "MsoStateError", "MsoUnsupportedHardwareError"},
    };
}

TEST(MsoErrorStateTest, EveryAlternativeRoundTripsUnderItsTags)
{
    const std::vector<StateCase> cases = AllStates();
    ASSERT_EQ(cases.size(), 5U + 1U + 12U);  // one case per inner alternative
    std::size_t previousOuter = SIZE_MAX;
    std::size_t inner = 0;
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.inner);
        MsoErrorState state = c.state;
        const std::string json = WriteJson(state);
        EXPECT_THAT(json, ::testing::StartsWith(std::string(R"({"type":")") + c.outer + R"(","value":{"type":")" +
                                                c.inner + "\""));
        const auto read = Testing::FromJson<MsoErrorState>(json);
        EXPECT_EQ(read, c.state);
        // Indices follow the table order.
        const std::size_t outer = read.mValue.index();
        inner = outer == previousOuter ? inner + 1 : 0;
        previousOuter = outer;
        std::visit([&](const auto& wrapper) { EXPECT_EQ(wrapper.mValue.index(), inner); }, read.mValue);
    }
    EXPECT_EQ(MsoErrorState().mValue.index(), 0U);
    EXPECT_EQ(std::get<S::MsoStateInitializing>(MsoErrorState().mValue).mValue.index(), 0U) << "MsoBringup";
}

TEST(MsoErrorStateTest, JsonGoldens)
{
    MsoErrorState fpga{S::MsoStateError{S::MsoFpgaHealthError{MsoFpgaHealthErrorReason::JesdSyncError}}};
    Testing::ExpectRoundTrip(fpga, R"({"type":"MsoStateError","value":{"type":"MsoFpgaHealthError",
        "reason":"JesdSyncError"}})");
    MsoErrorState ready{S::MsoStateReady{}};
    Testing::ExpectRoundTrip(ready, R"({"type":"MsoStateReady","value":{"type":"MsoReady"}})");
    MsoErrorState update{S::MsoStateInitializing{
        S::MsoFirmwareUpdateRequired{kV50, kV54, MsoFirmwareUpdateReason::FlashContainsBootloader}}};
    Testing::ExpectRoundTrip(update, R"({"type":"MsoStateInitializing","value":{"type":"MsoFirmwareUpdateRequired",
        "currentVersion":{"major":1,"minor":0,"patch":50},"requiredVersion":{"major":1,"minor":0,"patch":54},
        "reason":"FlashContainsBootloader"}})");

    const auto unknown = Testing::FromJson<MsoErrorState>(
        R"({"type":"MsoStateError","value":{"type":"MsoUnknownError","extra":1}})");
    EXPECT_EQ(unknown, (MsoErrorState{S::MsoStateError{S::MsoUnknownError{}}}));
}

TEST(MsoErrorStateTest, ReadingRefusesWhatNamesNoAlternative)
{
    const auto readState = [](const char* text) { return [text] { (void)Testing::FromJson<MsoErrorState>(text); }; };
    ExpectFailures({
        {"tag in lower case", readState(R"({"type":"MsoStateReady","value":{"type":"msoReady"}})"),
         VarnelError("all variant options failed to parse")},
        {"inner tag of another wrapper", readState(R"({"type":"MsoStateReady","value":{"type":"MsoBringup"}})"),
         VarnelError("all variant options failed to parse")},
        {"wrapper without value", readState(R"({"type":"MsoStateError"})"),
         VarnelError("all variant options failed to parse")},
        {"not an object", readState(R"("MsoStateReady")"), VarnelError("all variant options failed to parse")},
        {"reason in lower case",
         readState(R"({"type":"MsoStateError","value":{"type":"MsoFpgaHealthError","reason":"jesdSyncError"}})"),
         Testing::RuntimeError("No such value")},
        {"wrapper read alone",
         [] {
             S::MsoStateReady ready;
             ReadJson(ready, R"({"type":"MsoStateError","value":{"type":"MsoUnknownError"}})");
         },
         VarnelError("serialization: incorrect variant id. expected: MsoStateReady, actual: MsoStateError")},
    });
}

TEST(MsoErrorStateTest, ExceptionsMapToErrorStates)
{
    const struct {
        const char* name;
        std::function<void()> raise;
        MsoErrorState::MsoStateError expected;
    } cases[] = {
        {"serialization", [] { throw MsoSerializationError("x"); }, {S::MsoSerializationError{}}},
        {"firmware", [] { throw FirmwareError(5, 7, "bad", ErrorResponse{}); }, {S::MsoFirmwareError{5, 7}}},
        {"cypress", [] { throw CypressError(5); }, {S::MsoFirmwareError{0, 5}}},
        {"metadata", [] { throw MetadataError(MetadataResult::InvalidCrc); }, {S::MsoUnknownError{}}},
        {"device", [] { throw DeviceError("x"); }, {S::MsoUnknownError{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
        } catch (const DeviceError& error) {
            EXPECT_EQ(MsoStateErrorFromException(error), c.expected);
        }
    }
    MsoErrorState cypress{MsoStateErrorFromException(CypressError(5))};
    EXPECT_THAT(WriteJson(cypress), ::testing::HasSubstr(R"("errorCode":0,"cypressErrorCode":5)"));
}

TEST(MsoHealthTest, EmptyMembersAreLeftOut)
{
    MsoHealth empty;
    EXPECT_EQ(WriteJson(empty), "{}");
    EXPECT_EQ(Testing::FromJson<MsoHealth>("{}"), MsoHealth());
    EXPECT_EQ(Testing::FromJson<MsoHealth>(R"({"fx3WakeReason":null})"), MsoHealth());

    MsoHealth full;
    full.mFpgaTimeOrigin = Graph::GraphTime(1700000000123, 0.5);
    full.mTemperatures = MsoTemperatures{40, 41, 42, 43, 44, 85, 100};
    full.mTemperatureHealth = MsoTemperatureHealth::Warning;
    full.mFx3WakeReason = -3;
    full.mPmicShutdownReasonAtBoot = PmicShutdownReason::CriticalTemp;
    Testing::ExpectRoundTrip(full, R"({"fpgaTimeOrigin":{"unixTimeMilliseconds":1700000000123,
        "fractionalMilliseconds":0.5},"temperatures":{"fpgaCelsius":40.0,"afeCelsius":41.0,"adcCelsius":42.0,
        "fanController0Celsius":43.0,"fanController1Celsius":44.0,"hotThresholdCelsius":85.0,
        "criticalThresholdCelsius":100.0},"temperatureHealth":"Warning","fx3WakeReason":-3,
        "pmicShutdownReasonAtBoot":"CriticalTemp"})");

    // A reading the firmware could not make is null, never an invalid document.
    MsoHealth broken;
    broken.mTemperatures = MsoTemperatures{std::numeric_limits<float>::quiet_NaN(), 41, 42, 43, 44, 85, 100};
    const std::string json = WriteJson(broken);
    EXPECT_THAT(json, ::testing::HasSubstr(R"("fpgaCelsius":null)"));
    EXPECT_TRUE(std::isnan(Testing::FromJson<MsoHealth>(json).mTemperatures->mFpgaCelsius));
    EXPECT_EQ(Testing::FromJson<MsoTemperatures>(R"({"fpgaCelsius":40,"afeCelsius":1,"adcCelsius":1,
        "fanController0Celsius":1,"fanController1Celsius":1,"hotThresholdCelsius":1,"criticalThresholdCelsius":1})")
                  .mFpgaCelsius,
              40.0F);
}

} // namespace
} // namespace Varnel
