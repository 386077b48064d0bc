#include "test_support/json_test_util.h"

#include "varnel_base/varnel_exception.h"

#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>

namespace Varnel::Testing {

rapidjson::Document ParseJson(std::string_view text) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError())
        << rapidjson::GetParseError_En(document.GetParseError()) << " in " << text;
    return document;
}

std::string ToJsonText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string Canonical(std::string_view text) {
    return ToJsonText(ParseJson(text));
}

std::string WriteMessage(JsonConverterRegistry& registry, ConvertableObject& object) {
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    // The registry takes a holder; lend it the object without ownership.
    std::unique_ptr<ConvertableObject> holder(&object);
    try {
        registry.Transfer(holder, data);
    } catch (...) {
        (void)holder.release();
        throw;
    }
    (void)holder.release();
    return data.GetValue() == nullptr ? std::string() : ToJsonText(*data.GetValue());
}

std::unique_ptr<ConvertableObject> ReadMessage(JsonConverterRegistry& registry,
                                               std::string_view text) {
    const rapidjson::Document document = ParseJson(text);
    SerializeData data(static_cast<const JsonValue*>(&document));
    std::unique_ptr<ConvertableObject> object;
    registry.Transfer(object, data);
    return object;
}

Failure CaptureFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const VarnelException& error) {
        return {Failure::Kind::VarnelException, error.message()};
    } catch (const std::invalid_argument& error) {
        return {Failure::Kind::InvalidArgument, error.what()};
    } catch (const std::out_of_range& error) {
        return {Failure::Kind::OutOfRange, error.what()};
    } catch (const std::runtime_error& error) {
        return {Failure::Kind::RuntimeError, error.what()};
    } catch (const std::exception& error) {
        return {Failure::Kind::Other, error.what()};
    }
    return {};
}

bool operator==(const Failure& a, const Failure& b) {
    return a.mKind == b.mKind && a.mText == b.mText;
}

void PrintTo(const Failure& failure, std::ostream* stream) {
    static const char* const kKinds[] = {"no failure",       "VarnelException",
                                         "runtime_error",    "invalid_argument",
                                         "out_of_range",     "other exception"};
    *stream << kKinds[static_cast<int>(failure.mKind)] << " \"" << failure.mText << "\"";
}

Failure VarnelError(std::string text) {
    return {Failure::Kind::VarnelException, std::move(text)};
}

Failure RuntimeError(std::string text) {
    return {Failure::Kind::RuntimeError, std::move(text)};
}

Failure InvalidArgument(std::string text) {
    return {Failure::Kind::InvalidArgument, std::move(text)};
}

Failure OutOfRange(std::string text) {
    return {Failure::Kind::OutOfRange, std::move(text)};
}

std::string DemangledName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

void ExpectFailures(const std::vector<ReadFailureCase>& cases) {
    for (const ReadFailureCase& testCase : cases) {
        SCOPED_TRACE(testCase.mName);
        EXPECT_EQ(CaptureFailure(testCase.mRead), testCase.mExpected);
    }
}

} // namespace Varnel::Testing
