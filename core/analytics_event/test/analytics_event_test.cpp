#include "analytics_event/analytics_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Varnel::Analytics {
namespace {

// Records the names of the events it hears, tagged with `tag`.
Graph::RegistrationHandle Listen(std::vector<std::string>& heard, const std::string& tag)
{
    return GetAnalyticsManager().GetListeners()->RegisterCallback(
        [&heard, tag](AnalyticsEvent event) { heard.push_back(tag + ":" + event.name); });
}

TEST(AnalyticsManagerTest, MaximumPerNameLimitsOnlyThatName)
{
    std::vector<std::string> heard;
    Graph::RegistrationHandle handle = Listen(heard, "a");
    for (int i = 0; i < 5; ++i) {
        SendEvent("limited3", {}, {false, 3});
        SendEvent("unlimited3", {}, {});
    }
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "a:limited3"), 3);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "a:unlimited3"), 5);
}

TEST(AnalyticsManagerTest, EarlierSendsCountAgainstALaterMaximum)
{
    struct Case {
        const char* name;
        int sendsWithoutMaximum;
        uint64_t maximum;
        int sendsWithMaximum;
        long expectedHeard;
    };
    const Case cases[] = {
        // A name never sent passes even a maximum of 0, once.
        {"zeroMaximum", 0, 0, 3, 1},
        {"countedBefore", 2, 2, 3, 2},
        {"belowMaximum", 1, 3, 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> heard;
        Graph::RegistrationHandle handle = Listen(heard, "x");
        for (int i = 0; i < c.sendsWithoutMaximum; ++i) {
            SendEvent(c.name, {}, {});
        }
        for (int i = 0; i < c.sendsWithMaximum; ++i) {
            SendEvent(c.name, {}, {false, c.maximum});
        }
        EXPECT_EQ(static_cast<long>(heard.size()), c.expectedHeard);
    }
}

TEST(AnalyticsManagerTest, ListenersHearTheirOwnCopyInRegistrationOrder)
{
    std::vector<std::string> heard;
    Graph::RegistrationHandle first = GetAnalyticsManager().GetListeners()->RegisterCallback(
        [&heard](AnalyticsEvent event) {
            heard.push_back("first:" + std::get<std::string>(event.args.at("k")));
            event.args["k"] = std::string("changed by first");
        });
    Graph::RegistrationHandle second = GetAnalyticsManager().GetListeners()->RegisterCallback(
        [&heard](AnalyticsEvent event) {
            heard.push_back("second:" + std::get<std::string>(event.args.at("k")) +
                            (event.shouldUploadLogs ? ":logs" : ""));
        });
    SendEvent("copies", {{"k", std::string("v")}}, {true, std::nullopt});
    EXPECT_EQ(heard, (std::vector<std::string>{"first:v", "second:v:logs"}));

    first.Reset();
    SendEvent("copies", {{"k", std::string("w")}}, {});
    EXPECT_EQ(heard.back(), "second:w");
    EXPECT_EQ(heard.size(), 3u);
}

} // namespace
} // namespace Varnel::Analytics
