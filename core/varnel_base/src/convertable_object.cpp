/*
 * Gives each object its type id through a shared internals record, and holds helpers that name an
 * id or throw for a failed pointer cast.
 */
#include "varnel_base/convertable_object.h"

namespace Varnel {

const std::string& TypeNameOrEmpty(TypeId typeId) {
    // Static, so the reference returned for a null id outlives the call.
    static const std::string empty;
    return typeId == nullptr ? empty : *typeId;
}

ConvertableObject::ConvertableObject(TypeId typeId)
    : mInternals(std::make_shared<Detail::ConvertableObjectInternals>(
          Detail::ConvertableObjectInternals{typeId})) {}

ConvertableObject::~ConvertableObject() = default;

TypeId ConvertableObject::GetTypeId() const {
    return mInternals->mTypeId;
}

namespace Detail {

void ThrowUniquePtrCastNull() {
    throw std::runtime_error("Cannot UniquePtrCast nullptr");
}

void ThrowUniquePtrCastFailed() {
    throw std::runtime_error("UniquePtrCast failed");
}

} // namespace Detail

} // namespace Varnel
