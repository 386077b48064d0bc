// Every registered message is read back by its type name through the
// converter registry and written again to the same JSON.

#include "message_registry.h"
#include "test_support/json_test_util.h"

#include "graph_messages/analyzer_node_state.h"
#include "graph_messages/graph_actions.h"
#include "graph_messages/kernel_request.h"
#include "graph_messages/legacy_analyzer_actions.h"
#include "graph_messages/node_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::Canonical;
using Testing::CaptureFailure;
using Testing::ReadMessage;
using Testing::RuntimeError;
using Testing::WriteMessage;

// The fraction 0.25 is exact in binary, so it prints again just as it stands here; a value that
// prints differently after parsing would make the goldens harder to read.
constexpr const char* kTime =
    R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})";

// Puts the time object in place of each TIME in the text, so that a golden with several times
// stays short. "begin":TIME,"end":TIME becomes two full objects with the same value.
std::string WithTime(std::string text) {
    const std::string marker = "TIME";
    // The search starts again from the front after each replacement. It ends because the inserted
    // text has no upper-case TIME in it: "unixTimeMilliseconds" differs in case. A replacement
    // that held the marker would loop for ever, and a golden must not use the word TIME for
    // anything else.
    for (auto position = text.find(marker); position != std::string::npos;
         position = text.find(marker)) {
        text.replace(position, marker.size(), kTime);
    }
    return text;
}

// One message as JSON together with the type id its object must report after reading. A type may
// have several rows, each with a name of its own for the failure trace.
struct GoldenCase {
    const char* mName;
    TypeId mTypeId;
    std::string mJson;
};

