/*
 * Pins the JSON form of the collection manager's state and of the small types around it. WriteJson
 * and ReadJson drive the same Serialize function in opposite directions, and the tests compare
 * either exact text or the value after a round trip. Exact strings fix key names, member order and
 * the omission of empty optionals, so a change there shows up as a change of the format.
 */
#include "session/data_collection_manager_state.h"

#include "varnel_base/varnel_exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>
#include <string>

namespace Varnel {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;
using ::testing::HasSubstr;

// The document only lends its allocator, which makes SerializeData write; it must outlive the
// built value. The parameter is not const because the same Serialize also reads into its argument.
template <typename T>
std::string WriteJson(T& value) {
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    Serialize<T>(value, data);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    data.GetValue()->Accept(writer);
    return buffer.GetString();
}

// Constructed from a parsed document, SerializeData reads instead of writing. A parse error is
// recorded as a failure but does not stop the function, so the text given should be valid JSON
// even in tests for refused input.
template <typename T>
T ReadJson(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    SerializeData data(&document);
    T value{};
    Serialize<T>(value, data);
    return value;
}

TEST(DataCollectionManagerStateTest, DefaultStateWritesEmptyArraysAndNoStatus) {
    DataCollectionManagerState state;
    // The two maps are written even when empty, while a missing serialization status leaves out
    // its key.
    EXPECT_EQ(WriteJson(state), R"({"dataIntervals":[],"waveformIdIntervals":[]})");
    EXPECT_EQ(*state.GetTypeId(), "Varnel::DataCollectionManagerState");
}

// Fills every part of the state, with one interval that has a sample rate and one that has none.
TEST(DataCollectionManagerStateTest, FullStateRoundTrips) {
    DataCollectionManagerState state;
    state.mDataIntervals[DataId("analog-1")] = {
        GraphInterval{GraphTime(1000, 0.25), GraphTime(2000, 0.5)}, 4096, 1.0e6};
    state.mDataIntervals[DataId("triggers")] = {GraphInterval{}, 12, std::nullopt};
    state.mWaveformIdIntervals[DataId("wave")] = {3, 9};
    state.mSerialization = CollectionSerializationStatus{
        7, CollectionSerializationMode::Deserializing, SerializationState::Error, 1.0, "boom"};

    const std::string text = WriteJson(state);
    const auto back = ReadJson<DataCollectionManagerState>(text);
    EXPECT_EQ(back, state);
    // An absent rate has to come back as absent and not as 0.
    EXPECT_FALSE(back.mDataIntervals.at(DataId("triggers")).mSampleRateHz.has_value());
}

TEST(DataCollectionManagerStateTest, MapElementsAreFlatObjects) {
    DataCollectionManagerState state;
    state.mDataIntervals[DataId("d0")] = {
        GraphInterval{GraphTime(1, 0.0), GraphTime(2, 0.0)}, 10, std::nullopt};
    state.mWaveformIdIntervals[DataId("w")] = {1, 2};
    // The map key becomes the member "value" beside the element's own fields, with no nested
    // object around them. The interval has no sample rate, so "sampleRateHz" is missing from the
    // text.
    EXPECT_EQ(WriteJson(state),
              R"({"dataIntervals":[{"value":"d0","graphInterval":{"begin":{"unixTimeMilliseconds":1,)"
              R"("fractionalMilliseconds":0.0},"end":{"unixTimeMilliseconds":2,)"
              R"("fractionalMilliseconds":0.0}},"memoryUsageBytes":10}],)"
              R"("waveformIdIntervals":[{"value":"w","begin":1,"end":2}]})");
}

TEST(DataCollectionManagerStateTest, ReadingEdgeCases) {
    const std::string interval =
        R"("graphInterval":{"begin":{"unixTimeMilliseconds":1,"fractionalMilliseconds":0.0},)"
        R"("end":{"unixTimeMilliseconds":2,"fractionalMilliseconds":0.0}})";

    // A null status reads as none.
    auto state = ReadJson<DataCollectionManagerState>(
        R"({"dataIntervals":[],"waveformIdIntervals":[],"serialization":null})");
    // An explicit null and a missing key mean the same; the other tests here cover the missing
    // key.
    EXPECT_FALSE(state.mSerialization.has_value());

    // Mode and state by name.
    state = ReadJson<DataCollectionManagerState>(
        R"({"dataIntervals":[],"waveformIdIntervals":[],"serialization":{"id":2,)"
        R"("mode":"Deserializing","state":"Error","progress":1.0,"errorMessage":"x"}})");
    ASSERT_TRUE(state.mSerialization.has_value());
    EXPECT_EQ(state.mSerialization->mMode, CollectionSerializationMode::Deserializing);
    // Pins the number behind the name "Error", so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(state.mSerialization->mState), 2);

    // A later element with the same id replaces the earlier one.
    state = ReadJson<DataCollectionManagerState>(
        R"({"dataIntervals":[{"value":"a",)" + interval + R"(,"memoryUsageBytes":1},)" +
        R"({"value":"a",)" + interval + R"(,"memoryUsageBytes":2,"sampleRateHz":5.0}],)" +
        R"("waveformIdIntervals":[]})");
    // Both the usage of 2 and the rate of 5.0 come from the second element; the first one had no
    // rate.
    ASSERT_EQ(state.mDataIntervals.size(), 1u);
    EXPECT_EQ(state.mDataIntervals.at(DataId("a")).mMemoryUsageBytes, 2u);
    EXPECT_EQ(state.mDataIntervals.at(DataId("a")).mSampleRateHz, 5.0);
}

TEST(DataCollectionManagerStateTest, MalformedInputIsRefused) {
    struct Case {
        const char* mName;
        std::string mJson;
        std::string mMessage;
    };
    // A missing map gives the same message as one of the wrong type, so arrays are required even
    // when empty. The mode differs from a valid name only in its first letter, which shows that
    // names are case-sensitive.
    const Case cases[] = {
        {"intervals as object", R"({"dataIntervals":{},"waveformIdIntervals":[]})",
         "json value is not an array (map with object key)"},
        {"intervals missing", R"({"waveformIdIntervals":[]})",
         "json value is not an array (map with object key)"},
        {"unknown mode",
         R"({"dataIntervals":[],"waveformIdIntervals":[],"serialization":{"id":1,)"
         R"("mode":"serializing","state":"Running","progress":0.0,"errorMessage":""}})",
         "No such value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        try {
            (void)ReadJson<DataCollectionManagerState>(c.mJson);
            // Reached only if reading did not throw; without it, accepted input would pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            // Matching a part of the text leaves room for context around the message.
            EXPECT_THAT(error.what(), HasSubstr(c.mMessage));
        }
    }
}

TEST(SerializationTargetJsonTest, DataTypeIsReadByExactName) {
    auto target = ReadJson<SerializationTarget>(
        R"({"dataId":{"value":"t"},"dataType":"Trigger","filepath":"trigger-store.bin"})");
    // Pins the number behind "Trigger", as above for the state. The lower-case "analog" below must
    // throw instead of falling back to a default type.
    EXPECT_EQ(static_cast<int>(target.mDataType), 3);
    EXPECT_THROW(ReadJson<SerializationTarget>(
                     R"({"dataId":{"value":"t"},"dataType":"analog","filepath":"f"})"),
                 std::runtime_error);
}

TEST(DataSourceInfoTest, WritesNestedIdAndTypeName) {
    DataSourceInfo info{DataId("ch1"), DataSourceType::Analog};
    // Here the id is an object with a "value" member, unlike the flattened keys of the state's
    // maps.
    EXPECT_EQ(WriteJson(info), R"({"dataId":{"value":"ch1"},"type":"Analog"})");
    EXPECT_EQ(ReadJson<DataSourceInfo>(WriteJson(info)), info);
}

// Each step starts again from a copy of `a`, so exactly one field differs at a time and a field
// left out of the comparison cannot hide behind another.
TEST(DataCollectionManagerStateTest, SnapshotsDifferOnAnyCounterOrProgressChange) {
    DataCollectionManagerState a;
    a.mDataIntervals[DataId("x")] = {GraphInterval{}, 1, 2.0};
    a.mSerialization = CollectionSerializationStatus{};
    DataCollectionManagerState b = a;
    EXPECT_EQ(a, b);
    b.mDataIntervals[DataId("x")].mMemoryUsageBytes = 2;
    EXPECT_NE(a, b);
    b = a;
    b.mSerialization->mProgress = 0.5;
    EXPECT_NE(a, b);
    b = a;
    b.mDataIntervals[DataId("x")].mSampleRateHz.reset();
    EXPECT_NE(a, b);
}

} // namespace
} // namespace Varnel
