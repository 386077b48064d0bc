/*
 * Pins down the arithmetic and the JSON form of a one-dimensional map that scales first and then
 * translates. Simple results are compared exactly with EXPECT_EQ, while inverses and range fits,
 * whose divisions round, are compared with EXPECT_NEAR. The JSON tests pass text through the
 * shared helpers and compare either the resulting transform or the captured failure.
 */
#include "graph_data/linear_transform.h"

#include "test_support/json_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varnel {
namespace {

using Testing::CaptureFailure;
using Testing::Canonical;
using Testing::Failure;
using Testing::ReadJson;
using Testing::WriteJson;

TEST(LinearTransformTest, DefaultIsTheIdentity) {
    const LinearTransform identity;
    EXPECT_EQ(identity.Apply(-3.25), -3.25);
    EXPECT_EQ(identity.Apply(1e9), 1e9);
}

TEST(LinearTransformTest, AppliesScaleThenTranslation) {
    const LinearTransform transform{2.0, -1.0};
    EXPECT_EQ(transform.Apply(3.0), 5.0);
}

TEST(LinearTransformTest, ComposeAppliesFirstThenSecond) {
    const LinearTransform first{2.0, 1.0};
    const LinearTransform second{10.0, -3.0};
    const LinearTransform both = LinearTransform::Compose(first, second);
    EXPECT_EQ(both.Apply(4.0), second.Apply(first.Apply(4.0)));
    // Substituting gives 10 * (2x + 1) - 3 = 20x + 7. The opposite order would give 2 * (10x - 3)
    // + 1 = 20x - 5, so this line fixes which argument is applied first.
    EXPECT_EQ(both, (LinearTransform{20.0, 7.0}));
}

TEST(LinearTransformTest, ComposedWithItsInverseGivesTheIdentity) {
    const std::vector<LinearTransform> cases = {
        {2.0, 1.0}, {-0.5, 100.0}, {20.0 / 4095.0, -10.0}, {1e-6, 3e3}};
    for (const LinearTransform& transform : cases) {
        SCOPED_TRACE(std::to_string(transform.mScale) + " " + std::to_string(transform.mTranslation));
        const LinearTransform identity =
            LinearTransform::Compose(transform, transform.Inverse());
        EXPECT_NEAR(identity.mScale, 1.0, 1e-12);
        EXPECT_NEAR(identity.mTranslation, 0.0, 1e-9);
        EXPECT_NEAR(transform.Inverse().Apply(transform.Apply(123.0)), 123.0, 1e-9);
    }
}

TEST(LinearTransformTest, FromRangesMapsBothEnds) {
    struct Case {
        std::string mName;
        LinearTransform mTransform;
        double mLowIn, mLowOut, mHighIn, mHighOut;
    };
    // FromRanges takes input span, input low end, output span and output low end, not pairs of
    // ends. In the second case 2047 maps to -10 + (2047 + 2048) * 20 / 4095 = 10.
    const std::vector<Case> cases = {
        {"8-bit codes to 0..5 V", LinearTransform::FromRanges(255, 0, 5, 0), 0, 0, 255, 5},
        {"12-bit signed codes to -10..10 V", LinearTransform::FromRanges(4095, -2048, 20, -10),
         -2048, -10, 2047, 10},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_NEAR(testCase.mTransform.Apply(testCase.mLowIn), testCase.mLowOut, 1e-12);
        EXPECT_NEAR(testCase.mTransform.Apply(testCase.mHighIn), testCase.mHighOut, 1e-12);
    }
}

TEST(LinearTransformTest, JsonBothWays) {
    LinearTransform transform{0.25, -1.5};
    EXPECT_EQ(WriteJson(transform), Canonical(R"({"scale":0.25,"translation":-1.5})"));
    // Both members start at 9.0, so a member that reading left untouched would show up. The text
    // also reverses the member order and gives the scale as an integer.
    LinearTransform read{9.0, 9.0};
    ReadJson(read, R"({"translation":2.0,"scale":-4})");
    EXPECT_EQ(read, (LinearTransform{-4.0, 2.0}));
}

TEST(LinearTransformTest, JsonReadFailures) {
    struct Case {
        std::string mJson;
        std::string mText;
    };
    // A missing member, a number inside a string and a null are all refused; none of them falls
    // back to a default.
    const std::vector<Case> cases = {
        {R"({"scale":1.0})", "json value is not present for IsRapidJsonType<double>"},
        {R"({"scale":"1","translation":0})", "json value is not a Number. It's a String"},
        {R"({"scale":1,"translation":null})", "json value is not a Number. It's a Null"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.mJson);
        LinearTransform transform;
        EXPECT_EQ(CaptureFailure([&] { ReadJson(transform, testCase.mJson); }),
                  (Failure{Failure::Kind::VarnelException, testCase.mText}));
    }
}

} // namespace
} // namespace Varnel
