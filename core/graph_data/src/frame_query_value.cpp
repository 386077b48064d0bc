#include "graph_data/frame_query_value.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace Varnel::Graph {

namespace {

std::optional<int64_t> ReadInteger(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || end != begin + text.size()) {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

std::optional<double> ReadDouble(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || end != begin + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> ReadBoolean(const std::string& text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

} // namespace

FrameQueryValue::FrameQueryValue(std::string text, std::optional<ByteString> bytes)
    : mStringValue(std::move(text)),
      mInt64Value(ReadInteger(mStringValue)),
      mDoubleValue(ReadDouble(mStringValue)),
      mBoolValue(ReadBoolean(mStringValue)),
      mByteArrayValue(std::move(bytes)) {}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::FrameQueryValue>(Graph::FrameQueryValue& target, SerializeData& data) {
    SerializeField(target.mStringValue, "/stringValue", data);
    SerializeField(target.mByteArrayValue, "/byteArrayValue", data);
    if (!data.IsWriting()) {
        target = Graph::FrameQueryValue(std::move(target.mStringValue),
                                        std::move(target.mByteArrayValue));
    }
}

} // namespace Varnel