// Each type named in ConverterSetsHoldTheirMessageTypes has at least one row here. Nothing ties
// the two lists together, so a new converter needs its name there and a row here. White space is
// free, but members must stand in the order in which they are written, and a number must keep its
// form: 9600.0 is a double and would not match 9600. Optional parts appear both ways, as with a
// discard range that has bounds and one that has none.
std::vector<GoldenCase> GoldenCases() {
    return {
        {"SleepRequest", SleepRequest::TypeName(),
         R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":250})"},
        {"AddNode", GraphActions::AddNode::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::AddNode","id":3,"name":"Analog 1",
             "nodeType":"Varnel::Graph::AnalogStore"})"},
        {"AddPipe", GraphActions::AddPipe::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::AddPipe","id":7,"pipe":{
             "from":{"nodeId":3,"portName":"out","portIndex":1},
             "to":{"nodeId":0,"portName":"in","portIndex":2}}})"},
        {"ConnectApi", GraphActions::ConnectApi::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::ConnectApi","id":2,
             "connection":{"fromNodeId":1,"toNodeId":4,"toApiIndex":5}})"},
        {"DisconnectApi", GraphActions::DisconnectApi::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::DisconnectApi","id":2})"},
        {"RemoveNode", GraphActions::RemoveNode::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::RemoveNode","id":18446744073709551615})"},
        {"RemovePipe", GraphActions::RemovePipe::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::RemovePipe","id":9})"},
        {"Start", GraphActions::Start::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::Start"})"},
        {"Stop", GraphActions::Stop::TypeName(), R"({"type":"Varnel::Graph::GraphActions::Stop"})"},
        {"RouteAction", GraphActions::RouteAction::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":4,
             "action":{"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":100}})"},
        {"RouteActionCarryingStoreAction", GraphActions::RouteAction::TypeName(),
         R"({"type":"Varnel::Graph::GraphActions::RouteAction","nodeId":6,
             "action":{"type":"Varnel::Graph::StoreActions::SetWriteAllowed",
                       "writeAllowed":false}})"},
        {"StartExecution", NodeActions::StartExecution::TypeName(),
         R"({"type":"Varnel::Graph::NodeActions::StartExecution"})"},
        {"StartSerialization", NodeActions::StartSerialization::TypeName(),
         R"({"type":"Varnel::Graph::NodeActions::StartSerialization",
             "path":"/tmp/store/analog-0.bin"})"},
        {"StartDeserialization", NodeActions::StartDeserialization::TypeName(),
         R"({"type":"Varnel::Graph::NodeActions::StartDeserialization",
             "path":"/tmp/Messdaten/größe-µ.bin"})"},
        {"SetDiscardData", StoreActions::SetDiscardData::TypeName(),
         WithTime(R"({"type":"Varnel::Graph::StoreActions::SetDiscardData",
                      "begin":TIME,"end":TIME})")},
        {"SetDiscardDataWithoutBounds", StoreActions::SetDiscardData::TypeName(),
         R"({"type":"Varnel::Graph::StoreActions::SetDiscardData"})"},
        {"SetWriteAllowed", StoreActions::SetWriteAllowed::TypeName(),
         R"({"type":"Varnel::Graph::StoreActions::SetWriteAllowed","writeAllowed":false})"},
        {"LoadAnalyzers", LegacyAnalyzerActions::LoadAnalyzers::TypeName(),
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzers",
             "paths":["/opt/analyzers","/home/user/libSpiAnalyzer.so"]})"},
        {"LoadAnalyzersResult", LegacyAnalyzerActions::LoadAnalyzersResult::TypeName(),
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzersResult",
             "analyzerPlugins":[{"name":"SPI"},{"name":"Async Serial"}],
             "failedAnalyzerPlugins":[{"filepath":"/missing","errorMessage":"Path does not exist"}]})"},
        {"OpenDatabase", LegacyAnalyzerActions::OpenDatabase::TypeName(),
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::OpenDatabase",
             "databasePath":"/tmp/frames"})"},
        {"SelectAnalyzer", LegacyAnalyzerActions::SelectAnalyzer::TypeName(),
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::SelectAnalyzer",
             "analyzerPlugin":{"name":"Async Serial"},"analyzerId":"12"})"},
        {"SetAnalyzerSettings", LegacyAnalyzerActions::SetAnalyzerSettings::TypeName(),
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::SetAnalyzerSettings",
             "newSettings":[{"type":"Channel","value":0},{"type":"Channel"},
                            {"type":"NumberList","value":9600.0},
                            {"type":"Integer","value":-8},{"type":"Text","value":"ü"},
                            {"type":"Bool","value":true}],
             "channelIndexToDataId":{"0":{"value":"digital-3"}}})"},
        {"StartAnalysis", LegacyAnalyzerActions::StartAnalysis::TypeName(),
         WithTime(R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StartAnalysis",
                      "startingTime":TIME,"publishFramesV2":true})")},
        {"StartExport", LegacyAnalyzerActions::StartExport::TypeName(),
         WithTime(R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StartExport",
                      "filePath":"/tmp/export.csv","displayRadix":"Ascii","exportIndex":1,
                      "triggerTime":TIME})")},
        {"StopAnalysis", LegacyAnalyzerActions::StopAnalysis::TypeName(),
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StopAnalysis"})"},
        {"StopExport", LegacyAnalyzerActions::StopExport::TypeName(),
         R"({"type":"Varnel::Graph::LegacyAnalyzerActions::StopExport"})"},
        {"AnalyzerNodeStateReady", AnalyzerNodeState::TypeName(),
         WithTime(R"({"type":"Varnel::Graph::AnalyzerNodeState",
             "availableAnalyzerPlugins":[{"name":"SPI"}],
             "failedAnalyzerPlugins":[{"filepath":"/a/libBad.so","errorMessage":"no name"}],
             "currentAnalyzer":{"name":"SPI","minimumSimulationSampleRate":0.0,
                "state":{"type":"AnalyzerReady","isAnalyzing":true,"isSimulating":false,
                   "processedInterval":{"begin":TIME,"end":TIME},"analysisDone":true,
                   "gapsExistInAnalyzedData":true,"errorState":"FellBehind",
                   "framesAnalyzed":120,"framesReleased":20,"exportState":"Exporting",
                   "exportProgressPercentage":0.5,"exportErrorMessage":"disk full",
                   "channelsWithBubbles":[0,2],"channelsWithMarkers":[1,3]},
                "settings":{"analyzerSpecificDisplayRadix":"Decimal",
                   "exportOptions":[{"dropdownText":"CSV","fileExtensions":[
                       {"extension":"csv","description":"Comma separated"}]}],
                   "settings":[{"title":"MOSI","tooltip":"Master out","disabled":false,
                                "setting":{"type":"Channel","channelRequired":false,"value":2}},
                               {"title":"Bits","tooltip":"","disabled":true,
                                "setting":{"type":"Integer","minimumValue":1,
                                           "maximumValue":64,"value":8}}],
                   "serializedSettingsString":"abc","settingsChangeFailedString":"bad"}},
             "databasePath":"/tmp/frames","databaseGeneration":4,
             "completedDatabaseGeneration":3,"framesWritten":99,"useFrameV2":true,
             "databaseOutOfSpace":true,"dataColumnsSeen":["address","data"],
             "namedPipeIdentifier":"VarnelAnalyzer-1234"})")},
    };
}

