/*
 * Checks how an instrument keeps an error and passes it on. A small concrete subclass of
 * MsoInstrument counts its HandleError calls and can write them to the same log as the callbacks,
 * so one vector shows the order in which both ran. The tests report errors through ReportError,
 * read them back with HasError and GetError, and keep the registration handles in locals, since
 * resetting a handle removes its callback.
 */
#include "mso_device/instruments/mso_instrument.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel {
namespace {

// Counts HandleError; the rest does nothing.
class CountingInstrument : public MsoInstrument {
public:
    MsoInstrumentType GetType() const override { return MsoInstrumentType::DigitalProbe; }
    void Simulate() override {}
    void ResetToDefault() override {}
    void HandleData(MsoDataHeader, SharedSpanList) override {}
    MsoInstrumentDataSources GetDataSources() override { return {}; }

    int mHandleErrorCalls = 0;
    // What the callbacks saw when HandleError ran: it comes first.
    std::vector<std::string>* mLog = nullptr;

protected:
    void HandleError() override
    {
        ++mHandleErrorCalls;
        if (mLog != nullptr) {
            mLog->push_back("handle");
        }
    }
};

TEST(MsoInstrumentTest, FreshInstrumentIsHealthy)
{
    CountingInstrument instrument;
    EXPECT_FALSE(instrument.HasError());
    EXPECT_FALSE(instrument.GetError().has_value());
}

// The first error wins: HandleError once, then each callback once, in
// registration order, with the first error.
TEST(MsoInstrumentTest, FirstErrorIsKeptAndDeliveredOnce)
{
    CountingInstrument instrument;
    std::vector<std::string> log;
    instrument.mLog = &log;
    auto a = instrument.RegisterErrorCallback([&](MsoInstrumentError e) { log.push_back("A:" + e.mReason); });
    auto b = instrument.RegisterErrorCallback([&](MsoInstrumentError e) { log.push_back("B:" + e.mReason); });

    instrument.ReportError({MsoInstrumentErrorType::MalformedData, "first"});
    // This second report has no effect: the stored error stays MalformedData, the hook count stays
    // at 1 and the log keeps three entries instead of growing to six.
    instrument.ReportError({MsoInstrumentErrorType::CommunicationFailure, "second"});

    EXPECT_TRUE(instrument.HasError());
    EXPECT_EQ(instrument.GetError(), (MsoInstrumentError{MsoInstrumentErrorType::MalformedData, "first"}));
    EXPECT_EQ(instrument.mHandleErrorCalls, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"handle", "A:first", "B:first"}));
}

TEST(MsoInstrumentTest, ErrorBeforeRegistrationIsReadNotReplayed)
{
    CountingInstrument instrument;
    // The reason is empty, yet this counts as an error: presence is checked through the optional,
    // not through the text.
    instrument.ReportError({MsoInstrumentErrorType::MsoDeviceError, ""});
    int calls = 0;
    auto handle = instrument.RegisterErrorCallback([&](MsoInstrumentError) { ++calls; });
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(instrument.GetError().has_value());
    EXPECT_EQ(instrument.GetError()->mType, MsoInstrumentErrorType::MsoDeviceError);
}

TEST(MsoInstrumentTest, DroppedHandleUnregistersAndMayOutliveInstrument)
{
    std::vector<std::string> log;
    // Declared outside the inner block, like the log, so that the handle is still there after the
    // instrument has been destroyed.
    Graph::RegistrationHandle survivor;
    {
        CountingInstrument instrument;
        auto a = instrument.RegisterErrorCallback([&](MsoInstrumentError) { log.push_back("A"); });
        survivor = instrument.RegisterErrorCallback([&](MsoInstrumentError) { log.push_back("B"); });
        // Removes A before the report, so B alone reaches the log.
        a.Reset();
        instrument.ReportError({MsoInstrumentErrorType::Unknown, "x"});
    }
    EXPECT_EQ(log, (std::vector<std::string>{"B"}));
    survivor.Reset();  // the instrument is gone: nothing happens
    EXPECT_FALSE(survivor.Valid());
}

TEST(MsoInstrumentTest, EmptyCallbackIsRefused)
{
    CountingInstrument instrument;
    try {
        auto handle = instrument.RegisterErrorCallback(nullptr);
        // FAIL returns from the test, so the second half runs only after the exception was caught.
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot register a nullptr function");
    }
    // A refused registration leaves the instrument usable: a valid callback added afterwards is
    // called once.
    int calls = 0;
    auto handle = instrument.RegisterErrorCallback([&](MsoInstrumentError) { ++calls; });
    instrument.ReportError({MsoInstrumentErrorType::Unknown, ""});
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace Varnel
