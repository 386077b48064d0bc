#pragma once

// Helpers of the JSON tests: run a transfer into text, or from text.

#include "varnel_base/serialize_data.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace Varnel::Testing {

inline std::string JsonText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The JSON text of `value`, or "<none>" when the transfer produced no value.
template <typename T>
std::string WriteJson(T& value) {
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    Serialize<T>(value, data);
    return data.GetValue() == nullptr ? std::string("<none>") : JsonText(*data.GetValue());
}

// Parses `text` (NaN and Infinity allowed, to test their refusal) and reads
// it into `value`.
template <typename T>
void ReadJson(const std::string& text, T& value) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseNanAndInfFlag>(text.c_str(), text.size());
    if (document.HasParseError()) {
        throw std::logic_error("test JSON does not parse: " + text);
    }
    SerializeData data(&static_cast<const rapidjson::Value&>(document));
    Serialize<T>(value, data);
}

} // namespace Varnel::Testing

#include "varnel_base/varnel_exception.h"

#include <functional>
#include <stdexcept>

namespace Varnel::Testing {

// The kind and text of what `action` throws, "<no error>" when it does not.
inline std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const VarnelException& error) {
        return "VarnelException: " + error.message();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("exception: ") + error.what();
    }
    return "<no error>";
}

} // namespace Varnel::Testing