// Runs each golden through a read and a write. Comparing the text at the end covers members that
// the test never looks at one by one: a member that is dropped, renamed or written in another
// order changes the result.
TEST(MessageRegistryTest, EveryMessageReadsBackByTypeNameAndWritesTheSameJson) {
    auto registry = Testing::MakeMessageRegistry();
    for (const GoldenCase& golden : GoldenCases()) {
        SCOPED_TRACE(golden.mName);
        std::unique_ptr<ConvertableObject> message = ReadMessage(*registry, golden.mJson);
        // Has to be an ASSERT, since the next lines dereference the message. It leaves the whole
        // test, so the rows after a null message are not run.
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->GetTypeId(), golden.mTypeId);
        // The golden is parsed and printed again to lose its line breaks and indentation. Both
        // sides are then compact text, and what is left to compare is member order, names and
        // values.
        EXPECT_EQ(WriteMessage(*registry, *message), Canonical(golden.mJson));
    }
}

// Reading into a holder that already owns an object of another type must not fill or keep that
// object. The holder starts with a Start action and has to end with a SleepRequest built from the
// JSON.
TEST(MessageRegistryTest, ReadingReplacesTheObjectTheHolderHeld) {
    auto registry = Testing::MakeMessageRegistry();
    const rapidjson::Document document =
        Testing::ParseJson(R"({"type":"Varnel::Graph::SleepRequest","sleepTimeMillis":5})");
    // Built from a const value, the data object is used for reading; the write helpers build it
    // from an allocator instead. The same Transfer call serves both directions, so this line
    // decides which one is taken.
    SerializeData data(static_cast<const JsonValue*>(&document));
    std::unique_ptr<ConvertableObject> holder = std::make_unique<GraphActions::Start>();
    registry->Transfer(holder, data);
    // The cast tells the new object from the old one: had the Start action stayed in the holder,
    // it would give null and the test would stop before reading the milliseconds.
    auto* sleep = dynamic_cast<SleepRequest*>(holder.get());
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->mSleepTimeMillis, 5u);
}

