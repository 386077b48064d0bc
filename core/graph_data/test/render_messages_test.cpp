/*
 * Pins the JSON form and the byte accounting of the render request and of the analog and digital
 * render results. The round-trip cases fill a record and hand it to ExpectRoundTrip with literal
 * JSON text, and some then read it back to compare members. The last case feeds broken text to
 * FromJson and names the error it expects. Geometry vectors travel as base64 strings, while sample
 * values stay a plain JSON array.
 */
#include "test_support/json_test_util.h"

#include "graph_data/render_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::ExpectFailures;
using Testing::ExpectRoundTrip;
using Testing::FromJson;
using Testing::MissingValue;
using Testing::VarnelError;
using Testing::WriteJson;
using Testing::WrongKind;

// A fraction of 0.25 is exact in binary, so it compares equal after a trip through decimal text.
constexpr const char* kTime = R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";
constexpr const char* kZero = R"({"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0})";

TEST(RenderRequestDataTest, ConstructorsAndSize) {
    const RenderRequestData request(5, 800, GraphTime(1, 0.0), 1e-6);
    EXPECT_EQ(request.mId, 5u);
    EXPECT_EQ(request.mWidthPx, 800u);
    EXPECT_TRUE(request.mFindNeighbourTransitions);
    // The flag is on with either of the two constructors used here, so a caller has to switch it
    // off explicitly.
    EXPECT_TRUE(RenderRequestData().mFindNeighbourTransitions);
    EXPECT_EQ(request.SizeInBytes(), 72u);
    EXPECT_EQ(*request.GetTypeId(), "Varnel::Graph::RenderRequestData");
}

TEST(AnalogRenderDataTest, IdOnlyResultHasEmptyMembers) {
    AnalogRenderData render;
    render.mId = 3;
    EXPECT_EQ(render.SizeInBytes(), 144u);
    EXPECT_EQ(*render.GetTypeId(), "Varnel::Graph::AnalogRenderData");
    // mMin and mMax are unset here and leave no key in the text, not even a null, whereas empty
    // geometry vectors still write their keys.
    ExpectRoundTrip(render, std::string(R"({"id":3,"valueSet":{"values":[],"firstSampleTime":)") + kZero +
                                R"(,"sampleRate":0.0},"lines":"","lineStrip":""})");
}

TEST(AnalogRenderDataTest, EveryShapeRoundTrips) {
    AnalogRenderData render;
    render.mId = 1;
    render.mValueSet = {{-32768, 0, 32767}, GraphTime(1700000000123, 0.25), 1e6};
    render.mLines = {{1.0F, -2.0F, 1.0F, 3.5F}};
    render.mLineStrip = {{0.5F, 10.0F}, {1.5F, -1.0F}};
    render.mMin = -2.0F;
    render.mMax = 3.5F;
    EXPECT_EQ(render.SizeInBytes(), 144u + 12u + 8u + 16u);
    // Lines: 1.0f = 0000803F, -2.0f = 000000C0, 3.5f = 00006040; points likewise.
    ExpectRoundTrip(render, std::string(R"({"id":1,"valueSet":{"values":[-32768,0,32767],"firstSampleTime":)") +
                                kTime + R"(,"sampleRate":1000000.0},"lines":"AACAPwAAAMAAAIA/AABgQA==",)"
                                        R"("lineStrip":"AAAAPwAAIEEAAMA/AACAvw==","min":-2.0,"max":3.5})");
    const auto read = FromJson<AnalogRenderData>(WriteJson(render));
    EXPECT_EQ(read.mLines, render.mLines);
    EXPECT_EQ(read.mLineStrip, render.mLineStrip);
    EXPECT_EQ(read.mValueSet, render.mValueSet);

    // Sample values keep their low 16 bits.
    const auto wrapped = FromJson<AnalogRenderData>(
        std::string(R"({"id":1,"valueSet":{"values":[65535,70000],"firstSampleTime":)") + kZero +
        R"(,"sampleRate":1},"lines":"","lineStrip":"","min":null})");
    // 65535 has all 16 bits set, which reads as -1, and 70000 - 65536 leaves 4464. Samples outside
    // the range therefore wrap instead of failing.
    EXPECT_EQ(wrapped.mValueSet.mValues, (std::vector<int16_t>{-1, 4464}));
    // An explicit null is accepted for an optional bound and leaves it unset.
    EXPECT_FALSE(wrapped.mMin.has_value());
}

