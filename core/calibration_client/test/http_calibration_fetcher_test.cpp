/*
 * Exercises the calibration fetcher end to end against an HTTP server on the loopback interface. A
 * fetch has two steps: a POST to the service URL returns JSON naming a download URL and a
 * lastUpdated number, then a GET of that URL returns the calibration text. The tests script the
 * server's answer for each path, run Fetch, and check both the result and the requests the server
 * recorded. Failures are told apart by error type: 0 when a request is not allowed or does not
 * complete, 1 for an HTTP error status, 2 for a metadata answer that cannot be used.
 */
#include "calibration_client/calibration_fetcher.h"

#include "test_support/loopback_http_server.h"
#include "test_support/result_matchers.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace Varnel::CalibrationClient {
namespace {

using Varnel::Testing::HttpAnswer;
using Varnel::Testing::LoopbackHttpServer;

class HttpCalibrationFetcherTest : public ::testing::Test {
protected:
    // The metadata answer naming `downloadUrl` with lastUpdated 42.
    void AnswerMeta(const std::string& downloadUrl, const std::string& lastUpdated = "42")
    {
        // Doubled braces are fmt's escape for a literal brace. `lastUpdated` goes in without
        // quotes, so the default "42" becomes the JSON number 42, not a string. Setting the answer
        // again for the same path replaces the earlier one, which later tests rely on.
        mServer.SetAnswer("/graphql",
                          HttpAnswer{200,
                                     fmt::format(R"({{"data":{{"getDeviceCalibration":{{"deviceId":"255","deviceType":5,)"
                                                 R"("downloadUrl":"{}","lastUpdated":{}}}}}}})",
                                                 downloadUrl, lastUpdated)});
    }

    // The id 255 and type 5 are the values the expected request body contains, the id as a JSON
    // string and the type as a number.
    Result<FetchedCalibration, CalibrationError> Fetch() { return mFetcher.Fetch(255, 5); }

