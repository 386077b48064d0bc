#pragma once

// JSON of export actions and the session data the export node tests export.

#include "export_node/export_node_messages.h"

#include "session/data_collection_manager.h"
#include "varnel_base/json_converter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph::Testing {

// Every capture of these tests starts here; times are seconds after it.
inline const GraphTime kCaptureStart(1'700'000'000'000, 0.0);

// The JSON form of a GraphTime `seconds` after kCaptureStart.
std::string TimeJson(double seconds);
// "graphInterval" member text: [begin, end] seconds after kCaptureStart.
std::string IntervalMember(double begin, double end);

// Channel list elements.
std::string ChannelJson(const std::string& dataId, const std::string& label, const std::string& binaryPath = "");
std::string AnalogChannelJson(const std::string& dataId, const std::string& label, double gain, double offset,
                              const std::string& binaryPath = "");

// An ExportData action as JSON; zeroTime is kCaptureStart.
struct ActionJson {
    std::string mFormat = "TextCsv";
    std::string mAnalogCsv;
    std::string mDigitalCsv;
    std::vector<std::string> mDigital;
    std::vector<std::string> mAnalog;
    std::vector<std::string> mWaveform;
    bool mIntersection = false;
    int32_t mDownsample = 1;
    // Further members, each with a leading comma ("graphInterval", "triggerId").
    std::string mExtra;

    [[nodiscard]] std::string Text() const;
};

// Reads an action or a state through the export node type's converters.
std::unique_ptr<ConvertableObject> ReadExportMessage(const std::string& json);
// Writes a state through the export node type's converters.
std::string WriteExportState(const ExportNodeState& state);
// The state's JSON text.
std::string StateJson(const char* status, const char* progress, const std::string& error);

// A 1 kHz digital channel from `beginSeconds`, low first, then alternating
// runs of the given sample counts.
void AddDigital(DataCollectionManager& manager, const std::string& id, double beginSeconds,
                const std::vector<int64_t>& runs);
// A 1 kHz analog channel from `beginSeconds` holding `count` codes 0, 1, 2, ...
void AddAnalog(DataCollectionManager& manager, const std::string& id, double beginSeconds, int count);

} // namespace Varnel::Graph::Testing
