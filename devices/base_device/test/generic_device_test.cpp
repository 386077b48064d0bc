#include "base_device/generic_device.h"

#include "analytics_event/analytics_event.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel {
namespace {

class FakeDevice : public GenericDevice {
public:
    void Initialize() override {}
    void ResetToDefault() override {}
    DeviceId GetDeviceId() const override { return {0xAB12, DeviceType::KavroPro8}; }
    using GenericDevice::SetDeviceState;
};

void PrintAssertion(const AssertionInfo& info)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(info.text.size()), info.text.data());
}

class GenericDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLogger(nullptr, false); }

    void SetUp() override
    {
        SetLogCallback([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mLog.append(line);
        });
        mAnalyticsRegistration = Analytics::GetAnalyticsManager().GetListeners()->RegisterCallback(
            [this](Analytics::AnalyticsEvent event) {
                std::lock_guard lock(mMutex);
                mEvents.push_back(std::move(event));
            });
        mRegistration = mDevice->GetDeviceStateCallbacks()->RegisterCallback(
            [this](DeviceState state) {
                // Reading the state from a callback must not deadlock: the
                // callbacks run outside the device's lock.
                EXPECT_EQ(mDevice->GetDeviceState(), state);
                std::lock_guard lock(mMutex);
                mNotified.push_back(std::move(state));
            });
    }

    void TearDown() override
    {
        SetLogCallback({});
        mAnalyticsRegistration.Reset();
    }

    // Everything logged so far, once a marker line has come through.
    std::string Logged()
    {
        VARNEL_LOG_INFO(Loggers::device, "end of test output");
        EXPECT_TRUE(Testing::WaitUntil([this] {
            std::lock_guard lock(mMutex);
            return mLog.find("end of test output") != std::string::npos;
        }));
        std::lock_guard lock(mMutex);
        return mLog;
    }

    std::vector<DeviceState> Notified()
    {
        std::lock_guard lock(mMutex);
        return mNotified;
    }

    std::shared_ptr<FakeDevice> mDevice = std::make_shared<FakeDevice>();
    Graph::RegistrationHandle mRegistration;
    Graph::RegistrationHandle mAnalyticsRegistration;
    // Guards mLog, mNotified and mEvents.
    std::mutex mMutex;
    std::string mLog;
    std::vector<DeviceState> mNotified;
    std::vector<Analytics::AnalyticsEvent> mEvents;
};

TEST_F(GenericDeviceTest, StartsInitializingWithoutProgress)
{
    EXPECT_EQ(mDevice->GetDeviceState(), DeviceState(DSInitializing{0.0, std::nullopt}));
    EXPECT_FALSE(mDevice->IsSimulation());
    EXPECT_TRUE(mDevice->GetDataSources().empty());
}

// Every accepted transition is logged with the device's type and id and the
// old and new states, and each subscriber gets the new state.
TEST_F(GenericDeviceTest, AcceptedTransitionsAreLoggedAndNotified)
{
    const std::vector<DeviceState> steps = {
        DSInitializing{0.5, "Loading device calibration"},
        DSReady{},
        DSReady{},
        DSError{"lost"},
    };
    for (const DeviceState& step : steps) {
        mDevice->SetDeviceState(step);
        EXPECT_EQ(mDevice->GetDeviceState(), step);
    }
    EXPECT_EQ(Notified(), steps);
    const std::string log = Logged();
    EXPECT_NE(log.find("Updating device state (KavroPro8/0xAB12) from DSInitializing(msg=, "
                       "progress=0%) to DSInitializing(msg=Loading device calibration, "
                       "progress=50%)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("from DSReady() to DSReady()"), std::string::npos) << log;
    EXPECT_NE(log.find("from DSReady() to DSError(lost)"), std::string::npos) << log;

    std::lock_guard lock(mMutex);
    ASSERT_EQ(mEvents.size(), 1u);
    EXPECT_EQ(mEvents[0].name, "deviceStateError");
    const Analytics::AnalyticsProperties expected = {
        {"deviceType", std::string("KavroPro8")},
        {"deviceId", uint64_t{0xAB12}},
        {"errorMessage", std::string("lost")},
    };
    EXPECT_EQ(mEvents[0].args, expected);
    EXPECT_FALSE(mEvents[0].shouldUploadLogs);
}

TEST_F(GenericDeviceTest, NoNewStateChangesNothingAndNotifiesNobody)
{
    DeviceState seen = DSReady{};
    mDevice->UseState([&seen](DeviceState current) -> std::optional<DeviceState> {
        seen = current;
        return std::nullopt;
    });
    EXPECT_EQ(seen, DeviceState(DSInitializing{}));
    EXPECT_EQ(mDevice->GetDeviceState(), DeviceState(DSInitializing{}));
    EXPECT_TRUE(Notified().empty());
    EXPECT_EQ(Logged().find("Updating device state"), std::string::npos);
}

// The first error is what clients see; a second one is only a warning.
TEST_F(GenericDeviceTest, SecondErrorKeepsTheFirst)
{
    mDevice->SetDeviceState(DSError{"first"});
    mDevice->SetDeviceState(DSError{"second"});
    EXPECT_EQ(mDevice->GetDeviceState(), DeviceState(DSError{"first"}));
    EXPECT_EQ(Notified(), std::vector<DeviceState>{DSError{"first"}});
    const std::string log = Logged();
    EXPECT_NE(log.find("Device tried to move from one error state to another - ignoring"),
              std::string::npos);
    EXPECT_EQ(log.find("DSError(second)"), std::string::npos);
    std::lock_guard lock(mMutex);
    EXPECT_EQ(mEvents.size(), 1u);
}

TEST_F(GenericDeviceTest, ThrowingOrEmptyUpdateLeavesStateUnchanged)
{
    mDevice->SetDeviceState(DSReady{});
    EXPECT_THROW(mDevice->UseState([](DeviceState) -> std::optional<DeviceState> {
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_THROW(mDevice->UseState({}), std::bad_function_call);
    EXPECT_EQ(mDevice->GetDeviceState(), DeviceState(DSReady{}));
    // The lock was released on the way out.
    mDevice->SetDeviceState(DSError{"after"});
    EXPECT_EQ(mDevice->GetDeviceState(), DeviceState(DSError{"after"}));
}

using GenericDeviceDeathTest = GenericDeviceTest;

TEST_F(GenericDeviceDeathTest, IllegalTransitionsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertion);
            mDevice->SetDeviceState(DSReady{});
            mDevice->SetDeviceState(DSInitializing{});
        },
        "Assert: Cannot move from Ready state to Initializing state : "
        "!std::holds_alternative<Varnel::DSInitializing>\\( new_device_state.value\\(\\) \\)");
    EXPECT_DEATH(
        {
            SetAssertionCallback(&PrintAssertion);
            mDevice->SetDeviceState(DSError{"x"});
            mDevice->SetDeviceState(DSReady{});
        },
        "Assert: Cannot move from Error state to non-Error state state : "
        "std::holds_alternative<Varnel::DSError>\\( new_device_state.value\\(\\) \\)");
}

} // namespace
} // namespace Varnel