// WorkRequest and StopExecution live only inside the process.
TEST(MessageRegistryTest, TypesWithoutConverterAreRefusedByName) {
    // The full registry is used on purpose of the check: the refusal must hold with all four
    // converter sets added. The last name shows that a type nobody registered and a name that is a
    // real class are refused with the same message, which ends in the name as it stood in the
    // JSON.
    auto registry = Testing::MakeMessageRegistry();
    for (const char* name :
         {"Varnel::Graph::WorkRequest", "Varnel::Graph::NodeActions::StopExecution",
          "Varnel::Graph::GraphActions::TrimData", "Varnel::Graph::Unknown"}) {
        SCOPED_TRACE(name);
        // Gives, for example, {"type":"Varnel::Graph::Unknown"}. The type is the only member, as
        // the lookup by name has to fail before other members matter.
        const std::string json = std::string(R"({"type":")") + name + R"("})";
        EXPECT_EQ(CaptureFailure([&] { (void)ReadMessage(*registry, json); }),
                  RuntimeError(
                      std::string("Could not find appropriate Converter for provided JSON type: ") +
                      name));
    }
}

// Calls the converter directly, because the registry would pick the one that fits the "type"
// member and the mismatch could not arise. The converter must check the type itself and name both
// the expected and the actual one.
TEST(MessageRegistryTest, ConverterRefusesJsonOfAnotherType) {
    auto registry = Testing::MakeMessageRegistry();
    JsonConverter& converter = registry->FindConverter(SleepRequest::TypeName());
    // The text has a valid sleepTimeMillis, so the wrong type is the only ground for refusing it.
    const rapidjson::Document document =
        Testing::ParseJson(R"({"type":"Varnel::Graph::GraphActions::Stop","sleepTimeMillis":5})");
    SerializeData data(static_cast<const JsonValue*>(&document));
    std::unique_ptr<ConvertableObject> holder;
    EXPECT_EQ(
        CaptureFailure([&] { converter.Transfer(holder, data, *registry); }),
        RuntimeError("serialization: incorrect type id. expected: "
                     "Varnel::Graph::SleepRequest, actual: Varnel::Graph::GraphActions::Stop"));
}

// Collects the type names of a converter list. The set owns copies of the strings, so the result
// stays valid after a temporary list passed in has been destroyed. Names that occur twice fall
// together into one entry, and the order of the list is lost.
std::set<std::string> Names(const std::vector<std::unique_ptr<Converter>>& converters) {
    std::set<std::string> names;
    for (const auto& converter : converters) {
        names.insert(converter->GetTypeName());
    }
    return names;
}

// The matcher wants exactly these names in any order, so a converter that is added to a set fails
// the test just as a removed one does. The four sets have no name in common.
TEST(MessageRegistryTest, ConverterSetsHoldTheirMessageTypes) {
    using ::testing::UnorderedElementsAre;
    EXPECT_THAT(Names(GetKernelBaseConverters()),
                UnorderedElementsAre("Varnel::Graph::SleepRequest"));
    // StartExecution belongs to the graph set, although the other two node actions with a
    // converter, StartSerialization and StartDeserialization, come with the store node set.
    EXPECT_THAT(
        Names(GetGraphConverters()),
        UnorderedElementsAre(
            "Varnel::Graph::GraphActions::AddNode", "Varnel::Graph::GraphActions::AddPipe",
            "Varnel::Graph::GraphActions::ConnectApi", "Varnel::Graph::GraphActions::DisconnectApi",
            "Varnel::Graph::GraphActions::RemoveNode", "Varnel::Graph::GraphActions::RemovePipe",
            "Varnel::Graph::GraphActions::Start", "Varnel::Graph::GraphActions::Stop",
            "Varnel::Graph::GraphActions::RouteAction",
            "Varnel::Graph::NodeActions::StartExecution"));
    EXPECT_THAT(Names(GetStoreNodeConverters()),
                UnorderedElementsAre("Varnel::Graph::StoreActions::SetDiscardData",
                                     "Varnel::Graph::StoreActions::SetWriteAllowed",
                                     "Varnel::Graph::NodeActions::StartSerialization",
                                     "Varnel::Graph::NodeActions::StartDeserialization"));
    EXPECT_THAT(Names(GetAnalyzerNodeConverters()),
                UnorderedElementsAre("Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzers",
                                     "Varnel::Graph::LegacyAnalyzerActions::LoadAnalyzersResult",
                                     "Varnel::Graph::LegacyAnalyzerActions::OpenDatabase",
                                     "Varnel::Graph::LegacyAnalyzerActions::SelectAnalyzer",
                                     "Varnel::Graph::LegacyAnalyzerActions::SetAnalyzerSettings",
                                     "Varnel::Graph::LegacyAnalyzerActions::StartAnalysis",
                                     "Varnel::Graph::LegacyAnalyzerActions::StartExport",
                                     "Varnel::Graph::LegacyAnalyzerActions::StopAnalysis",
                                     "Varnel::Graph::LegacyAnalyzerActions::StopExport",
                                     "Varnel::Graph::AnalyzerNodeState"));
}

// Two calls must not hand out the same converter objects, since each returned list owns its
// converters through unique_ptr; a shared object would be deleted twice. Both lists stay alive
// during the comparison, so an address cannot have been reused.
TEST(MessageRegistryTest, EachCallMakesAFreshConverterList) {
    auto first = GetGraphConverters();
    auto second = GetGraphConverters();
    // Guards the loop, which indexes the second list with positions of the first.
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_NE(first[i].get(), second[i].get());
    }
}

