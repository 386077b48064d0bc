#include "graph_data/frame_json_text.h"

#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fmt/format.h>

namespace Varnel::Graph {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

std::string PrintJsonText(const JsonValue& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>
        writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void ParseJsonText(std::string_view text, rapidjson::Document& document)
{
    document.Parse<rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        throw SerializationError(fmt::format("invalid JSON text at offset {}: {}",
                                             document.GetErrorOffset(),
                                             rapidjson::GetParseError_En(document.GetParseError())));
    }
}

std::string FrameV2DataToJsonText(const FrameV2Data& frame)
{
    rapidjson::Document document;
    SerializeData data(&document, &document.GetAllocator());
    // Writing does not change the frame; the transfer takes it by reference.
    Serialize<FrameV2Data>(const_cast<FrameV2Data&>(frame), data);
    return PrintJsonText(document);
}

void FrameV2DataFromJsonText(std::string_view text, FrameV2Data& frame)
{
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    rapidjson::Document document;
    ParseJsonText(text, document);
    SerializeData data(static_cast<const JsonValue*>(&document));
    Serialize<FrameV2Data>(frame, data);
}

} // namespace Varnel::Graph
