/*
 * Checks how a vector becomes one base64 string member of a JSON object and comes back again.
 * WriteMember and ReadMember both go through SerializeBase64Field; the way the SerializeData is
 * built decides whether that call writes or reads. On top of the two helpers, the tests pin the
 * exact text for known bytes, round trips at lengths around the encoding's group of three, and the
 * outcome when the member is absent or malformed.
 */
#include "test_support/json_test_util.h"

#include "graph_data/base64_vector.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::ExpectFailures;
using Testing::MissingValue;
using Testing::ParseJson;
using Testing::ToJsonText;
using Testing::VarnelError;
using Testing::WrongKind;

template <typename Element>
std::string WriteMember(std::vector<Element> values) {
    rapidjson::Document document;
    // The written value takes its memory from the document's allocator, so the document has to
    // stay alive until ToJsonText has produced the string.
    SerializeData data(&document.GetAllocator());
    SerializeBase64Field(values, "/list", data);
    return ToJsonText(*data.GetValue());
}

template <typename Element>
void ReadMember(std::vector<Element>& values, const std::string& text, Base64Absence absence) {
    const rapidjson::Document document = ParseJson(text);
    // The pointer stays good for the whole call because document is declared first and so is
    // destroyed last.
    SerializeData data(static_cast<const JsonValue*>(&document));
    SerializeBase64Field(values, "/list", data, absence);
}

TEST(Base64VectorTest, ElementsTravelAsTheirLittleEndianBytes) {
    // 1.0f = 00 00 80 3F, -2.5f = 00 00 20 C0
    EXPECT_EQ(WriteMember<float>({1.0F, -2.5F}), R"({"list":"AACAPwAAIMA="})");
    EXPECT_EQ(WriteMember<uint8_t>({0x27, 0xD7, 0x58, 0x62}), R"({"list":"J9dYYg=="})");
    EXPECT_EQ(WriteMember<float>({}), R"({"list":""})");

    // The starting 7.0 has to vanish: a read replaces the contents instead of appending to them.
    std::vector<float> floats{7.0F};
    ReadMember(floats, R"({"list":"AACAPwAAIMA="})", Base64Absence::Fail);
    EXPECT_EQ(floats, (std::vector<float>{1.0F, -2.5F}));
    // An empty string is a present value with zero elements, so it satisfies Fail and clears the
    // two floats left by the previous read.
    ReadMember(floats, R"({"list":""})", Base64Absence::Fail);
    EXPECT_TRUE(floats.empty());

    // Any byte count is whole for bytes.
    std::vector<uint8_t> bytes;
    ReadMember(bytes, R"({"list":"AQID"})", Base64Absence::Fail);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
}

// Texts of every length round-trip, one past the buffer a thread keeps
// included, and a short text after a long one is not followed by leftovers.
TEST(Base64VectorTest, VectorsOfAnySizeRoundTrip) {
    // The large size encodes to 4 * 262145 = 1048580 characters, four more than 1 << 20.
    for (const std::size_t size : {1U, 2U, 3U, 4U, 5000U, (3U << 18) + 1U, 2U}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // Adding size shifts the pattern between rounds: the last round expects {2, 9} while
            // the long one began with {1, 8}, so stale bytes would show.
            bytes[i] = static_cast<uint8_t>(i * 7 + size);
        }
        const std::string text = WriteMember(bytes);
        // Each started group of three bytes costs four characters: one byte gives 4 * (3 / 3) = 4,
        // four bytes give 4 * (6 / 3) = 8.
        EXPECT_EQ(text.size(), std::string(R"({"list":""})").size() + 4 * ((size + 2) / 3));
        std::vector<uint8_t> back;
        ReadMember(back, text, Base64Absence::Fail);
        EXPECT_EQ(back, bytes);
    }
}

TEST(Base64VectorTest, AbsentMemberKeepsOrFailsAsAsked) {
    // The preset values make it visible that Keep leaves the caller's vector untouched.
    std::vector<uint8_t> kept{9, 9};
    ReadMember(kept, R"({"other":1})", Base64Absence::Keep);
    EXPECT_EQ(kept, (std::vector<uint8_t>{9, 9}));

    ExpectFailures({
        {"required and absent",
         [] {
             std::vector<uint8_t> bytes;
             ReadMember(bytes, R"({"other":1})", Base64Absence::Fail);
         },
         MissingValue<std::string>()},
    });
}

// Whatever the absence rule, a present value must be valid base64 text of
// whole elements; a refused read must not leave a half-decoded vector behind
// as if it had succeeded.
TEST(Base64VectorTest, RefusesAnythingButWholeBase64Strings) {
    // Keep excuses only an absent member. A null counts as present and is refused as the wrong
    // kind under both rules.
    for (const Base64Absence absence : {Base64Absence::Fail, Base64Absence::Keep}) {
        SCOPED_TRACE(absence == Base64Absence::Fail ? "required" : "optional");
        ExpectFailures({
            {"five bytes of floats",
             [absence] {
                 std::vector<float> floats;
                 // The text decodes to five bytes: one whole 4-byte float and one byte over.
                 ReadMember(floats, R"({"list":"AQIDBAU="})", absence);
             },
             VarnelError(std::string(kBase64LengthMessage))},
            {"outside the alphabet",
             [absence] {
                 std::vector<uint8_t> bytes;
                 ReadMember(bytes, R"({"list":"AA*A"})", absence);
             },
             VarnelError(std::string(kBase64InvalidMessage))},
            {"bad padding",
             [absence] {
                 std::vector<uint8_t> bytes;
                 // A single character carries 6 bits, too few for one byte, so no valid text has
                 // three padding signs.
                 ReadMember(bytes, R"({"list":"A==="})", absence);
             },
             VarnelError(std::string(kBase64InvalidMessage))},
            {"a number",
             [absence] {
                 std::vector<uint8_t> bytes;
                 ReadMember(bytes, R"({"list":12})", absence);
             },
             WrongKind<std::string>("Number")},
            {"an array",
             [absence] {
                 std::vector<float> floats;
                 ReadMember(floats, R"({"list":[1.0]})", absence);
             },
             WrongKind<std::string>("Array")},
            {"null",
             [absence] {
                 std::vector<uint8_t> bytes;
                 ReadMember(bytes, R"({"list":null})", absence);
             },
             WrongKind<std::string>("Null")},
        });
    }
}

} // namespace
} // namespace Varnel::Graph