// Pastes the argument between quotes unescaped, so it must not contain a quote or a backslash. The
// two optional transition times are left out.
std::string Digital(const std::string& primitives) {
    return R"({"id":2,"startingPx":0,"missingDataCountAcrossAllData":0,"digitalPrimitives":")" + primitives +
           R"("})";
}

TEST(DigitalRenderDataTest, PrimitivesTravelAsLittleEndianBase64) {
    DigitalRenderData render;
    render.mId = 2;
    render.mStartingPx = 4;
    render.mDigitalPrimitives = {{2, 5}, {3, 1}};
    render.mMissingDataCountAcrossAllData = 7;
    // 02 00 00 00 05 00 00 00 03 00 00 00 01 00 00 00
    ExpectRoundTrip(render, R"({"id":2,"startingPx":4,"missingDataCountAcrossAllData":7,)"
                            R"("digitalPrimitives":"AgAAAAUAAAADAAAAAQAAAA=="})");
    EXPECT_EQ(FromJson<DigitalRenderData>(WriteJson(render)).mDigitalPrimitives, render.mDigitalPrimitives);

    // Unset until now, the two times were absent from the text above; once set, they appear
    // between startingPx and the missing-data count.
    render.mPreviousTransitionTime = GraphTime(1700000000123, 0.25);
    render.mNextTransitionTime = GraphTime(1700000000123, 0.25);
    ExpectRoundTrip(render, std::string(R"({"id":2,"startingPx":4,"previousTransitionTime":)") + kTime +
                                R"(,"nextTransitionTime":)" + kTime +
                                R"(,"missingDataCountAcrossAllData":7,)"
                                R"("digitalPrimitives":"AgAAAAUAAAADAAAAAQAAAA=="})");

    DigitalRenderData sized;
    // Accounting follows capacity, not size: ten reserved primitives of 8 bytes give 80, although
    // resize leaves a single element, which alone would give 8.
    sized.mDigitalPrimitives.reserve(10);
    sized.mDigitalPrimitives.resize(1);
    EXPECT_EQ(sized.SizeInBytes(), 120u + 80u);
    EXPECT_EQ(DigitalPrimitive{}.mKind, 1);
    EXPECT_TRUE(FromJson<DigitalRenderData>(Digital("")).mDigitalPrimitives.empty());
}

TEST(DigitalRenderDataTest, RefusesMalformedVectors) {
    // Sixteen base64 characters decode to 12 bytes, one and a half 8-byte primitives. In the line
    // case, 12 characters with one pad decode to 8 bytes, enough for a point of the strip but only
    // half of a 16-byte line. Bad characters, a missing key, a wrong kind and a non-array each get
    // their own error.
    ExpectFailures({
        {"twelve bytes", [] { (void)FromJson<DigitalRenderData>(Digital("AAAAAAAAAAAAAAAA")); },
         VarnelError(std::string(kBase64LengthMessage))},
        {"not base64", [] { (void)FromJson<DigitalRenderData>(Digital("!!!!")); },
         VarnelError(std::string(kBase64InvalidMessage))},
        {"primitives missing",
         [] { (void)FromJson<DigitalRenderData>(R"({"id":2,"startingPx":0,"missingDataCountAcrossAllData":0})"); },
         MissingValue<std::string>()},
        {"lines as array",
         [] {
             (void)FromJson<AnalogRenderData>(std::string(R"({"id":1,"valueSet":{"values":[],"firstSampleTime":)") +
                                              kZero + R"(,"sampleRate":1},"lines":[],"lineStrip":""})");
         },
         WrongKind<std::string>("Array")},
        {"line strip of a line's half",
         [] {
             (void)FromJson<AnalogRenderData>(std::string(R"({"id":1,"valueSet":{"values":[],"firstSampleTime":)") +
                                              kZero + R"(,"sampleRate":1},"lines":"AAAAAAAAAAA=","lineStrip":""})");
         },
         VarnelError(std::string(kBase64LengthMessage))},
        {"values not an array",
         [] {
             (void)FromJson<AnalogRenderData>(std::string(R"({"id":1,"valueSet":{"values":{},"firstSampleTime":)") +
                                              kZero + R"(,"sampleRate":1},"lines":"","lineStrip":""})");
         },
         VarnelError("json value is not an array")},
    });
}

} // namespace
} // namespace Varnel::Graph
