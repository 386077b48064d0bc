/*
 * Gives the node's three requests and its result their type names and their JSON fields. The
 * constructors pass the type name to the base class, and the Serialize specializations bind one
 * member each to a path in the JSON object.
 */
#include "mso_logic_analyzer_instrument_node/mso_logic_analyzer_messages.h"

#include "varnel_base/type_name.h"

namespace Varnel::Graph {

// These strings are the "type" values clients send and receive, so changing one breaks the
// requests that use it.
VARNEL_DEFINE_TYPE_NAME(ConnectToLogicAnalyzerInstrument, "Varnel::Graph::ConnectToLogicAnalyzerInstrument")
ConnectToLogicAnalyzerInstrument::ConnectToLogicAnalyzerInstrument() : KernelRequest(TypeName()) {}
ConnectToLogicAnalyzerInstrument::~ConnectToLogicAnalyzerInstrument() = default;

VARNEL_DEFINE_TYPE_NAME(ConfigureLogicAnalyzer, "Varnel::Graph::ConfigureLogicAnalyzer")
ConfigureLogicAnalyzer::ConfigureLogicAnalyzer() : KernelRequest(TypeName()) {}
ConfigureLogicAnalyzer::~ConfigureLogicAnalyzer() = default;

VARNEL_DEFINE_TYPE_NAME(ConfigureDiffDigitalProbe, "Varnel::Graph::ConfigureDiffDigitalProbe")
ConfigureDiffDigitalProbe::ConfigureDiffDigitalProbe() : KernelRequest(TypeName()) {}
ConfigureDiffDigitalProbe::~ConfigureDiffDigitalProbe() = default;

VARNEL_DEFINE_TYPE_NAME(LogicAnalyzerInstrumentResult, "Varnel::Graph::LogicAnalyzerInstrumentResult")
LogicAnalyzerInstrumentResult::LogicAnalyzerInstrumentResult() : ConvertableObject(TypeName()) {}
LogicAnalyzerInstrumentResult::~LogicAnalyzerInstrumentResult() = default;

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::ConnectToLogicAnalyzerInstrument>(Graph::ConnectToLogicAnalyzerInstrument& target,
                                                        SerializeData& data)
{
    // Read at full width, so that an id such as 256 reaches the node and is refused there instead
    // of being cut to 0.
    SerializeField(target.mInstrumentId, "/instrumentId", data);
}

template <>
void Serialize<Graph::ConfigureLogicAnalyzer>(Graph::ConfigureLogicAnalyzer& target, SerializeData& data)
{
    // ConfigureDiffDigitalProbe uses the same path, so the two requests are told apart by their
    // type name and not by the field.
    SerializeField(target.mConfiguration, "/configuration", data);
}

template <>
void Serialize<Graph::ConfigureDiffDigitalProbe>(Graph::ConfigureDiffDigitalProbe& target, SerializeData& data)
{
    SerializeField(target.mConfiguration, "/configuration", data);
}

template <>
void Serialize<Graph::LogicAnalyzerInstrumentResult>(Graph::LogicAnalyzerInstrumentResult& target,
                                                     SerializeData& data)
{
    // Defaults to NoError; the handlers set it just for a refusal.
    SerializeField(target.mError, "/error", data);
}

} // namespace Varnel
