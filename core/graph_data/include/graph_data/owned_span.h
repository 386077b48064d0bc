#pragma once

// OwnedSpan<T>: a graph record over a block of memory that somebody else
// allocated, plus the action that gives the memory back. A producer hands a
// buffer to the graph without copying it; the memory goes back exactly once,
// when the last reference to the record is dropped, on whichever thread drops
// it. The system sends raw device transfers as OwnedSpan<uint8_t>.
//
// Instantiated for int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
// float, double, int64_t and uint64_t; the type name is
// "Varnel::Graph::OwnedSpan<uint8_t>" and so on. No JSON form.

#include "graph_data/data.h"

#include <gsl/span>

#include <cstdint>
#include <functional>
#include <vector>

namespace Varnel::Graph {

template <typename T>
class OwnedSpan : public Data {
public:
    // Called once with the span's pointer when the record is destroyed; must
    // be callable from any thread.
    using ReleaseFunction = std::function<void(T*)>;

    static TypeId TypeName();

    // An empty span without a release function.
    OwnedSpan();
    // Covers `count` elements at `elements` (null only with a count of 0).
    // `release` may be empty.
    OwnedSpan(T* elements, std::size_t count, ReleaseFunction release);
    // Covers the vector's elements without copying them; the release function
    // owns the vector and frees its storage when the record goes.
    explicit OwnedSpan(std::vector<T> elements);
    // Takes over span and release function; `other` is left empty.
    OwnedSpan(OwnedSpan&& other) noexcept;
    OwnedSpan(const OwnedSpan&) = delete;
    OwnedSpan& operator=(const OwnedSpan&) = delete;
    OwnedSpan& operator=(OwnedSpan&&) = delete;
    // Calls the release function with the span's pointer when both are set.
    ~OwnedSpan() override;

    // The span's size in bytes (for uint8_t, its element count).
    [[nodiscard]] uint64_t SizeInBytes() const override;

    // The elements. Once the record is shared they are read-only.
    [[nodiscard]] gsl::span<T> GetSpan() const { return mSpan; }

private:
    gsl::span<T> mSpan;
    ReleaseFunction mRelease;
};

extern template class OwnedSpan<int8_t>;
extern template class OwnedSpan<uint8_t>;
extern template class OwnedSpan<int16_t>;
extern template class OwnedSpan<uint16_t>;
extern template class OwnedSpan<int32_t>;
extern template class OwnedSpan<uint32_t>;
extern template class OwnedSpan<float>;
extern template class OwnedSpan<double>;
extern template class OwnedSpan<int64_t>;
extern template class OwnedSpan<uint64_t>;

using OwnedByteSpan = OwnedSpan<uint8_t>;

} // namespace Varnel::Graph
