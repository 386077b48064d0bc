#pragma once

// The base of every message, request, node state and data record of the
// graph. It carries one thing, the type id of the concrete class, which tags
// the object's JSON form ("/type"), names it in error messages and selects its
// converter.
//
// A type id is the address of a static std::string holding the class's fully
// qualified name ("Varnel::Graph::DigitalData"). Ids are compared and hashed
// by address, never by text. Every concrete class declares
//
//     static TypeId TypeName();
//
// defines it with VARNEL_DEFINE_TYPE_NAME (varnel_base/type_name.h) in its
// .cpp, or with VARNEL_TYPE_NAME in the class body where it has no .cpp, and
// passes TypeName() down to the ConvertableObject constructor. The text is
// the name in the JSON form, so it never changes once a class is released.

#include <memory>
#include <stdexcept>
#include <string>

namespace Varnel {

using TypeId = const std::string*;

// The text a type id points to, or an empty string for the empty (null) id.
[[nodiscard]] const std::string& TypeNameOrEmpty(TypeId typeId);

namespace Detail {
struct ConvertableObjectInternals {
    TypeId mTypeId = nullptr;
};
} // namespace Detail

// Copies share one immutable body, so copying never copies the type name.
// A moved-from object may only be destroyed or assigned to.
class ConvertableObject {
public:
    virtual ~ConvertableObject() = 0;

    [[nodiscard]] TypeId GetTypeId() const;

protected:
    explicit ConvertableObject(TypeId typeId);
    ConvertableObject(const ConvertableObject&) = default;
    ConvertableObject& operator=(const ConvertableObject&) = default;
    ConvertableObject(ConvertableObject&&) noexcept = default;
    ConvertableObject& operator=(ConvertableObject&&) noexcept = default;

private:
    std::shared_ptr<const Detail::ConvertableObjectInternals> mInternals;
};

namespace Detail {
[[noreturn]] void ThrowUniquePtrCastNull();
[[noreturn]] void ThrowUniquePtrCastFailed();
} // namespace Detail

// Moves ownership to a std::unique_ptr of a derived class after testing the
// object's dynamic type. Throws std::runtime_error "Cannot UniquePtrCast nullptr"
// or "UniquePtrCast failed"; on failure `source` keeps its object.
template <typename To, typename From>
std::unique_ptr<To> UniquePtrCast(std::unique_ptr<From>& source) {
    if (!source) {
        Detail::ThrowUniquePtrCastNull();
    }
    To* target = dynamic_cast<To*>(source.get());
    if (target == nullptr) {
        Detail::ThrowUniquePtrCastFailed();
    }
    source.release();
    return std::unique_ptr<To>(target);
}

} // namespace Varnel
