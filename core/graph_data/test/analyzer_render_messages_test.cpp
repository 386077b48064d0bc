#include "test_support/json_test_util.h"

#include "graph_data/analyzer_render_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::CaptureFailure;
using Testing::ExpectConverterRoundTrip;
using Testing::ExpectFailures;
using Testing::ExpectRoundTrip;
using Testing::FromJson;
using Testing::InvalidArgument;
using Testing::MissingValue;
using Testing::ReadWithConverter;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WriteWithConverter;
using Result = AnalyzerRenderResultData;
using Radix = AnalyzerRenderRequestData::DisplayRadix;

constexpr const char* kTime = R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";
constexpr const char* kZero = R"({"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0})";

std::string Interval() {
    return std::string(R"({"begin":)") + kTime + R"(,"end":)" + kTime + "}";
}

const GraphInterval kInterval{GraphTime(1700000000123, 0.25), GraphTime(1700000000123, 0.25)};

TEST(AnalyzerRenderRequestTest, DefaultsRoundTripWithAndWithoutType) {
    AnalyzerRenderRequestData request;
    EXPECT_EQ(request.SizeInBytes(), 112u);
    const std::string members =
        std::string(R"("id":0,"widthPx":0,"leftEdgeTime":)") + kZero +
        R"(,"secondsPerPx":0.0,"maximumMarkerResults":300,"minimumMarkerGap":4,)"
        R"("maxMultiBubbleStrings":0,"maxPixelsBetweenMergeableFrames":2,)"
        R"("maxPixelWidthForMergeableFrames":20,"displayRadix":"Binary","channels":[])";
    ExpectConverterRoundTrip(request,
                             R"({"type":"Varnel::Graph::AnalyzerRenderRequestData",)" + members + "}");
    // Embedded in another record it travels without "/type".
    ExpectRoundTrip(request, "{" + members + "}");

    request.mChannels.assign(1000, 3);
    EXPECT_EQ(request.SizeInBytes(), 112u);
}

TEST(AnalyzerRenderRequestTest, RadixNamesAreExact) {
    const std::vector<std::pair<const char*, Radix>> names = {
        {"Binary", Radix::Binary}, {"Decimal", Radix::Decimal}, {"Hexadecimal", Radix::Hexadecimal},
        {"Ascii", Radix::Ascii},   {"AsciiHex", Radix::AsciiHex}};
    for (const auto& [name, radix] : names) {
        SCOPED_TRACE(name);
        AnalyzerRenderRequestData request;
        request.mDisplayRadix = radix;
        request.mChannels = {0, 7};
        const std::string json = WriteJson(request);
        EXPECT_NE(json.find(std::string(R"("displayRadix":")") + name + "\""), std::string::npos);
        EXPECT_EQ(FromJson<AnalyzerRenderRequestData>(json).mDisplayRadix, radix);
        std::string lower = json;
        const std::size_t at = lower.find(name);
        lower[at] = static_cast<char>(lower[at] + ('a' - 'A'));
        EXPECT_EQ(CaptureFailure([&] { (void)FromJson<AnalyzerRenderRequestData>(lower); }),
                  RuntimeError("No such value"));
    }
    AnalyzerRenderRequestData request;
    std::string json = WriteJson(request);
    json.replace(json.find(R"("channels":[])"), 13, R"("channels":5)");
    EXPECT_EQ(CaptureFailure([&] { (void)FromJson<AnalyzerRenderRequestData>(json); }),
              VarnelError("json value is not an array"));
}

TEST(AnalyzerRenderResultTest, DefaultResultHasOnlyTheThreeMaps) {
    Result result;
    EXPECT_EQ(result.SizeInBytes(), 176u);
    ExpectConverterRoundTrip(result, R"({"type":"Varnel::Graph::AnalyzerRenderResultData","id":0,)"
                                     R"("result":{"protocolBubbles":{},"protocolBubblesV2":{},"markers":{}}})");
}