// Type names: the fully qualified name, one shared string per type.
TEST(MessageRegistryTest, TypeNamesAreFullyQualifiedAndShared) {
    // Holds the type id from the static accessor beside the one an object reports, and the text
    // both must stand for.
    struct NameCase {
        TypeId mFromAccessor;
        TypeId mFromObject;
        const char* mExpected;
    };
    // The objects are temporaries, destroyed before the loop runs, so an id must not depend on the
    // life of the object that gave it. Apart from SleepRequest, the types here are in none of the
    // converter sets: a type has its name whether or not it can be read from JSON.
    const std::vector<NameCase> cases = {
        {WorkRequest::TypeName(), WorkRequest().GetTypeId(), "Varnel::Graph::WorkRequest"},
        {SleepRequest::TypeName(), SleepRequest().GetTypeId(), "Varnel::Graph::SleepRequest"},
        {NodeActions::StopExecution::TypeName(), NodeActions::StopExecution().GetTypeId(),
         "Varnel::Graph::NodeActions::StopExecution"},
        {GraphActions::TrimData::TypeName(), GraphActions::TrimData().GetTypeId(),
         "Varnel::Graph::GraphActions::TrimData"},
        {GraphActions::SetWriteAllowedGraph::TypeName(),
         GraphActions::SetWriteAllowedGraph().GetTypeId(),
         "Varnel::Graph::GraphActions::SetWriteAllowedGraph"},
        {GraphActions::SetTriggerSourceGeneration::TypeName(),
         GraphActions::SetTriggerSourceGeneration().GetTypeId(),
         "Varnel::Graph::GraphActions::SetTriggerSourceGeneration"},
        {GraphActions::SerializeDataCollections::TypeName(),
         GraphActions::SerializeDataCollections().GetTypeId(),
         "Varnel::Graph::GraphActions::SerializeDataCollections"},
        {GraphActions::DeserializeDataCollections::TypeName(),
         GraphActions::DeserializeDataCollections().GetTypeId(),
         "Varnel::Graph::GraphActions::DeserializeDataCollections"},
    };
    for (const NameCase& name : cases) {
        SCOPED_TRACE(name.mExpected);
        // First the two ids are compared with each other, then the text behind one of them, so a
        // wrong name and two ids that differ show up as separate failures.
        EXPECT_EQ(name.mFromAccessor, name.mFromObject);
        EXPECT_EQ(*name.mFromAccessor, name.mExpected);
    }
    // Copies keep the type name.
    SleepRequest original(3);
    SleepRequest copy = original;
    EXPECT_EQ(copy.GetTypeId(), SleepRequest::TypeName());
}

} // namespace
} // namespace Varnel::Graph
