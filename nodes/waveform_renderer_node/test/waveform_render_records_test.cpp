/*
 * Checks the JSON form of packed renders, render requests, render results and trigger summaries.
 * Valid records go through exact text and back, while malformed text has to fail with one
 * particular error, so both the member order and the error messages are pinned. Expected texts are
 * pieced together from shared fragments for times and for the tail of a default render. Several
 * tests read into an object that already holds data, because an absent member, a null one and an
 * empty one do not all have the same effect.
 */
#include "waveform_renderer_node/waveform_render_records.h"

#include "graph_data/render_messages.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::ExpectFailures;
using Testing::ExpectRoundTrip;
using Testing::FromJson;
using Testing::ReadJson;
using Testing::RuntimeError;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WrongKind;

// The fraction 0.25 has an exact binary form, so it is written back with the same digits and whole
// texts can be compared. The object is a raw fragment that tests splice in wherever a time is
// expected.
constexpr const char* kTime = R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";
constexpr const char* kZero = R"({"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0})";
// The members of a default render after its buffer and sample points, as
// written: the smallest normal and the largest float.
constexpr const char* kDefaultRenderTail =
    R"("railMinVoltage":1.1754943508222876e-38,"railMaxVoltage":3.4028234663852887e38,)"
    R"("epsilonVoltage":1.0,"dataAvailableToLeft":false,"dataAvailableToRight":false)";

// The buffer text is put between quotes, but the sample points go in as raw JSON. That lets a test
// pass "{}" and get a render whose sample points have the wrong kind while the rest stays well
// formed.
std::string RenderJson(const std::string& buffer, const std::string& samplePoints = "[]")
{
    return R"({"buffer":")" + buffer + R"(","samplePoints":)" + samplePoints + "," +
           kDefaultRenderTail + "}";
}

// The default rails survive writing and reading, although the text of the
// largest float may parse to a double a little above it.
void ExpectDefaultRenderRoundTrip(PackedWaveformRender& render, const std::string& buffer)
{
    const std::string text = WriteJson(render);
    EXPECT_EQ(text, RenderJson(buffer));
    // Starting from a width of 5 gives the target a buffer of 8 + 5 * 16 = 88 bytes. The
    // comparison below passes only if reading replaces that buffer instead of keeping or extending
    // it.
    PackedWaveformRender read(5);
    ReadJson(read, text);
    EXPECT_EQ(read.mBuffer, render.mBuffer);
    EXPECT_EQ(read.mRailMinVoltage, kRailMinUnknown);
    EXPECT_EQ(read.mRailMaxVoltage, kRailMaxUnknown);
    EXPECT_EQ(read.mEpsilonVoltage, 1.0F);
    // Writing a second time shows that the rails did not drift on the way through text, which a
    // comparison of the buffer alone would miss.
    EXPECT_EQ(WriteJson(read), text);
}

