/*
 * Finds the converter for a polymorphic object and lets it read or write that object. The registry
 * keeps converters by type id, with a second map from type name to id, and one mutex guards both.
 * Transfer looks the converter up by the object's id when writing, or by the stored "/type" name
 * when reading, then runs it through RunConverter. The lock is not held during that run, so a
 * converter can use the registry it receives for nested objects.
 */
#include "varnel_base/json_converter.h"

#include "varnel_base/assertions.h"

#include <stdexcept>

namespace Varnel {

namespace {

[[noreturn]] void ThrowConverterNotFound(const std::string& name) {
    throw std::runtime_error("Could not find appropriate Converter for provided JSON type: " + name);
}

} // namespace

Converter::Converter(const TypeId& typeId) : mTypeId(std::make_unique<TypeId>(typeId)) {}

Converter::~Converter() = default;

TypeId Converter::GetTypeId() const {
    return *mTypeId;
}

const std::string& Converter::GetTypeName() const {
    return TypeNameOrEmpty(*mTypeId);
}

JsonConverter::JsonConverter(const TypeId& typeId) : Converter(typeId) {}

JsonConverter::~JsonConverter() = default;

// Writing stores the type name; reading compares the stored name with the object's own and throws
// if they differ.
void SerializeTypeId(const ConvertableObject& object, SerializeData& data) {
    const std::string& expected = TypeNameOrEmpty(object.GetTypeId());
    if (data.IsWriting()) {
        std::string name = expected;
        SerializeField(name, "/type", data);
        return;
    }
    std::string actual;
    SerializeField(actual, "/type", data);
    if (actual != expected) {
        throw std::runtime_error("serialization: incorrect type id. expected: " + expected +
                                 ", actual: " + actual);
    }
}

JsonConverterRegistry::JsonConverterRegistry() = default;
JsonConverterRegistry::~JsonConverterRegistry() = default;

void JsonConverterRegistry::AddConverter(std::unique_ptr<Converter> converter) {
    std::unique_ptr<JsonConverter> jsonConverter = UniquePtrCast<JsonConverter>(converter);
    // Read before the converter is moved into the map below.
    const TypeId typeId = jsonConverter->GetTypeId();
    std::unique_ptr<JsonConverter> duplicate;
    {
        std::lock_guard lock(mMutex);
        // The first converter for an id stays. An empty slot is inserted first, so ownership moves
        // into the map only if the id was new.
        const auto [position, inserted] = mConverters.try_emplace(typeId, nullptr);
        if (inserted) {
            position->second = std::move(jsonConverter);
        } else {
            duplicate = std::move(jsonConverter);
        }
        mTypeIdsByName.try_emplace(TypeNameOrEmpty(typeId), typeId);
    }
    // `duplicate` is destroyed here, outside the lock.
}

// The elements passed on are left null but stay in the vector. If one registration throws, the
// earlier converters remain registered.
void JsonConverterRegistry::AddConverters(std::vector<std::unique_ptr<Converter>>& converters) {
    for (auto& converter : converters) {
        AddConverter(std::move(converter));
    }
}

JsonConverter& JsonConverterRegistry::FindConverter(TypeId typeId) {
    std::lock_guard lock(mMutex);
    const auto position = mConverters.find(typeId);
    if (position == mConverters.end()) {
        ThrowConverterNotFound(TypeNameOrEmpty(typeId));
    }
    // The reference is used after the lock is gone. It stays valid as the map grows, because the
    // map holds pointers and not the converters themselves.
    return *position->second;
}

JsonConverter& JsonConverterRegistry::FindConverter(const char* typeName) {
    return FindConverterByName(typeName);
}

JsonConverter& JsonConverterRegistry::FindConverterByName(const std::string& typeName) {
    std::lock_guard lock(mMutex);
    const auto name = mTypeIdsByName.find(typeName);
    if (name != mTypeIdsByName.end()) {
        const auto position = mConverters.find(name->second);
        if (position != mConverters.end()) {
            return *position->second;
        }
    }
    ThrowConverterNotFound(typeName);
}

JsonConverter& JsonConverterRegistry::ConverterFor(const ConvertableObject* object,
                                                   SerializeData& data) {
    if (data.IsWriting()) {
        VARNEL_ASSERT(object != nullptr, "cannot write a null object");
        return FindConverter(object->GetTypeId());
    }
    // When reading, the object may be null, since the choice rests on the stored name alone.
    std::string typeName;
    SerializeField(typeName, "/type", data);
    return FindConverterByName(typeName);
}

std::unique_ptr<ConvertableObject> JsonConverterRegistry::RunConverter(
    JsonConverter& converter, ConvertableObject* previous, SerializeData& data) {
    // Only borrows the previous object, which the caller still owns, so it must be released before
    // this pointer is destroyed. A null result tells Transfer to keep what it has.
    std::unique_ptr<ConvertableObject> temporary(previous);
    try {
        converter.Transfer(temporary, data, *this);
    } catch (...) {
        // The same release is needed on failure, or the caller's object would be deleted twice.
        if (temporary.get() == previous) {
            temporary.release();
        }
        throw;  // an object the converter created dies with `temporary`
    }
    if (temporary.get() == previous) {
        temporary.release();
    }
    return temporary;
}

void JsonConverterRegistry::Transfer(std::unique_ptr<ConvertableObject>& object,
                                     SerializeData& data) {
    JsonConverter& converter = ConverterFor(object.get(), data);
    std::unique_ptr<ConvertableObject> created = RunConverter(converter, object.get(), data);
    if (created) {
        object = std::move(created);
    }
}

void JsonConverterRegistry::Transfer(std::shared_ptr<const ConvertableObject>& object,
                                     SerializeData& data) {
    JsonConverter& converter = ConverterFor(object.get(), data);
    // Converters take a mutable object; writing never modifies it.
    std::unique_ptr<ConvertableObject> created =
        RunConverter(converter, const_cast<ConvertableObject*>(object.get()), data);
    if (created) {
        object = std::move(created);
    }
}

} // namespace Varnel
