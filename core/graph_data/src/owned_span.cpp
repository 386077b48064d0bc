#include "graph_data/owned_span.h"

#include "varnel_base/assertions.h"
#include "varnel_base/type_name.h"

#include <string>
#include <utility>

namespace Varnel::Graph {

namespace {

template <typename T> constexpr const char* kElementName = nullptr;
template <> constexpr const char* kElementName<int8_t> = "int8_t";
template <> constexpr const char* kElementName<uint8_t> = "uint8_t";
template <> constexpr const char* kElementName<int16_t> = "int16_t";
template <> constexpr const char* kElementName<uint16_t> = "uint16_t";
template <> constexpr const char* kElementName<int32_t> = "int32_t";
template <> constexpr const char* kElementName<uint32_t> = "uint32_t";
template <> constexpr const char* kElementName<float> = "float";
template <> constexpr const char* kElementName<double> = "double";
template <> constexpr const char* kElementName<int64_t> = "int64_t";
template <> constexpr const char* kElementName<uint64_t> = "uint64_t";

} // namespace

template <typename T>
VARNEL_DEFINE_TYPE_NAME(OwnedSpan<T>,
                        std::string("Varnel::Graph::OwnedSpan<") + kElementName<T> + ">")

template <typename T>
OwnedSpan<T>::OwnedSpan() : Data(TypeName()) {}

template <typename T>
OwnedSpan<T>::OwnedSpan(T* elements, std::size_t count, ReleaseFunction release)
    : Data(TypeName()), mRelease(std::move(release)) {
    VARNEL_ASSERT(elements != nullptr || count == 0);
    mSpan = gsl::span<T>(elements, count);
}

template <typename T>
OwnedSpan<T>::OwnedSpan(std::vector<T> elements) : Data(TypeName()) {
    // Moving the vector into the function keeps its storage where it is.
    mSpan = gsl::span<T>(elements.data(), elements.size());
    mRelease = [owned = std::move(elements)](T* /*elements*/) mutable { owned.clear(); };
}

template <typename T>
OwnedSpan<T>::OwnedSpan(OwnedSpan&& other) noexcept
    : Data(std::move(other)),
      mSpan(std::exchange(other.mSpan, gsl::span<T>())),
      mRelease(std::exchange(other.mRelease, nullptr)) {}

template <typename T>
OwnedSpan<T>::~OwnedSpan() {
    ReleaseFunction release = std::move(mRelease);
    mRelease = nullptr;
    if (release && mSpan.data() != nullptr) {
        T* const elements = mSpan.data();
        mSpan = gsl::span<T>();
        release(elements);
    }
    // `release`, and with it whatever it owns, goes here.
}

template <typename T>
uint64_t OwnedSpan<T>::SizeInBytes() const {
    return mSpan.size_bytes();
}

template class OwnedSpan<int8_t>;
template class OwnedSpan<uint8_t>;
template class OwnedSpan<int16_t>;
template class OwnedSpan<uint16_t>;
template class OwnedSpan<int32_t>;
template class OwnedSpan<uint32_t>;
template class OwnedSpan<float>;
template class OwnedSpan<double>;
template class OwnedSpan<int64_t>;
template class OwnedSpan<uint64_t>;

} // namespace Varnel::Graph