// A buffer is an 8-byte header followed by 16 bytes per pixel, four floats each. Width 1 therefore
// gives 24 bytes, width 3 gives 56, and a default render has the header alone. Pixels nobody has
// drawn hold 1e21 in all four floats.
TEST(PackedWaveformRenderTest, BufferHoldsHeaderAndUntouchedPixels)
{
    PackedWaveformRender one(1);
    ASSERT_EQ(one.mBuffer.size(), 24u);
    EXPECT_EQ(one.mWidthPx, 1u);
    // 1e21 is the bit pattern 0x6258d727 in every float of the pixel.
    ExpectDefaultRenderRoundTrip(one, "AQAAAAAAAAAn11hiJ9dYYifXWGIn11hi");

    PackedWaveformRender empty;
    EXPECT_EQ(empty.mBuffer, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(empty.mWidthPx, 0u);
    ExpectDefaultRenderRoundTrip(empty, "AAAAAAAAAAA=");

    // Only the low 32 bits of the width go into the header.
    const PackedWaveformRender wide(3);
    // The buffer is a plain byte vector, so the header is copied out with memcpy. Reading it
    // through a cast pointer would break the aliasing rules.
    int32_t header[2] = {};
    std::memcpy(header, wide.mBuffer.data(), sizeof(header));
    EXPECT_EQ(header[0], 3);
    EXPECT_EQ(header[1], 0);
    EXPECT_EQ(wide.mBuffer.size(), 8u + 48u);
    EXPECT_EQ(wide.GetPixel(2), WaveformPixel{});
    EXPECT_EQ(wide.GetPixel(2).mMinVoltage, 1e21F);
}

TEST(PackedWaveformRenderTest, PixelsAndSamplePointsRoundTrip)
{
    // Only pixel 1 is set, so pixel 0 has to come back untouched and a shifted pixel would show.
    // The left flag is set and the right one is not, which exposes two swapped flags. The second,
    // empty set of sample points checks that an entry without values is still counted. The target
    // starts with 8 bytes and has to grow to 8 + 2 * 16 = 40.
    PackedWaveformRender render(2);
    render.SetPixel(1, {-1.0F, 2.0F, -2.0F, 3.5F});
    render.mRailMinVoltage = -2.0F;
    render.mRailMaxVoltage = 3.5F;
    render.mEpsilonVoltage = 0.5F;
    render.mDataAvailableToLeft = true;
    render.mSamplePoints.push_back({{1.0F, -2.0F}, {1e6, GraphTime(1700000000123, 0.25)}});
    render.mSamplePoints.push_back({{}, {}});

    const std::string text = WriteJson(render);
    PackedWaveformRender read;
    ReadJson(read, text);
    EXPECT_EQ(read.mBuffer, render.mBuffer);
    ASSERT_EQ(read.mSamplePoints.size(), 2u);
    EXPECT_EQ(read.mSamplePoints[0].mValueList, (std::vector<float>{1.0F, -2.0F}));
    EXPECT_EQ(read.mSamplePoints[0].mSamplingConfig, render.mSamplePoints[0].mSamplingConfig);
    EXPECT_TRUE(read.mSamplePoints[1].mValueList.empty());
    EXPECT_EQ(read.mRailMinVoltage, -2.0F);
    EXPECT_EQ(read.mRailMaxVoltage, 3.5F);
    EXPECT_EQ(read.mEpsilonVoltage, 0.5F);
    EXPECT_TRUE(read.mDataAvailableToLeft);
    EXPECT_FALSE(read.mDataAvailableToRight);

    // 1.0f = 0000803F, -2.0f = 000000C0.
    WaveformSamplePoints points{{1.0F, -2.0F}, {1e6, GraphTime(1700000000123, 0.25)}};
    ExpectRoundTrip(points, std::string(R"({"valueList":"AACAPwAAAMA=","samplingConfig":)") +
                                R"({"sampleRate":1000000.0,"sampleZeroTime":)" + kTime + "}}");
}

TEST(PackedWaveformRenderTest, AbsentBase64MembersKeepTheirValues)
{
    // A render read without "/buffer" keeps the 8-byte default buffer.
    const auto render = FromJson<PackedWaveformRender>(
        std::string(R"({"samplePoints":[{"samplingConfig":{"sampleRate":2,"sampleZeroTime":)") +
        kZero + "}}]," + kDefaultRenderTail + "}");
    EXPECT_EQ(render.mBuffer, std::vector<uint8_t>(8, 0));
    ASSERT_EQ(render.mSamplePoints.size(), 1u);
    EXPECT_TRUE(render.mSamplePoints[0].mValueList.empty());
    EXPECT_EQ(render.mSamplePoints[0].mSamplingConfig.mSampleRate, 2.0);

    // The list starts with a value so that the first read can show what absence does: without
    // "/valueList" the 4.0 stays. Code that reuses an object for several reads must not expect a
    // missing member to clear it.
    WaveformSamplePoints kept{{4.0F}, {}};
    ReadJson(kept, std::string(R"({"samplingConfig":{"sampleRate":1,"sampleZeroTime":)") + kZero + "}}");
    EXPECT_EQ(kept.mValueList, std::vector<float>{4.0F});
    ReadJson(kept, std::string(R"({"valueList":"","samplingConfig":{"sampleRate":1,"sampleZeroTime":)") +
                       kZero + "}}");
    EXPECT_TRUE(kept.mValueList.empty());

    // An empty array empties the sample points.
    PackedWaveformRender emptied(1);
    emptied.mSamplePoints.resize(3);
    ReadJson(emptied, RenderJson("AAAAAAAAAAA="));
    EXPECT_TRUE(emptied.mSamplePoints.empty());
}

TEST(PackedWaveformRenderTest, MalformedMembersAreRefused)
{
    const std::string samplingConfig =
        std::string(R"("samplingConfig":{"sampleRate":1,"sampleZeroTime":)") + kZero + "}";
    // Each helper returns a closure that outlives the helper's own call, so the text is captured
    // by value. A reference to the parameter would dangle by the time the closure is run.
    const auto readPoints = [](std::string text) {
        return [text] { (void)FromJson<WaveformSamplePoints>(text); };
    };
    const auto readRender = [](std::string text) {
        return [text] { (void)FromJson<PackedWaveformRender>(text); };
    };
    // Each entry holds a name, the read to attempt and the one failure expected from it. Some
    // render texts leave out "/buffer" on purpose: that is accepted, so the failure must come from
    // the member under test. Sample points are stricter, and leaving them out fails just as an
    // object in their place does. The rail 3.5e38 lies above the largest float, about 3.4028e38.
    ExpectFailures({
        // "AAAAAAA=" decodes to 5 bytes: not whole floats.
        {"five value bytes", readPoints(R"({"valueList":"AAAAAAA=",)" + samplingConfig + "}"),
         VarnelError(std::string(kBase64LengthMessage))},
        {"value text outside the alphabet", readPoints(R"({"valueList":"AA*A",)" + samplingConfig + "}"),
         VarnelError(std::string(kBase64InvalidMessage))},
        {"values not a string", readPoints(R"({"valueList":[1.0],)" + samplingConfig + "}"),
         WrongKind<std::string>("Array")},
        {"buffer outside the alphabet", readRender(RenderJson("AAAA!AAAAAA=")),
         VarnelError(std::string(kBase64InvalidMessage))},
        {"buffer null", readRender(std::string(R"({"buffer":null,"samplePoints":[],)") +
                                   kDefaultRenderTail + "}"),
         WrongKind<std::string>("Null")},
        {"sample points an object", readRender(RenderJson("", "{}")),
         VarnelError("json value is not an array")},
        {"sample points absent", readRender(std::string("{") + kDefaultRenderTail + "}"),
         VarnelError("json value is not an array")},
        {"rail beyond the float range",
         readRender(R"({"samplePoints":[],"railMinVoltage":0,"railMaxVoltage":3.5e38,)"
                    R"("epsilonVoltage":1,"dataAvailableToLeft":false,"dataAvailableToRight":false})"),
         VarnelError("json value is not a finite Number")},
        {"epsilon absent",
         readRender(R"({"samplePoints":[],"railMinVoltage":0,"railMaxVoltage":1,)"
                    R"("dataAvailableToLeft":false,"dataAvailableToRight":false})"),
         // The float transfer reports a missing value under the double's name.
         Testing::MissingValue<double>()},
    });
}

TEST(WaveformRenderRequestTest, MembersRoundTrip)
{
    WaveformRenderRequest request;
    EXPECT_EQ(*request.GetTypeId(), "Varnel::Graph::WaveformRenderRequest");
    EXPECT_EQ(request.SizeInBytes(), 0u);
    // A seconds-per-pixel value of -1 marks a request that was never filled in.
    // ExecuteWaveformRender refuses negative values, so such a request yields a result without a
    // render.
    EXPECT_EQ(request.mSecondsPerPx, -1.0);
    request.mId = -7;
    request.mWidthPx = 2000;
    request.mLeftEdgeTime = GraphTime(1700000000123, 0.25);
    request.mSecondsPerPx = 0.5;
    // The two optional members are still empty here and leave no trace in the text. After they are
    // set below, they are appended behind "/secondsPerPx" in the order Serialize visits them.
    ExpectRoundTrip(request, std::string(R"({"id":-7,"widthPx":2000,"leftEdgeTime":)") + kTime +
                                 R"(,"secondsPerPx":0.5})");

    request.mScopeConfig = WaveformScopeConfig{9, GraphTime(1700000000123, 0.25), 3};
    request.mMaxWaveformId = 12;
    ExpectRoundTrip(request, std::string(R"({"id":-7,"widthPx":2000,"leftEdgeTime":)") + kTime +
                                 R"(,"secondsPerPx":0.5,"scopeConfig":{"waveformId":9,)"
                                 R"("oldestWaveformTime":)" +
                                 kTime + R"(,"maxWaveformCount":3},"maxWaveformId":12})");

    // Null leaves both optionals empty; an integer is a valid seconds per pixel.
    ReadJson(request, std::string(R"({"id":1,"widthPx":0,"leftEdgeTime":)") + kZero +
                          R"(,"secondsPerPx":1,"scopeConfig":null,"maxWaveformId":null})");
    EXPECT_FALSE(request.mScopeConfig.has_value());
    EXPECT_FALSE(request.mMaxWaveformId.has_value());
    EXPECT_EQ(request.mSecondsPerPx, 1.0);
}

TEST(WaveformRenderRequestTest, MistypedMembersAreRefused)
{
    // The width is spliced in as raw JSON, so it can be a number the field cannot hold. The scope
    // text brings its own leading comma, which lets an empty argument stand for no scope config.
    // Copying by [=] keeps both strings alive in the returned closure.
    const auto read = [](const std::string& widthPx, const std::string& scope) {
        return [=] {
            (void)FromJson<WaveformRenderRequest>(R"({"id":1,"widthPx":)" + widthPx +
                                                  R"(,"leftEdgeTime":)" + kZero +
                                                  R"(,"secondsPerPx":1)" + scope + "}");
        };
    };
    // Both -1 and 2.5 are JSON numbers, so the reported kind is "Number" although the fault lies
    // in the value. In the last entry the missing int32_t is the waveform count, since the id and
    // the time are both present.
    ExpectFailures({
        {"negative width", read("-1", ""), WrongKind<uint64_t>("Number")},
        {"fractional width", read("2.5", ""), WrongKind<uint64_t>("Number")},
        {"scope without count",
         read("1", std::string(R"(,"scopeConfig":{"waveformId":1,"oldestWaveformTime":)") + kZero + "}"),
         Testing::MissingValue<int32_t>()},
    });
}

TEST(WaveformRenderResultTest, NullRenderTravelsAsAbsentMember)
{
    WaveformRenderResult result;
    EXPECT_EQ(*result.GetTypeId(), "Varnel::Graph::WaveformRenderResult");
    result.mId = 4;
    ExpectRoundTrip(result, R"({"id":4})");

    // A held render is read into; null or absence drops it.
    result.mRender = std::make_shared<PackedWaveformRender>(1);
    // The second pointer lets the test tell reading in place from replacing. After the first read
    // both pointers are equal and the new buffer is visible through this one. A null member then
    // clears only the result's pointer, while the render itself lives on here.
    const auto held = result.mRender;
    ReadJson(result, R"({"id":5,"render":)" + RenderJson("AAAAAAAAAAA=") + "}");
    EXPECT_EQ(result.mRender, held);
    EXPECT_EQ(held->mBuffer, std::vector<uint8_t>(8, 0));
    ReadJson(result, R"({"id":5,"render":null})");
    EXPECT_EQ(result.mRender, nullptr);

    // This result starts without a render, so the read has to create one. Its buffer must match
    // that of a freshly made width-1 render, untouched pixel included.
    const auto read = FromJson<WaveformRenderResult>(R"({"id":6,"render":)" +
                                                     RenderJson("AQAAAAAAAAAn11hiJ9dYYifXWGIn11hi") + "}");
    ASSERT_NE(read.mRender, nullptr);
    EXPECT_EQ(read.mRender->mBuffer, PackedWaveformRender(1).mBuffer);
    WaveformRenderResult written;
    written.mId = 6;
    written.mRender = std::make_shared<PackedWaveformRender>(1);
    EXPECT_EQ(WriteJson(written), R"({"id":6,"render":)" + RenderJson("AQAAAAAAAAAn11hiJ9dYYifXWGIn11hi") + "}");
}

TEST(TriggerSummaryResultTest, EntriesRoundTrip)
{
    TriggerSummaryResult result;
    EXPECT_EQ(*result.GetTypeId(), "Varnel::Graph::TriggerSummaryResult");
    result.mId = 3;
    result.mSummary.mReachedTriggerLimit = true;
    result.mSummary.mTriggers.push_back({10, GraphTime(1700000000123, 0.25),
                                         GraphInterval{GraphTime(), GraphTime(1700000000123, 0.25)},
                                         TriggerSummaryStatus::WaveformUnableToRequest});
    // An empty interval is left out of the text altogether, while a default time is written in
    // full as zero. The status travels as its name, not as its number.
    result.mSummary.mTriggers.push_back({11, GraphTime(), std::nullopt, TriggerSummaryStatus::Default});
    ExpectRoundTrip(result, std::string(R"({"id":3,"summary":{"reachedTriggerLimit":true,"triggers":[)") +
                                R"({"triggerId":10,"triggerTime":)" + kTime + R"(,"dataInterval":{"begin":)" +
                                kZero + R"(,"end":)" + kTime +
                                R"(},"status":"WaveformUnableToRequest"},)"
                                R"({"triggerId":11,"triggerTime":)" +
                                kZero + R"(,"status":"Default"}]}})");

    const auto entry = FromJson<TriggerSummaryEntry>(std::string(R"({"triggerId":1,"triggerTime":)") +
                                                     kZero + R"(,"dataInterval":null,"status":"WaveformUnavailable"})");
    EXPECT_FALSE(entry.mDataInterval.has_value());
    EXPECT_EQ(entry.mStatus, TriggerSummaryStatus::WaveformUnavailable);
    // The number is pinned separately because JSON carries only the name, so a change to the
    // enumerator's value would pass the round trip unnoticed.
    EXPECT_EQ(static_cast<int32_t>(entry.mStatus), 1);

    // An empty array empties the list.
    ReadJson(result, R"({"id":3,"summary":{"reachedTriggerLimit":false,"triggers":[]}})");
    EXPECT_TRUE(result.mSummary.mTriggers.empty());
    EXPECT_FALSE(result.mSummary.mReachedTriggerLimit);
}

TEST(TriggerSummaryResultTest, MalformedSummariesAreRefused)
{
    const auto readSummary = [](std::string summary) {
        return [summary] { (void)FromJson<TriggerSummaryResult>(R"({"id":1,"summary":)" + summary + "}"); };
    };
    const auto readStatus = [](std::string status) {
        return [status] {
            (void)FromJson<TriggerSummaryEntry>(std::string(R"({"triggerId":1,"triggerTime":)") + kZero +
                                                R"(,"status":)" + status + "}");
        };
    };
    // The order in which Serialize visits the members decides which failure appears. The limit
    // flag comes before the triggers, so its absence is reported first. A missing summary gives
    // the same missing bool, because the read still descends into the summary and fails at its
    // first member. Status names are matched with their case, so "default" is unknown although
    // "Default" exists.
    ExpectFailures({
        {"triggers an object", readSummary(R"({"reachedTriggerLimit":false,"triggers":{}})"),
         VarnelError("json value is not an array")},
        {"triggers absent", readSummary(R"({"reachedTriggerLimit":false})"),
         VarnelError("json value is not an array")},
        {"limit flag absent", readSummary(R"({"triggers":[]})"), Testing::MissingValue<bool>()},
        {"summary absent", [] { (void)FromJson<TriggerSummaryResult>(R"({"id":1})"); },
         Testing::MissingValue<bool>()},
        {"status in lower case", readStatus(R"("default")"), RuntimeError("No such value")},
        {"status a number", readStatus("1"), WrongKind<std::string>("Number")},
    });

    TriggerSummaryEntry unnamed;
    // The value 3 has no name. Writing it has to fail rather than put a bare number in the text,
    // and the message differs from the one for an unknown name when reading.
    unnamed.mStatus = static_cast<TriggerSummaryStatus>(3);
    EXPECT_EQ(Testing::CaptureFailure([&] { (void)WriteJson(unnamed); }), RuntimeError("No such string"));
}

} // namespace
} // namespace Varnel::Graph