TEST(AnalyzerRenderResultTest, FullResultRoundTrips) {
    Result result;
    result.mId = 9;
    result.mResult.mProtocolBubbles[3] = {
        Result::Render::SingleBubble{4, {-1, 2}, kInterval, {"0x41", "A"}},
        Result::Render::MultiBubble{{5, 9}, {2, 3}, kInterval, {"B", ""}}};
    FrameV2Data frame;
    frame.mType = "rd";
    frame.mGraphInterval = kInterval;
    frame.mData.push_back({"v", true});
    result.mResult.mProtocolBubblesV2[0] = {
        Result::SingleBubbleV2{1, {0, 1}, kInterval, frame},
        Result::MultiBubbleV2{{2, 4}, {1, 5}, kInterval, {frame}}};
    result.mResult.mPreviousFrame = Result::FrameReference{0, kInterval};
    result.mResult.mNextFrame = Result::FrameReference{10, kInterval};
    result.mResult.mMarkers[1] = Result::MaximumMarkerResultsExceeded{};
    result.mResult.mMarkers[2] = Result::Markers{{{0, 5, Result::MarkerType::ErrorX},
                                                  {3, 8, Result::MarkerType::Zero}}};
    const std::string interval = Interval();
    const std::string frameJson = R"({"type":"rd","graphInterval":)" + interval + R"(,"data":{"v":true}})";
    ExpectConverterRoundTrip(
        result,
        R"({"type":"Varnel::Graph::AnalyzerRenderResultData","id":9,"result":{"protocolBubbles":{"3":[)"
        R"({"type":"SingleBubble","frameId":4,"pixelInterval":{"begin":-1,"end":2},"graphInterval":)" +
            interval + R"(,"displayText":["0x41","A"]},)"
                       R"({"type":"MultiBubble","frameIdInterval":{"begin":5,"end":9},)"
                       R"("pixelInterval":{"begin":2,"end":3},"graphInterval":)" +
            interval + R"(,"displayText":["B",""]}]},"protocolBubblesV2":{"0":[)"
                       R"({"type":"SingleBubbleV2","frameId":1,"pixelInterval":{"begin":0,"end":1},)"
                       R"("graphInterval":)" +
            interval + R"(,"frame":)" + frameJson +
            R"(},{"type":"MultiBubbleV2","frameIdInterval":{"begin":2,"end":4},)"
            R"("pixelInterval":{"begin":1,"end":5},"graphInterval":)" +
            interval + R"(,"frames":[)" + frameJson +
            R"(]}]},"previousFrame":{"frameId":0,"graphInterval":)" + interval +
            R"(},"nextFrame":{"frameId":10,"graphInterval":)" + interval +
            R"(},"markers":{"1":{"type":"MaximumMarkerResultsExceeded"},"2":{"type":"Markers",)"
            R"("markers":[{"index":0,"x":5,"markerType":"ErrorX"},{"index":3,"x":8,"markerType":"Zero"}]}}}})");
    const auto read = ReadWithConverter<Result>(WriteWithConverter(result));
    EXPECT_EQ(read->mResult, result.mResult);
}

TEST(AnalyzerRenderResultTest, SizeCountsMarkersAndSingleBubbleTexts) {
    Result result;
    result.mResult.mMarkers[0] = Result::Markers{};
    EXPECT_EQ(result.SizeInBytes(), 208u);
    Result single;
    single.mResult.mProtocolBubbles[0] = {Result::Render::SingleBubble{0, {}, {}, {"abcd", "e"}}};
    EXPECT_EQ(single.SizeInBytes(), 279u);
    Result multi;
    multi.mResult.mProtocolBubbles[0] = {Result::Render::MultiBubble{{}, {}, {}, {"abcd", "e"}}};
    EXPECT_EQ(multi.SizeInBytes(), 208u);
}

std::string ResultWith(const std::string& render) {
    return R"({"type":"Varnel::Graph::AnalyzerRenderResultData","id":1,"result":)" + render + "}";
}

