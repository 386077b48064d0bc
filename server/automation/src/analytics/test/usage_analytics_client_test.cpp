#include "analytics/usage_analytics_client.h"

#include "analytics/machine_id.h"
#include "automation_version/version.h"

#include "test_support/log_capture.h"
#include "test_support/loopback_http_server.h"
#include "test_support/scoped_env.h"

#include <fmt/core.h>
#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <regex>

namespace Varnel::Automation {
namespace {

using Varnel::Testing::HttpAnswer;
using Varnel::Testing::HttpRequestRecord;
using Varnel::Testing::LogCapture;
using Varnel::Testing::LoopbackHttpServer;

Analytics::AnalyticsEvent Event(std::string name)
{
    return Analytics::AnalyticsEvent{std::move(name), {}, false};
}

// The event names of a posted batch, in order.
std::vector<std::string> EventNames(const HttpRequestRecord& request)
{
    rapidjson::Document document;
    document.Parse(request.body.c_str());
    std::vector<std::string> names;
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("batch")) {
        ADD_FAILURE() << "not a batch: " << request.body;
        return names;
    }
    for (const auto& item : document["batch"].GetArray()) {
        names.emplace_back(item["event"].GetString());
    }
    return names;
}

// A server whose answer to a batch holding the event "blocker" waits until
// the test releases it, so that events queue up behind a send in flight.
class UsageAnalyticsClientTest : public ::testing::Test {
protected:
    UsageAnalyticsClientTest()
    {
        mServer.SetHandler([this](const HttpRequestRecord& request) {
            if (request.body.find("\"blocker\"") != std::string::npos) {
                EXPECT_EQ(mReleased.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            }
            std::lock_guard lock(mAnswerMutex);
            return mAnswer;
        });
    }
    ~UsageAnalyticsClientTest() override { Release(); }

    UsageAnalyticsClientConfig Config(uint64_t maxQueued = 1000, uint64_t batch = 20)
    {
        return UsageAnalyticsClientConfig{"0123456789abcdefABCDEF0123456789", mServer.Url("/v1/batch"), maxQueued,
                                          batch};
    }

    void SetAnswer(HttpAnswer answer)
    {
        std::lock_guard lock(mAnswerMutex);
        mAnswer = std::move(answer);
    }

    // Sends "blocker" and returns once its request is held at the server.
    void Block(UsageAnalyticsClient& client)
    {
        const std::size_t before = mServer.Requests().size();
        client.Enqueue(Event("blocker"));
        ASSERT_TRUE(mServer.WaitForRequests(before + 1));
    }

    void Release()
    {
        if (!mReleasedOnce) {
            mReleasedOnce = true;
            mRelease.set_value();
        }
    }

    LoopbackHttpServer mServer;
    std::mutex mAnswerMutex;  // guards mAnswer
    HttpAnswer mAnswer{204, ""};
    std::promise<void> mRelease;
    std::shared_future<void> mReleased = mRelease.get_future().share();
    bool mReleasedOnce = false;
};

TEST_F(UsageAnalyticsClientTest, PostsBatchesWithBasicAuthentication)
{
    UsageAnalyticsClient client(Config());
    ASSERT_TRUE(client.SetEnabled(true));
    client.Enqueue(Event("automation::GetAppInfo"));
    client.Flush(30000);
    auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/batch");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    // Base64 of the key and a colon: an empty password.
    EXPECT_EQ(requests[0].headers["authorization"], "Basic MDEyMzQ1Njc4OWFiY2RlZkFCQ0RFRjAxMjM0NTY3ODk6");
    EXPECT_EQ(EventNames(requests[0]), std::vector<std::string>{"automation::GetAppInfo"});
    EXPECT_EQ(client.QueuedEventCount(), 0u);
}

TEST_F(UsageAnalyticsClientTest, QueuedEventsLeaveInBatchesInQueueOrder)
{
    UsageAnalyticsClient client(Config());
    ASSERT_TRUE(client.SetEnabled(true));
    Block(client);
    for (int i = 0; i < 45; ++i) {
        client.Enqueue(Event(fmt::format("e{}", i)));
    }
    EXPECT_EQ(client.QueuedEventCount(), 45u);
    Release();
    client.Flush(30000);
    auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> all;
    const std::size_t sizes[] = {20, 20, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        auto names = EventNames(requests[i + 1]);
        EXPECT_EQ(names.size(), sizes[i]);
        all.insert(all.end(), names.begin(), names.end());
    }
    ASSERT_EQ(all.size(), 45u);
    for (int i = 0; i < 45; ++i) {
        EXPECT_EQ(all[static_cast<std::size_t>(i)], fmt::format("e{}", i));
    }
}

TEST_F(UsageAnalyticsClientTest, FullQueueDropsTheOldestAndWarnsOnce)
{
    LogCapture log;
    UsageAnalyticsClient client(Config(3));
    ASSERT_TRUE(client.SetEnabled(true));
    Block(client);
    for (int i = 0; i < 5; ++i) {
        client.Enqueue(Event(fmt::format("e{}", i)));
    }
    EXPECT_EQ(client.QueuedEventCount(), 3u);
    Release();
    client.Flush(30000);
    auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(EventNames(requests[1]), (std::vector<std::string>{"e2", "e3", "e4"}));
    const std::string text = log.Text();
    EXPECT_NE(text.find("Dropped 2 analytics events waiting to be sent."), std::string::npos);
    EXPECT_EQ(text.find("Dropped 2 analytics events waiting to be sent.", text.find("Dropped 2") + 1),
              std::string::npos);
}

TEST_F(UsageAnalyticsClientTest, AnswersOutside2xxLoseTheBatch)
{
    struct Case {
        const char* name;
        HttpAnswer answer;
        bool accepted;
    };
    const Case cases[] = {
        {"204", HttpAnswer{204, ""}, true},
        {"200 with a body", HttpAnswer{200, "{\"success\":true}"}, true},
        {"301", HttpAnswer{301, "", {{"Location", "/v1/batch"}}}, false},
        {"400", HttpAnswer{400, ""}, false},
        {"500", HttpAnswer{500, "oops"}, false},
        // Accepted, never answered: the 10 s limit ends the request.
        {"stall", HttpAnswer{200, "", {}, false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SetAnswer(c.answer);
        UsageAnalyticsClient client(Config());
        ASSERT_TRUE(client.SetEnabled(true));
        const std::size_t before = mServer.Requests().size();
        client.Enqueue(Event("one"));
        client.Flush(30000);
        EXPECT_EQ(mServer.Requests().size(), before + 1);
        const bool warned = log.Text().find("Could not send 1 analytics events.") != std::string::npos;
        EXPECT_EQ(warned, !c.accepted);
    }
}

TEST_F(UsageAnalyticsClientTest, NothingRecordedWhileOffIsSentLater)
{
    UsageAnalyticsClient client(Config());
    client.Enqueue(Event("before consent"));
    EXPECT_EQ(client.QueuedEventCount(), 0u);
    ASSERT_TRUE(client.SetEnabled(true));
    Block(client);
    client.Enqueue(Event("queued then withdrawn"));
    EXPECT_FALSE(client.SetEnabled(false));
    EXPECT_EQ(client.QueuedEventCount(), 0u);
    client.Enqueue(Event("while off"));
    ASSERT_TRUE(client.SetEnabled(true));
    client.Enqueue(Event("after"));
    Release();
    client.Flush(30000);
    auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(EventNames(requests[1]), std::vector<std::string>{"after"});
}

TEST_F(UsageAnalyticsClientTest, PublishedEventsReachAnObservingClientUntilItIsGone)
{
    {
        UsageAnalyticsClient client(Config());
        client.ObserveAnalyticsManager();
        ASSERT_TRUE(client.SetEnabled(true));
        Analytics::SendEvent("deviceStateError", {{"deviceType", std::string("Kavro8")}}, {});
        client.Flush(30000);
    }
    // The destroyed client no longer listens.
    Analytics::SendEvent("after", {}, {});
    auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(EventNames(requests[0]), std::vector<std::string>{"deviceStateError"});
}

TEST(UsageAnalyticsClientConfigTest, WithoutKeyOrWithAPlainRemoteEndpointTheClientIsInert)
{
    struct Case {
        const char* name;
        UsageAnalyticsClientConfig config;
        const char* message;
    };
    const Case cases[] = {
        {"no key", {"", "https://a.example/v1/batch", 1000, 20}, "Analytics disabled: no write key was built in."},
        {"plain http", {"key", "http://a.example/v1/batch", 1000, 20},
         "Analytics disabled: the endpoint 'http://a.example/v1/batch' is neither https nor http to a loopback "
         "address."},
        {"no endpoint", {"key", "", 1000, 20},
         "Analytics disabled: the endpoint '' is neither https nor http to a loopback address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        UsageAnalyticsClientConfig config = c.config;
        UsageAnalyticsClient client(std::move(config));
        EXPECT_FALSE(client.SetEnabled(true));
        EXPECT_FALSE(client.IsEnabled());
        client.Enqueue(Event("e"));
        EXPECT_EQ(client.QueuedEventCount(), 0u);
        client.Flush(60000);  // returns at once
        EXPECT_FALSE(client.SetEnabled(false));
        const std::string text = log.Text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("Analytics were requested, but this build has no analytics write key, so nothing is sent."),
                  std::string::npos);
        EXPECT_NE(text.find("Analytics disabled."), std::string::npos);
    }
}

TEST(UsageAnalyticsClientConfigTest, ServerConfigurationComesFromTheEnvironment)
{
    {
        Varnel::Testing::ScopedEnv endpoint("VARNEL_ANALYTICS_ENDPOINT", "https://a.example/v1/batch");
        Varnel::Testing::ScopedEnv key("VARNEL_ANALYTICS_WRITE_KEY", "k");
        UsageAnalyticsClientConfig config = MakeAnalyticsConfig();
        EXPECT_EQ(config.endpoint, "https://a.example/v1/batch");
        EXPECT_EQ(config.writeKey, "k");
        EXPECT_EQ(config.maxQueuedEvents, 1000u);
        EXPECT_EQ(config.maxBatchSize, 20u);
    }
    Varnel::Testing::ScopedEnv endpoint("VARNEL_ANALYTICS_ENDPOINT", "");
    Varnel::Testing::ScopedEnv key("VARNEL_ANALYTICS_WRITE_KEY", std::nullopt);
    UsageAnalyticsClientConfig config = MakeAnalyticsConfig();
    EXPECT_EQ(config.endpoint, "");
    EXPECT_EQ(config.writeKey, "");
}

TEST(UsageAnalyticsBatchTest, GoldenBatch)
{
    Analytics::AnalyticsEvent event{"automation::StartCapture", {{"k", std::string("v")}}, true};
    std::vector<UsageAnalyticsClient::QueuedEvent> batch = {
        {event, "2024-03-05T07:08:09.042Z"},
        {Analytics::AnalyticsEvent{"empty", {}, false}, "2024-03-05T07:08:09.043Z"},
    };
    const std::string app = fmt::format(R"("context":{{"ip":"0.0.0.0","app":{{"name":"kavro_automation_server",)"
                                        R"("version":"{}"}},"os":{{"name":"Linux"}}}})",
                                        GetApplicationVersion());
    EXPECT_EQ(UsageAnalyticsClient::BuildBatchJson(batch, "id-1"),
              R"({"batch":[{"type":"track","event":"automation::StartCapture","timestamp":"2024-03-05T07:08:09.042Z",)"
              R"("anonymousId":"id-1","properties":{"k":"v"},)" +
                  app +
                  R"(},{"type":"track","event":"empty","timestamp":"2024-03-05T07:08:09.043Z","anonymousId":"id-1",)"
                  R"("properties":{},)" +
                  app + "}]}");
    EXPECT_EQ(UsageAnalyticsClient::BuildBatchJson({batch[1]}, ""),
              R"({"batch":[{"type":"track","event":"empty","timestamp":"2024-03-05T07:08:09.043Z","properties":{},)" +
                  app + "}]}");
}

TEST(UsageAnalyticsBatchTest, EveryValueAlternativeAndEscape)
{
    struct Case {
        const char* name;
        Analytics::AnalyticsPropertyValue value;
        std::string json;
    };
    const Case cases[] = {
        {"escapes", std::string("q\"b\\l\nt\tc\x01/\x7f\xC3\xA9"), R"("q\"b\\l\nt\tc\u0001/)" "\x7f\xC3\xA9\""},
        {"control 0x1f", std::string("\x1f\b\f\r"), R"("\u001F\b\f\r")"},
        {"float", 0.1f, "0.10000000149011612"},
        {"double", 2.5, "2.5"},
        {"whole double", 100.0, "100.0"},
        {"small double", 0.0000001, "1e-7"},
        {"zero", 0.0, "0.0"},
        {"negative zero", -0.0, "-0.0"},
        {"1e20", 1e20, "100000000000000000000.0"},
        {"1e21", 1e21, "1e21"},
        {"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
        {"infinity", -std::numeric_limits<double>::infinity(), "null"},
        {"float infinity", std::numeric_limits<float>::infinity(), "null"},
        {"int8", int8_t{-5}, "-5"},
        {"int16", int16_t{-32768}, "-32768"},
        {"int32", int32_t{-2147483647 - 1}, "-2147483648"},
        {"int64", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {"uint8", uint8_t{255}, "255"},
        {"uint16", uint16_t{65535}, "65535"},
        {"uint32", uint32_t{4294967295u}, "4294967295"},
        {"uint64", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UsageAnalyticsClient::QueuedEvent> batch = {
            {Analytics::AnalyticsEvent{"e", {{"key\"", c.value}}, false}, "t"}};
        const std::string body = UsageAnalyticsClient::BuildBatchJson(batch, "");
        EXPECT_NE(body.find(R"("properties":{"key\"":)" + c.json + "}"), std::string::npos) << body;
        rapidjson::Document document;
        EXPECT_FALSE(document.Parse(body.c_str(), body.size()).HasParseError()) << body;
    }
}

TEST(UsageAnalyticsBatchTest, TimestampIsUtcWithMilliseconds)
{
    const std::string stamp = UsageAnalyticsClient::CurrentTimestamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)"))) << stamp;
}

} // namespace
} // namespace Varnel::Automation
