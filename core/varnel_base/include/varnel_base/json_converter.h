#pragma once

// Converters turn one concrete ConvertableObject class into JSON and back;
// the registry owns converters by type id and transfers any ConvertableObject,
// choosing the converter by the object's type id when writing and by the
// JSON's "/type" when reading.

#include "varnel_base/convertable_object.h"
#include "varnel_base/serialize_data.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Varnel {

class JsonConverterRegistry;

class Converter {
public:
    explicit Converter(const TypeId& typeId);
    virtual ~Converter() = 0;

    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    [[nodiscard]] TypeId GetTypeId() const;
    [[nodiscard]] const std::string& GetTypeName() const;

private:
    std::unique_ptr<TypeId> mTypeId;
};

class JsonConverter : public Converter {
public:
    explicit JsonConverter(const TypeId& typeId);
    ~JsonConverter() override;

    // Writing (`data` has an allocator): writes the object that `object` holds.
    // Reading: creates the object, stores it into `object` (overwriting the
    // pointer without destroying what it held) and fills it from `data`.
    virtual void Transfer(std::unique_ptr<ConvertableObject>& object, SerializeData& data,
                          JsonConverterRegistry& registry) = 0;
};

// Writes the member "/type" with the object's type name, or when reading checks
// it: std::runtime_error "serialization: incorrect type id. expected: <name>,
// actual: <read>".
void SerializeTypeId(const ConvertableObject& object, SerializeData& data);

// The converter of a class T (default-constructible, with T::TypeName() and a
// Serialize<T> transfer): "/type" first, then T's members.
template <typename T>
class SerializeConverter : public JsonConverter {
public:
    SerializeConverter() : JsonConverter(T::TypeName()) {}

    void Transfer(std::unique_ptr<ConvertableObject>& object, SerializeData& data,
                  JsonConverterRegistry& /*registry*/) override {
        if (!data.IsWriting()) {
            // The registry always passes a temporary that does not own its
            // pointer; see JsonConverterRegistry::Transfer.
            object.release();
            object.reset(new T());
        }
        T& typed = dynamic_cast<T&>(*object);  // std::bad_cast for another class
        SerializeTypeId(typed, data);
        Serialize<T>(typed, data);
    }
};

// Owns converters, at most one per type id; converters are never removed, so
// references returned by FindConverter stay valid for the registry's life.
// Any number of threads may transfer at once; converters run without the lock
// and may call back into the registry for nested objects.
class JsonConverterRegistry {
public:
    JsonConverterRegistry();
    ~JsonConverterRegistry();

    JsonConverterRegistry(const JsonConverterRegistry&) = delete;
    JsonConverterRegistry& operator=(const JsonConverterRegistry&) = delete;

    // The first registration of a type id wins, and so does the first of a
    // name; a duplicate is destroyed without an error. Throws "Cannot
    // UniquePtrCast nullptr" or "UniquePtrCast failed" for a null converter or
    // one that is not a JsonConverter.
    void AddConverter(std::unique_ptr<Converter> converter);
    // Registers in order, moving each element out; a failure leaves the later
    // elements in the vector.
    void AddConverters(std::vector<std::unique_ptr<Converter>>& converters);

    // Throw std::runtime_error "Could not find appropriate Converter for
    // provided JSON type: <name>".
    [[nodiscard]] JsonConverter& FindConverter(TypeId typeId);
    [[nodiscard]] JsonConverter& FindConverter(const char* typeName);

    // Writes `object` into `data`, or reads a new object into `object`. A
    // failed read leaves `object` holding exactly what it held.
    void Transfer(std::unique_ptr<ConvertableObject>& object, SerializeData& data);
    void Transfer(std::shared_ptr<const ConvertableObject>& object, SerializeData& data);

private:
    JsonConverter& FindConverterByName(const std::string& typeName);
    JsonConverter& ConverterFor(const ConvertableObject* object, SerializeData& data);
    // Runs the converter on a temporary holding `previous`; returns the object
    // a read created, or null when the pointer did not change.
    std::unique_ptr<ConvertableObject> RunConverter(JsonConverter& converter,
                                                    ConvertableObject* previous,
                                                    SerializeData& data);

    std::mutex mMutex;  // guards both maps
    std::unordered_map<TypeId, std::unique_ptr<JsonConverter>> mConverters;
    std::unordered_map<std::string, TypeId> mTypeIdsByName;
};

} // namespace Varnel