TEST(AnalyzerRenderResultTest, ReadingRulesAndFailures) {
    const auto nullFrame = ReadWithConverter<Result>(ResultWith(
        R"({"protocolBubbles":{},"protocolBubblesV2":{},"previousFrame":null,"markers":{}})"));
    EXPECT_FALSE(nullFrame->mResult.mPreviousFrame.has_value());

    const auto zeros = ReadWithConverter<Result>(ResultWith(
        R"({"protocolBubbles":{},"protocolBubblesV2":{},"markers":{"007":{"type":"Markers","markers":[]},)"
        R"("7":{"type":"MaximumMarkerResultsExceeded"}}})"));
    ASSERT_EQ(zeros->mResult.mMarkers.size(), 1u);
    EXPECT_EQ(zeros->mResult.mMarkers.at(7).index(), 0u);
    EXPECT_NE(WriteWithConverter(*zeros).find(R"("markers":{"7":)"), std::string::npos);

    const std::string multi =
        std::string(R"({"type":"MultiBubble","frameIdInterval":{"begin":0,"end":1},)"
                    R"("pixelInterval":{"begin":0,"end":1},"graphInterval":)") +
        Interval() + R"(,"displayText":[]})";
    const auto multiRead = ReadWithConverter<Result>(
        ResultWith(R"({"protocolBubbles":{"0":[)" + multi + R"(]},"protocolBubblesV2":{},"markers":{}})"));
    EXPECT_EQ(multiRead->mResult.mProtocolBubbles.at(0).at(0).index(), 1u);

    ExpectFailures({
        {"second-kind bubble among the first kind",
         [] {
             (void)ReadWithConverter<Result>(ResultWith(
                 R"({"protocolBubbles":{"0":[{"type":"SingleBubbleV2"}]},"protocolBubblesV2":{},"markers":{}})"));
         },
         VarnelError("all variant options failed to parse")},
        {"bubble is a number",
         [] {
             (void)ReadWithConverter<Result>(
                 ResultWith(R"({"protocolBubbles":{"0":[1]},"protocolBubblesV2":{},"markers":{}})"));
         },
         VarnelError("all variant options failed to parse")},
        {"markers missing",
         [] {
             (void)ReadWithConverter<Result>(
                 ResultWith(R"({"protocolBubbles":{},"protocolBubblesV2":{}})"));
         },
         VarnelError("json value is not a map")},
        {"channel key not a number",
         [] {
             (void)ReadWithConverter<Result>(
                 ResultWith(R"({"protocolBubbles":{"x":[]},"protocolBubblesV2":{},"markers":{}})"));
         },
         InvalidArgument("invalid stoull argument")},
        {"marker type in lower case",
         [] {
             (void)ReadWithConverter<Result>(ResultWith(
                 R"({"protocolBubbles":{},"protocolBubblesV2":{},"markers":{"0":{"type":"Markers",)"
                 R"("markers":[{"index":0,"x":0,"markerType":"dot"}]}}})"));
         },
         RuntimeError("No such value")},
        {"frame reference without interval",
         [] {
             (void)ReadWithConverter<Result>(ResultWith(
                 R"({"protocolBubbles":{},"protocolBubblesV2":{},"nextFrame":{"frameId":1},"markers":{}})"));
         },
         MissingValue<int64_t>()},
    });

    Result badMarker;
    badMarker.mResult.mMarkers[0] = Result::Markers{{{0, 0, static_cast<Result::MarkerType>(12)}}};
    EXPECT_EQ(CaptureFailure([&] { (void)WriteWithConverter(badMarker); }), RuntimeError("No such string"));
}

TEST(AnalyzerListMessagesTest, RecordsRoundTrip) {
    AnalyzerListRequestData request;
    EXPECT_EQ(request.SizeInBytes(), 104u);
    EXPECT_EQ(*request.GetTypeId(), "Varnel::Graph::AnalyzerListRequestData");
    ExpectRoundTrip(request, std::string(R"({"id":0,"interval":{"begin":)") + kZero + R"(,"end":)" +
                                 kZero + R"(},"displayRadix":"Binary","destinationPath":""})");

    request.mId = 2;
    request.mDisplayRadix = Radix::AsciiHex;
    request.mDestinationPath = "/tmp/\xc3\xa9t\xc3\xa9.t";  // 10 characters, 12 bytes
    EXPECT_EQ(request.SizeInBytes(), 114u);
    const auto read = FromJson<AnalyzerListRequestData>(WriteJson(request));
    EXPECT_EQ(read.mDestinationPath, request.mDestinationPath);
    EXPECT_EQ(read.mDisplayRadix, Radix::AsciiHex);

    AnalyzerListResultData result;
    EXPECT_EQ(result.SizeInBytes(), 40u);
    EXPECT_EQ(*result.GetTypeId(), "Varnel::Graph::AnalyzerListResultData");
    ExpectRoundTrip(result, R"({"id":0,"resultsCount":0})");
    EXPECT_EQ(CaptureFailure([] { (void)FromJson<AnalyzerListResultData>(R"({"id":0})"); }),
              MissingValue<uint64_t>());
}

} // namespace
} // namespace Varnel::Graph