    // The order of these three members matters: members are initialized in declaration order, and
    // the URL is taken from the running server before the fetcher is built from it. Destruction
    // runs in reverse, so the fetcher goes before the server.
    LoopbackHttpServer mServer;
    std::string mServiceUrl = mServer.Url("/graphql");
    HttpCalibrationFetcher mFetcher{mServiceUrl};
};

TEST_F(HttpCalibrationFetcherTest, QueriesTheServiceThenDownloadsTheNamedFile)
{
    AnswerMeta(mServer.Url("/files/255.cal"));
    mServer.SetAnswer("/files/255.cal", HttpAnswer{200, "<calibration/>"});
    auto result = Fetch();
    ASSERT_TRUE(Varnel::Testing::IsOk(result));
    EXPECT_EQ(result.Value().content, "<calibration/>");
    EXPECT_EQ(result.Value().lastUpdated, 42);

    auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/graphql");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].headers["accept"], "application/json");
    // The body is compared as text, so key order and spacing count too. Inside the raw literals,
    // \n is a backslash and an n, which is the JSON escape for the line breaks of the query, not a
    // real line break.
    EXPECT_EQ(requests[0].body,
              R"({"query":"query GetDeviceCalibration ($deviceId: String, $deviceType: Int, $version: String!) {\n)"
              R"(  getDeviceCalibration(deviceId: $deviceId, deviceType: $deviceType, version: $version) {\n)"
              R"(    deviceId\n    deviceType\n    downloadUrl\n    lastUpdated\n  }\n}",)"
              R"("variables":{"deviceId":"255","deviceType":5,"version":"2.0.0"}})");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/files/255.cal");
    EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpCalibrationFetcherTest, MetadataAnswers)
{
    struct Case {
        const char* name;
        std::string body;
        std::optional<int64_t> lastUpdated;  // empty: refused
        const char* message;
    };
    const std::string url = mServer.Url("/file");
    // The argument is pasted in as raw JSON, so a case can supply a fraction or a quoted string
    // where the number belongs.
    auto meta = [&url](const std::string& lastUpdated) {
        return fmt::format(R"({{"data":{{"getDeviceCalibration":{{"downloadUrl":"{}","lastUpdated":{}}}}}}})", url,
                           lastUpdated);
    };
    // Fractions are cut toward zero: -42.9 gives -42, where rounding down would give -43.
    // 1700000000123 does not fit in 32 bits. White space around the document is accepted but other
    // trailing text is not, and an array root, though valid JSON, is reported as a parse failure.
    const Case cases[] = {
        {"fraction", meta("42.9"), 42, ""},
        {"negative fraction", meta("-42.9"), -42, ""},
        {"large", meta("1700000000123"), 1700000000123, ""},
        {"white space around", " \n" + meta("1") + "\n ", 1, ""},
        {"string number", meta("\"42\""), std::nullopt,
         "Calibration meta response 'downloadUrl' or 'lastUpdated' is invalid"},
        {"no url", R"({"data":{"getDeviceCalibration":{"lastUpdated":1}}})", std::nullopt,
         "Calibration meta response 'downloadUrl' or 'lastUpdated' is invalid"},
        {"null calibration", R"({"data":{"getDeviceCalibration":null}})", std::nullopt,
         "Calibration meta response is missing 'getDeviceCalibration'"},
        {"errors and null data", R"({"errors":[{"message":"no"}],"data":null})", std::nullopt,
         "Calibration meta response is missing 'data'"},
        {"empty body", "", std::nullopt, "Failed to parse calibration meta response as JSON"},
        {"trailing text", meta("1") + "x", std::nullopt, "Failed to parse calibration meta response as JSON"},
        {"array root", "[]", std::nullopt, "Failed to parse calibration meta response as JSON"},
    };
    // The download works in all cases, so a refused case can fail only because of its metadata.
    mServer.SetAnswer("/file", HttpAnswer{200, "doc"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mServer.SetAnswer("/graphql", HttpAnswer{200, c.body});
        auto result = Fetch();
        if (c.lastUpdated) {
            ASSERT_TRUE(Varnel::Testing::IsOk(result));
            EXPECT_EQ(result.Value().lastUpdated, *c.lastUpdated);
            EXPECT_EQ(result.Value().content, "doc");
        } else {
            ASSERT_FALSE(result.HasValue());
            EXPECT_EQ(result.Error().type, 2);
            EXPECT_EQ(result.Error().message, c.message);
        }
    }
}

TEST_F(HttpCalibrationFetcherTest, FollowsTenRedirectsButNotEleven)
{
    // The loop makes /hop0 to /hop10 redirect to the next path, even hops with a relative location
    // and odd ones with an absolute one: /hop0 names "/hop1", /hop1 names the full URL of /hop2.
    for (int hop = 0; hop < 11; ++hop) {
        // Relative and absolute locations alike.
        std::string next = hop % 2 == 0 ? fmt::format("/hop{}", hop + 1) : mServer.Url(fmt::format("/hop{}", hop + 1));
        mServer.SetAnswer(fmt::format("/hop{}", hop), HttpAnswer{302, "", {{"Location", next}}});
    }
    mServer.SetAnswer("/hop11", HttpAnswer{200, "eleven"});
    // Replaces the redirect the loop stored for /hop10. The chain from /hop0 now takes ten
    // redirects, the last one sent by /hop9, and ends here.
    mServer.SetAnswer("/hop10", HttpAnswer{200, "ten"});
    AnswerMeta(mServer.Url("/hop0"));
    auto tenHops = Fetch();
    ASSERT_TRUE(Varnel::Testing::IsOk(tenHops));
    EXPECT_EQ(tenHops.Value().content, "ten");

    // Turning /hop10 back into a redirect adds the eleventh, so /hop11 is not delivered. The error
    // names the URL the download started from, not the hop where it stopped.
    mServer.SetAnswer("/hop10", HttpAnswer{307, "", {{"Location", "/hop11"}}});
    auto elevenHops = Fetch();
    ASSERT_FALSE(elevenHops.HasValue());
    EXPECT_EQ(elevenHops.Error().type, 0);
    EXPECT_EQ(elevenHops.Error().message,
              fmt::format("Request to {} failed: Number of redirects hit maximum amount", mServer.Url("/hop0")));
}

TEST_F(HttpCalibrationFetcherTest, PostRedirectedWith307StaysAPost)
{
    // A separate fetcher is needed because the fixture's one starts at /graphql.
    HttpCalibrationFetcher fetcher(mServer.Url("/moved"));
    mServer.SetAnswer("/moved", HttpAnswer{307, "", {{"Location", "/graphql"}}});
    AnswerMeta(mServer.Url("/file"));
    mServer.SetAnswer("/file", HttpAnswer{200, "doc"});
    ASSERT_TRUE(Varnel::Testing::IsOk(fetcher.Fetch(255, 5)));
    auto requests = mServer.Requests();
    // The three requests are the POST to /moved, the repeated POST to /graphql and the GET of
    // /file. A 307 requires the method and body to be kept; without the body the service would not
    // receive the query.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(HttpCalibrationFetcherTest, StatusFailuresNameTheFailingRequest)
{
    mServer.SetAnswer("/graphql", HttpAnswer{404, "nothing here"});
    auto meta = Fetch();
    ASSERT_FALSE(meta.HasValue());
    EXPECT_EQ(meta.Error().type, 1);
    EXPECT_EQ(meta.Error().message, fmt::format("Request to {} failed with HTTP status 404", mServiceUrl));

    // With the metadata step working again, the failure moves to the download, and the message
    // must name that URL instead of the service's.
    AnswerMeta(mServer.Url("/secret"));
    mServer.SetAnswer("/secret", HttpAnswer{403, "no"});
    auto download = Fetch();
    ASSERT_FALSE(download.HasValue());
    EXPECT_EQ(download.Error().type, 1);
    EXPECT_EQ(download.Error().message,
              fmt::format("Request to {} failed with HTTP status 403", mServer.Url("/secret")));
}

TEST_F(HttpCalibrationFetcherTest, AddressesOtherThanHttpsOrLoopbackHttpAreRefused)
{
    const std::string refused = "refused: only https, or http to a loopback address, is allowed";
    struct Case {
        const char* name;
        std::string serviceUrl;
        std::string downloadUrl;
        std::string message;
    };
    mServer.SetAnswer("/away", HttpAnswer{302, "", {{"Location", "http://192.0.2.1/file"}}});
    const Case cases[] = {
        {"plain service", "http://192.0.2.1/graphql", "", "Request to http://192.0.2.1/graphql " + refused},
        {"other scheme", "ftp://127.0.0.1/graphql", "", "Request to ftp://127.0.0.1/graphql " + refused},
        {"look-alike host", "http://127.0.0.1.example/graphql", "",
         "Request to http://127.0.0.1.example/graphql " + refused},
        {"plain download", mServiceUrl, "http://192.0.2.1/file", "Request to http://192.0.2.1/file " + refused},
        {"plain redirect hop", mServiceUrl, mServer.Url("/away"), "Request to http://192.0.2.1/file " + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerMeta(c.downloadUrl);
        // The server's request list grows over the whole test, so each case looks only at entries
        // added after this point.
        std::size_t before = mServer.Requests().size();
        auto result = HttpCalibrationFetcher(c.serviceUrl).Fetch(255, 5);
        ASSERT_FALSE(result.HasValue());
        EXPECT_EQ(result.Error().type, 0);
        EXPECT_EQ(result.Error().message, c.message);
        // Only loopback requests were made, never one to the refused address.
        for (std::size_t i = before; i < mServer.Requests().size(); ++i) {
            EXPECT_NE(mServer.Requests()[i].target, "/file");
        }
    }
    EXPECT_TRUE(IsAllowedCalibrationUrl("https://calibration.example/graphql"));
    EXPECT_TRUE(IsAllowedCalibrationUrl("http://localhost:8080/x"));
    EXPECT_TRUE(IsAllowedCalibrationUrl("http://[::1]:8080/x"));
    EXPECT_TRUE(IsAllowedCalibrationUrl("HTTP://127.1.2.3/x"));
}

TEST_F(HttpCalibrationFetcherTest, LocationsWithoutSchemeGetHttps)
{
    struct Case {
        const char* name;
        std::string downloadUrl;
        std::string failingUrl;
    };
    // Port 1 on loopback refuses at once; the address shows the scheme used.
    const std::string hostAndPath = "127.0.0.1:1/file";
    const Case cases[] = {
        {"no scheme", hostAndPath, "https://" + hostAndPath},
        {"empty", "", "https://"},
    };
    mServer.SetAnswer("/file", HttpAnswer{200, "doc"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerMeta(c.downloadUrl);
        auto result = Fetch();
        ASSERT_FALSE(result.HasValue());
        EXPECT_EQ(result.Error().type, 0);
        // Only the start is compared, since the rest of the text describes the connection failure
        // itself.
        EXPECT_TRUE(result.Error().message.starts_with("Request to " + c.failingUrl + " failed: "))
            << result.Error().message;
    }
}

TEST_F(HttpCalibrationFetcherTest, BodiesAreDecodedAndLimitedTo4MiB)
{
    const std::size_t limit = HttpCalibrationFetcher::kMaxResponseBytes;
    struct Case {
        const char* name;
        HttpAnswer answer;
        bool accepted;
    };
    // The limit is inclusive and applies to the decoded size. A long run of one letter compresses
    // to a small fraction of its length, so the last case would pass if only the bytes received
    // were counted. An empty file is a success with empty content.
    const Case cases[] = {
        {"gzip", HttpAnswer{200, "<calibration>zipped</calibration>", {}, true}, true},
        {"empty", HttpAnswer{200, ""}, true},
        {"exactly the limit", HttpAnswer{200, std::string(limit, 'a')}, true},
        {"one byte more", HttpAnswer{200, std::string(limit + 1, 'a')}, false},
        {"small when zipped, too large decoded", HttpAnswer{200, std::string(limit + 1, 'a'), {}, true}, false},
    };
    AnswerMeta(mServer.Url("/file"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mServer.SetAnswer("/file", c.answer);
        auto result = Fetch();
        if (c.accepted) {
            ASSERT_TRUE(Varnel::Testing::IsOk(result));
            EXPECT_EQ(result.Value().content, c.answer.body);
        } else {
            ASSERT_FALSE(result.HasValue());
            EXPECT_EQ(result.Error().type, 0);
            EXPECT_TRUE(result.Error().message.starts_with("Request to " + mServer.Url("/file") + " failed: "))
                << result.Error().message;
        }
    }
}

TEST_F(HttpCalibrationFetcherTest, FetchesRunSideBySide)
{
    AnswerMeta(mServer.Url("/file"));
    mServer.SetAnswer("/file", HttpAnswer{200, "doc"});
    std::vector<std::future<Result<FetchedCalibration, CalibrationError>>> fetches;
    for (int i = 0; i < 4; ++i) {
        // std::launch::async forces a thread per fetch; a deferred call would run only inside
        // get(), one after another. These futures also wait for their threads when destroyed, so
        // an early return from a failed assertion cannot leave a thread using the fixture.
        fetches.push_back(std::async(std::launch::async, [this] { return Fetch(); }));
    }
    for (auto& fetch : fetches) {
        auto result = fetch.get();
        ASSERT_TRUE(Varnel::Testing::IsOk(result));
        EXPECT_EQ(result.Value().content, "doc");
    }
    // Four fetches of two requests each, a POST and a GET, make 8.
    EXPECT_EQ(mServer.Requests().size(), 8u);
}

// Needs no fixture, because the fetch is expected to end before any request is made. The error has
// its own message rather than the "Request to ..." form, as there is no URL to name.
TEST(HttpCalibrationFetcherConfigTest, NoServiceMeansImmediateFailure)
{
    auto result = HttpCalibrationFetcher(std::string()).Fetch(1, 5);
    ASSERT_FALSE(result.HasValue());
    EXPECT_EQ(result.Error().type, 0);
    EXPECT_EQ(result.Error().message, "No calibration service is configured");
    EXPECT_EQ(HttpCalibrationFetcher::DefaultServiceUrl(), "");
}

} // namespace
} // namespace Varnel::CalibrationClient
