/*
 * Pins the JSON text of store states and how a bad mode name is refused. BuildStoreState makes a
 * state, Write turns it into text through the fixture's converter registry, and Read parses text
 * back into an object without being told its type. The registry needs a converter for both state
 * types before either helper runs, which the fixture's constructor sees to.
 */
#include "store_common/store_state.h"

#include "varnel_base/json_converter.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>

namespace Varnel::Graph {
namespace {

std::string Write(const ConvertableObject& object, JsonConverterRegistry& registry)
{
    // The no-op deleter makes this a borrowed pointer: the caller keeps ownership of object, and
    // destroying shared does not free it.
    std::shared_ptr<const ConvertableObject> shared(&object, [](const ConvertableObject*) {});
    rapidjson::Document document;
    // The values are allocated from document's allocator, so document has to stay alive until the
    // writer has run.
    SerializeData data(&document.GetAllocator());
    registry.Transfer(shared, data);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    data.GetValue()->Accept(writer);
    return buffer.GetString();
}

std::unique_ptr<ConvertableObject> Read(const std::string& json, JsonConverterRegistry& registry)
{
    rapidjson::Document document;
    document.Parse(json.c_str());
    std::unique_ptr<ConvertableObject> object;
    SerializeData data(&document);
    registry.Transfer(object, data);
    return object;
}

class StoreStateTest : public ::testing::Test {
protected:
    StoreStateTest()
    {
        mRegistry.AddConverter(std::make_unique<SerializeConverter<DigitalStoreState2>>());
        mRegistry.AddConverter(std::make_unique<SerializeConverter<AnalogStoreState2>>());
    }
    JsonConverterRegistry mRegistry;
};

// A never-ready store whose load failed publishes only the status.
TEST_F(StoreStateTest, StatusOnlyRecordRoundTrips)
{
    const auto state = BuildStoreState<AnalogStoreState2>(
        false, [] { return GraphInterval{}; }, true, {},
        SerializationStatus{SerializationMode::DeserializationErrored, 0, "/tmp/x.bin", "File is empty"});
    ASSERT_NE(state, nullptr);
    const std::string json = Write(*state, mRegistry);
    // The whole text is compared, so a change in member order or number format fails here, not
    // only a change in values.
    EXPECT_EQ(json,
              R"({"type":"Varnel::Graph::AnalogStoreState2",)"
              R"("processedInterval":{"begin":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0},)"
              R"("end":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0}},"writeAllowed":false,)"
              R"("samplingConfiguration":{"sampleRate":0.0,)"
              R"("sampleZeroTime":{"unixTimeMilliseconds":0,"fractionalMilliseconds":0.0}},)"
              R"("serializationStatus":{"mode":"DeserializationErrored","percentComplete":0.0,)"
              R"("filepath":"/tmp/x.bin","errorMessage":"File is empty"}})");
    const auto read = Read(json, mRegistry);
    const auto& typed = dynamic_cast<const AnalogStoreState2&>(*read);
    EXPECT_EQ(typed.mSerializationStatus, dynamic_cast<const AnalogStoreState2&>(*state).mSerializationStatus);

    // With no status either, there is nothing to publish and the builder gives null.
    EXPECT_EQ(BuildStoreState<DigitalStoreState2>(false, [] { return GraphInterval{}; }, true, {}, {}), nullptr);
}

TEST_F(StoreStateTest, ModeNamesAreExact)
{
    const auto state = BuildStoreState<DigitalStoreState2>(
        false, [] { return GraphInterval{}; }, true, {},
        SerializationStatus{SerializationMode::Serializing, 3, "a.bin", ""});
    const std::string json = Write(*state, mRegistry);
    const std::string name = "\"Serializing\"";
    // Without this check a missing name would make find return npos, and replace would throw
    // std::out_of_range outside the try.
    ASSERT_NE(json.find(name), std::string::npos);
    // Matching is exact: different case, a trailing space and an unknown name are each refused
    // with the same message.
    for (const char* mode : {"serializing", "Serializing ", "Nope"}) {
        SCOPED_TRACE(mode);
        std::string damaged = json;
        damaged.replace(damaged.find(name), name.size(), std::string("\"") + mode + "\"");
        try {
            (void)Read(damaged, mRegistry);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "No such value");
        }
    }
}

} // namespace
} // namespace Varnel::Graph
