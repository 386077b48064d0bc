#include "automation_server/segment_client.h"

#include "varnel_base/utilities.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

namespace Varnel::Automation {
namespace {

Analytics::AnalyticsEvent Event(std::string name)
{
    Analytics::AnalyticsEvent event;
    event.mName = std::move(name);
    return event;
}

SegmentClientConfig QueueOnlyConfig(uint64_t maxQueued)
{
    // A port nobody serves: reporting stays off in these tests, so nothing is sent.
    return SegmentClientConfig{"key", "http://127.0.0.1:9/v1/batch", maxQueued, 20};
}

TEST(SegmentClientTest, KeepsTheNewestEventsWhileReportingIsOff)
{
    SegmentClient client(QueueOnlyConfig(3));
    for (int i = 0; i < 5; ++i) {
        client.Enqueue(Event("e" + std::to_string(i)));
    }
    EXPECT_EQ(client.QueuedEventCount(), 3u);
    EXPECT_FALSE(client.IsEnabled());
}

TEST(SegmentClientTest, WithoutAKeyNothingQueuesAndReportingCannotStart)
{
    SegmentClient client(SegmentClientConfig{});
    client.Enqueue(Event("e"));
    EXPECT_EQ(client.QueuedEventCount(), 0u);
    EXPECT_FALSE(client.SetEnabled(true));
    EXPECT_FALSE(client.IsEnabled());
    EXPECT_TRUE(client.SetEnabled(false));
}

TEST(SegmentClientTest, PublishedEventsReachAnObservingClientUntilItIsGone)
{
    {
        SegmentClient client(QueueOnlyConfig(10));
        client.ObserveAnalyticsManager();
        Analytics::SendEvent(Event("published"));
        EXPECT_EQ(client.QueuedEventCount(), 1u);
    }
    // The destroyed client's registration is gone: publishing must not touch it.
    Analytics::SendEvent(Event("after"));
}

TEST(SegmentClientTest, EndpointMustBeHttpsOrLoopback)
{
    struct Case {
        const char* endpoint;
        bool allowed;
    };
    const Case cases[] = {
        {"https://analytics.example/v1/batch", true},
        {"http://127.0.0.1:8080/v1/batch", true},
        {"http://localhost/v1/batch", true},
        {"http://[::1]:9/v1/batch", true},
        {"http://analytics.example/v1/batch", false},
        {"http://127.0.0.1.example/v1/batch", false},
        {"ftp://127.0.0.1/", false},
        {"https://", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(IsAllowedAnalyticsEndpoint(c.endpoint), c.allowed);
    }
}

TEST(SegmentClientTest, ConfigurationNeedsBothVariablesAndAnAllowedEndpoint)
{
    Utilities::SetEnvironmentVariable("VARNEL_ANALYTICS_ENDPOINT", "https://a.example/v1/batch");
    Utilities::UnsetEnvironmentVariable("VARNEL_ANALYTICS_WRITE_KEY");
    EXPECT_EQ(BuildSegmentConfig().writeKey, "");
    Utilities::SetEnvironmentVariable("VARNEL_ANALYTICS_WRITE_KEY", "k");
    SegmentClientConfig config = BuildSegmentConfig();
    EXPECT_EQ(config.writeKey, "k");
    EXPECT_EQ(config.endpoint, "https://a.example/v1/batch");
    EXPECT_EQ(config.maxQueuedEvents, 1000u);
    EXPECT_EQ(config.batchSize, 20u);
    Utilities::SetEnvironmentVariable("VARNEL_ANALYTICS_ENDPOINT", "http://a.example/v1/batch");
    EXPECT_EQ(BuildSegmentConfig().writeKey, "");
    Utilities::UnsetEnvironmentVariable("VARNEL_ANALYTICS_ENDPOINT");
    Utilities::UnsetEnvironmentVariable("VARNEL_ANALYTICS_WRITE_KEY");
}

TEST(SegmentClientTest, BatchBodyWritesEveryPropertyKind)
{
    Analytics::AnalyticsEvent event = Event("automation::GetDevices");
    event.mTimestamp = "2026-01-02T03:04:05.006Z";
    event.mProperties.emplace("text", std::string("t\"x"));
    event.mProperties.emplace("flag", int8_t{1});
    event.mProperties.emplace("count", uint64_t{18446744073709551615u});
    event.mProperties.emplace("number", 1.5);
    std::string body = MakeBatchBody({event}, "");
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(body.c_str()).HasParseError()) << body;
    const auto& item = document["batch"][0];
    EXPECT_STREQ(item["type"].GetString(), "track");
    EXPECT_STREQ(item["event"].GetString(), "automation::GetDevices");
    EXPECT_STREQ(item["timestamp"].GetString(), "2026-01-02T03:04:05.006Z");
    EXPECT_FALSE(item.HasMember("anonymousId"));
    EXPECT_STREQ(item["properties"]["text"].GetString(), "t\"x");
    EXPECT_EQ(item["properties"]["flag"].GetInt(), 1);
    EXPECT_EQ(item["properties"]["count"].GetUint64(), 18446744073709551615u);
    EXPECT_EQ(item["properties"]["number"].GetDouble(), 1.5);
    EXPECT_STREQ(item["context"]["ip"].GetString(), "0.0.0.0");
    EXPECT_STREQ(item["context"]["app"]["name"].GetString(), "kavro_automation_server");
}

} // namespace
} // namespace Varnel::Automation
