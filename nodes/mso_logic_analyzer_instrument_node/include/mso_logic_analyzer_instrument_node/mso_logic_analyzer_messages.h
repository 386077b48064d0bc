#pragma once

// The requests of the logic-analyzer instrument node and its one result,
// with their JSON forms ("type" first, then the member named below). Plain
// records; any thread.

#include "mso_device/records/digital_probe_configuration.h"
#include "mso_device_node/mso_device_messages.h"

#include "graph_messages/kernel_request.h"
#include "varnel_base/convertable_object.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>

namespace Varnel::Graph {

// "instrumentId": the MSO's id of the instrument (unsigned 64-bit; the node
// answers InvalidInstrumentId for an id above 255).
class ConnectToLogicAnalyzerInstrument : public KernelRequest {
public:
    static TypeId TypeName();
    ConnectToLogicAnalyzerInstrument();
    ~ConnectToLogicAnalyzerInstrument() override;
    ConnectToLogicAnalyzerInstrument(const ConnectToLogicAnalyzerInstrument&) = default;
    ConnectToLogicAnalyzerInstrument& operator=(const ConnectToLogicAnalyzerInstrument&) = default;

    uint64_t mInstrumentId = 0;
};

// "configuration": a single-ended probe's configuration.
class ConfigureLogicAnalyzer : public KernelRequest {
public:
    static TypeId TypeName();
    ConfigureLogicAnalyzer();
    ~ConfigureLogicAnalyzer() override;
    ConfigureLogicAnalyzer(const ConfigureLogicAnalyzer&) = default;
    ConfigureLogicAnalyzer& operator=(const ConfigureLogicAnalyzer&) = default;

    DigitalProbeConfiguration mConfiguration;
};

// "configuration": a differential probe's configuration.
class ConfigureDiffDigitalProbe : public KernelRequest {
public:
    static TypeId TypeName();
    ConfigureDiffDigitalProbe();
    ~ConfigureDiffDigitalProbe() override;
    ConfigureDiffDigitalProbe(const ConfigureDiffDigitalProbe&) = default;
    ConfigureDiffDigitalProbe& operator=(const ConfigureDiffDigitalProbe&) = default;

    DiffDigitalProbeConfiguration mConfiguration;
};

// "error".
class LogicAnalyzerInstrumentResult : public ConvertableObject {
public:
    static TypeId TypeName();
    LogicAnalyzerInstrumentResult();
    ~LogicAnalyzerInstrumentResult() override;
    LogicAnalyzerInstrumentResult(const LogicAnalyzerInstrumentResult&) = default;
    LogicAnalyzerInstrumentResult& operator=(const LogicAnalyzerInstrumentResult&) = default;

    MsoError mError = MsoError::NoError;
};

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::ConnectToLogicAnalyzerInstrument>(Graph::ConnectToLogicAnalyzerInstrument& target,
                                                        SerializeData& data);
template <> void Serialize<Graph::ConfigureLogicAnalyzer>(Graph::ConfigureLogicAnalyzer& target, SerializeData& data);
template <>
void Serialize<Graph::ConfigureDiffDigitalProbe>(Graph::ConfigureDiffDigitalProbe& target, SerializeData& data);
template <>
void Serialize<Graph::LogicAnalyzerInstrumentResult>(Graph::LogicAnalyzerInstrumentResult& target,
                                                     SerializeData& data);
} // namespace Varnel
