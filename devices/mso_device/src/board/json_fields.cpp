/*
 * Moves records between JSON text and memory by setting up a rapidjson document and handing the
 * caller's callback a SerializeData context over it.
 */
#include "board/json_fields.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Varnel::MsoJson {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
} // namespace

void ReadJsonText(std::string_view text, const std::function<void(SerializeData&)>& read)
{
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        document.SetNull();
    }
    // The const pointer selects the reading context, as the allocator pointer selects the writing
    // one below. It points into the local document, so the callback must not keep it.
    SerializeData data(static_cast<const JsonValue*>(&document));
    read(data);
}

std::string WriteJsonText(const std::function<void(SerializeData&)>& write)
{
    rapidjson::Document document;
    // What the callback builds takes its memory from this document's allocator, so it has to be
    // printed before the document goes out of scope.
    SerializeData data(&document.GetAllocator());
    write(data);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (data.GetValue() == nullptr) {
        JsonValue().Accept(writer);  // a record that wrote nothing is null
    } else {
        data.GetValue()->Accept(writer);
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace Varnel::MsoJson
