#include "kavro_interface/device_helpers.h"

#include "usb_device_testing/expect_assertion.h"

#include <gtest/gtest.h>

namespace Varnel {
namespace {

TEST(DeviceHelpersTest, MixCycleOfEachGeometry) {
    struct Case {
        const char* mName;
        uint32_t mDigitalCount, mAnalogCount, mDigitalHz, mAnalogHz, mBus, mAdc;
        MixCycle mExpected;
    };
    const Case cases[] = {
        {"12-bit on 16-bit bus", 8, 8, 10000000, 1250000, 16, 12, {16, 24, 2, 1}},
        {"12-bit on 32-bit bus", 4, 2, 100000000, 12500000, 32, 12, {8, 6, 2, 1}},
        {"10-bit on 16-bit bus", 3, 1, 10000000, 1000000, 16, 10, {15, 5, 5, 1}},
        {"no analog rate", 5, 3, 123456, 0, 32, 12, {5, 0, 1, 0}},
        {"no digital rate", 5, 3, 0, 1000000, 16, 12, {0, 9, 0, 1}},
        // 1000010 Hz on 16 bits counts as 62500 words per second.
        {"digital rate rounded down to whole words", 1, 1, 1000010, 250000, 16, 12, {1, 3, 1, 1}},
        {"both below one word or packet per second", 1, 1, 15, 3, 16, 12, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(DeviceCalculateMixRate(c.mDigitalCount, c.mAnalogCount, c.mDigitalHz, c.mAnalogHz,
                                         c.mBus, c.mAdc),
                  c.mExpected);
        uint32_t a = 99, b = 99, d = 99, e = 99;
        DeviceCalculateMixRate(c.mDigitalCount, c.mAnalogCount, c.mDigitalHz, c.mAnalogHz, c.mBus,
                               c.mAdc, a, b, d, e);
        EXPECT_EQ((MixCycle{a, b, d, e}), c.mExpected);
    }
}

TEST(DeviceHelpersTest, MixCycleRefusesMissingRatesAndUnknownGeometry) {
    EXPECT_ASSERTION((void)DeviceCalculateMixRate(1, 1, 0, 0, 16, 12),
                     "At least one sample rate must be set");
    EXPECT_ASSERTION((void)DeviceCalculateMixRate(1, 0, 1000000, 0, 32, 10),
                     "No valid analog and gpif width combo given");
    EXPECT_ASSERTION((void)DeviceCalculateMixRate(1, 1, 1000000, 1000000, 8, 12),
                     "No valid analog and gpif width combo given");
}

TEST(DeviceHelpersTest, SamplesCollectedCountsWholeCycles) {
    struct Case {
        const char* mName;
        uint32_t mDigitalCount, mAnalogCount, mDigitalHz, mAnalogHz, mBus, mAdc;
        uint64_t mBytes;
        uint64_t mExpected;
    };
    const Case cases[] = {
        // 12500 cycles of 80 bytes: 400000 digital and 50000 analog samples,
        // both 400000 ticks of 10 MHz.
        {"mixed", 8, 8, 10000000, 1250000, 16, 12, 1000000, 400000},
        {"below one cycle", 8, 8, 10000000, 1250000, 16, 12, 79, 0},
        {"partial cycle dropped", 8, 8, 10000000, 1250000, 16, 12, 159, 400000 / 12500},
        // An analog rate with no analog channel: digital samples, no Lcm.
        {"no analog channels", 2, 0, 65536, 65537, 16, 12, 400, 100 * 16},
        {"analog only", 0, 2, 0, 1000000, 32, 12, 240, 10 * 8},
        {"no channels at all", 0, 0, 1000000, 0, 16, 12, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(DeviceCalculateSamplesCollected(c.mDigitalCount, c.mAnalogCount, c.mDigitalHz,
                                                  c.mAnalogHz, c.mBus, c.mAdc, c.mBytes),
                  c.mExpected);
    }
}

TEST(DeviceHelpersTest, SamplesCollectedAssertsWhenTheSidesDisagree) {
    // 24 Hz loses its remainder in the cycle (one word of 16 samples per
    // second), so the two durations differ.
    EXPECT_ASSERTION((void)DeviceCalculateSamplesCollected(1, 1, 24, 4, 16, 12, 8000),
                     "alg problem");
}

} // namespace
} // namespace Varnel
