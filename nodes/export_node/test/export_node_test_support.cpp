/*
 * Builds JSON text for export actions and node states by hand, and fills a DataCollectionManager
 * with small 1 kHz channels of known content. TimeJson supplies the time values that
 * IntervalMember and ActionJson::Text embed, while reading and writing messages share one
 * converter registry. Strings are spliced in without escaping, so a path or label that needs
 * escapes must arrive already escaped.
 */
#include "export_node_test_support.h"

#include "digital_data_testing/digital_test_support.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "export_node/export_node.h"
#include "test_support/json_test_util.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace Varnel::Graph::Testing {

namespace {

const SamplingConfiguration kRate{1000.0, kCaptureStart};

std::string JoinList(const std::vector<std::string>& elements)
{
    std::string text = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        text += (i == 0 ? "" : ",") + elements[i];
    }
    return text + "]";
}

JsonConverterRegistry& Registry()
{
    // The lambda initialises a static, so it runs once, on the first call, and later calls reuse
    // the filled registry.
    static JsonConverterRegistry registry;
    static const bool filled = [] {
        auto converters = ExportNode::GetConverters();
        registry.AddConverters(converters);
        return true;
    }();
    (void)filled;
    return registry;
}

} // namespace

std::string TimeJson(double seconds)
{
    GraphTime time = kCaptureStart + seconds;
    return Varnel::Testing::WriteJson(time);
}

std::string IntervalMember(double begin, double end)
{
    return fmt::format(R"(,"graphInterval":{{"begin":{},"end":{}}})", TimeJson(begin), TimeJson(end));
}

std::string ChannelJson(const std::string& dataId, const std::string& label, const std::string& binaryPath)
{
    // The arguments follow the order of the JSON members, path before label, which differs from
    // the parameter order.
    return fmt::format(R"({{"dataId":{{"value":"{}"}},"description":{{"binaryFilepath":"{}","label":"{}"}}}})",
                       dataId, binaryPath, label);
}

std::string AnalogChannelJson(const std::string& dataId, const std::string& label, double gain, double offset,
                              const std::string& binaryPath)
{
    return fmt::format(R"({{"dataId":{{"value":"{}"}},"description":{{"binaryFilepath":"{}","label":"{}",)"
                       R"("gain":{},"offset":{}}}}})",
                       dataId, binaryPath, label, gain, offset);
}

std::string ActionJson::Text() const
{
    // Doubled braces print as single ones. mExtra lands directly after zeroTime, which is why its
    // text has to bring its own comma; the list vectors already hold finished JSON elements.
    return fmt::format(R"({{"type":"Varnel::Graph::ExportActions::ExportData","format":"{}",)"
                       R"("analogCsvFilepath":"{}","digitalCsvFilepath":"{}",)"
                       R"("analogChannels":{},"digitalChannels":{},"waveformChannels":{},)"
                       R"("digitalBinaryVersion":"GapSupport","exportIntersectionOfData":{},)"
                       R"("analogDownsample":{},"useWallClockTime":false,"zeroTime":{}{}}})",
                       mFormat, mAnalogCsv, mDigitalCsv, JoinList(mAnalog), JoinList(mDigital), JoinList(mWaveform),
                       mIntersection, mDownsample, TimeJson(0.0), mExtra);
}

std::unique_ptr<ConvertableObject> ReadExportMessage(const std::string& json)
{
    return Varnel::Testing::ReadMessage(Registry(), json);
}

std::string WriteExportState(const ExportNodeState& state)
{
    ExportNodeState copy = state;
    return Varnel::Testing::WriteMessage(Registry(), copy);
}

std::string StateJson(const char* status, const char* progress, const std::string& error)
{
    // progress goes in without quotes, so it must be valid JSON by itself, such as 0.5.
    return fmt::format(R"({{"type":"Varnel::Graph::ExportNodeState","status":"{}","exportProgress":{},)"
                       R"("errorMessage":"{}"}})",
                       status, progress, error);
}

void AddDigital(DataCollectionManager& manager, const std::string& id, double beginSeconds,
                const std::vector<int64_t>& runs)
{
    auto collection = manager.FindOrCreate_Digital(DataId(id));
    auto writer = collection->GetWriter();
    writer.SetSamplingConfiguration(kRate);
    // The start is expressed as a sample number: 0.5 s becomes sample 500, and a fraction of a
    // sample is cut off.
    writer.SetNextSampleNumber(static_cast<int64_t>(beginSeconds * 1000.0));
    writer.PushBack(MakeDigitalData(runs, Digital::BitState::Low));
}

void AddAnalog(DataCollectionManager& manager, const std::string& id, double beginSeconds, int count)
{
    auto collection = manager.FindOrCreate_Analog(DataId(id));
    // Unlike AddDigital, which moves the sample number, this moves the start time in the sampling
    // configuration.
    collection->SetSamplingConfiguration({1000.0, kCaptureStart + beginSeconds});
    auto codes = std::make_shared<std::vector<int16_t>>();
    for (int i = 0; i < count; ++i) {
        // A code equals its index up to 32767, so count can be at most 32768 for that to hold.
        codes->push_back(static_cast<int16_t>(i));
    }
    EXPECT_TRUE(collection->PushBack(std::make_shared<const AnalogData>(std::move(codes))));
}

} // namespace Varnel::Graph::Testing
