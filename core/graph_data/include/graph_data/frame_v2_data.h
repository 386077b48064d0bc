#pragma once

// One decoded analyzer frame as the frame database stores it and as render and
// frame-search results carry it: a type text, a time interval and an ordered
// list of named, typed fields. Plain value; the frame database reuses it.
//
// JSON form: {"type": text, "graphInterval": {...}, "data": {name: value...}}
// where a value is a string (text), {"type": "int64_t", "value": "<decimal>"}
// (int64), an array of unsigned integers (bytes), a number (double) or a
// boolean. Reading turns every JSON number into a double field and skips
// members whose value is null.

#include "graph_data/byte_string.h"

#include "varnel_base/graph_time.h"
#include "varnel_base/serialize_data.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <variant>

namespace Varnel::Graph {

// Alternatives in this index order: text, int64, bytes, double, bool. The
// frame query model and the typed columns rely on the order.
using FrameV2Value = std::variant<std::string, int64_t, ByteString, double, bool>;

struct FrameV2Field {
    std::string mName;
    FrameV2Value mValue;

    [[nodiscard]] bool operator==(const FrameV2Field& other) const = default;
};

// The fields of one frame, in order: a small vector with room for
// kInlineCapacity fields in place. Its storage is one of three kinds: in
// place, an array of its own on the heap, or raw memory another owner lends
// (UseLentStorage; a frame collection's page does, so that a frame's fields
// need no heap allocation of their own). Lent memory is never freed nor
// handed on by the list: moving out of such a list moves the fields one by
// one into the target's own storage, and growing past the lent capacity
// moves them to a heap array. clear() and resize() keep the storage.
class FrameV2Fields {
public:
    using value_type = FrameV2Field;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = FrameV2Field&;
    using const_reference = const FrameV2Field&;
    using pointer = FrameV2Field*;
    using const_pointer = const FrameV2Field*;
    using iterator = FrameV2Field*;
    using const_iterator = const FrameV2Field*;

    static constexpr size_type kInlineCapacity = 2;

    FrameV2Fields() noexcept = default;
    FrameV2Fields(std::initializer_list<FrameV2Field> fields);
    FrameV2Fields(const FrameV2Fields& other);
    FrameV2Fields(FrameV2Fields&& other) noexcept;
    FrameV2Fields& operator=(const FrameV2Fields& other);
    FrameV2Fields& operator=(FrameV2Fields&& other) noexcept;
    FrameV2Fields& operator=(std::initializer_list<FrameV2Field> fields);
    ~FrameV2Fields();

    [[nodiscard]] size_type size() const { return mSize; }
    [[nodiscard]] bool empty() const { return mSize == 0; }
    [[nodiscard]] size_type capacity() const { return mCapacity; }
    [[nodiscard]] FrameV2Field* data() { return StorageKind() == Kind::Inline ? InlineFields() : mExternal; }
    [[nodiscard]] const FrameV2Field* data() const { return StorageKind() == Kind::Inline ? InlineFields() : mExternal; }
    [[nodiscard]] iterator begin() { return data(); }
    [[nodiscard]] iterator end() { return data() + mSize; }
    [[nodiscard]] const_iterator begin() const { return data(); }
    [[nodiscard]] const_iterator end() const { return data() + mSize; }
    [[nodiscard]] const_iterator cbegin() const { return begin(); }
    [[nodiscard]] const_iterator cend() const { return end(); }
    [[nodiscard]] FrameV2Field& operator[](size_type index) { return data()[index]; }
    [[nodiscard]] const FrameV2Field& operator[](size_type index) const { return data()[index]; }
    // Throws std::out_of_range for an index at or past size().
    [[nodiscard]] FrameV2Field& at(size_type index);
    [[nodiscard]] const FrameV2Field& at(size_type index) const;
    [[nodiscard]] FrameV2Field& front() { return data()[0]; }
    [[nodiscard]] const FrameV2Field& front() const { return data()[0]; }
    [[nodiscard]] FrameV2Field& back() { return data()[mSize - 1]; }
    [[nodiscard]] const FrameV2Field& back() const { return data()[mSize - 1]; }

    void push_back(const FrameV2Field& field);
    void push_back(FrameV2Field&& field);
    template <typename... Args>
    FrameV2Field& emplace_back(Args&&... args)
    {
        FrameV2Field field(std::forward<Args>(args)...);
        push_back(std::move(field));
        return back();
    }
    // Throws std::length_error beyond max_size().
    void reserve(size_type capacity);
    // New fields are default constructed.
    void resize(size_type size);
    void pop_back();
    void clear() noexcept;
    template <typename InputIt>
    void assign(InputIt first, InputIt last)
    {
        clear();
        for (; first != last; ++first) {
            push_back(FrameV2Field(*first));
        }
    }

    [[nodiscard]] static constexpr size_type max_size() { return size_type{1} << 30; }

    // Takes `capacity` fields of raw memory at `storage` for its fields:
    // the memory must stay in place and outlive this list (or its next
    // change of storage). Only an empty list with no heap array takes it;
    // returns false otherwise.
    bool UseLentStorage(FrameV2Field* storage, size_type capacity) noexcept;
    // Heap bytes of the list's own array; lent and in-place storage count 0.
    [[nodiscard]] size_type HeapBytes() const
    {
        return StorageKind() == Kind::Heap ? mCapacity * sizeof(FrameV2Field) : 0;
    }

    [[nodiscard]] bool operator==(const FrameV2Fields& other) const;

private:
    enum class Kind : uint8_t { Inline, Heap, Lent };

    [[nodiscard]] FrameV2Field* InlineFields() { return std::launder(reinterpret_cast<FrameV2Field*>(mInline)); }
    [[nodiscard]] const FrameV2Field* InlineFields() const
    {
        return std::launder(reinterpret_cast<const FrameV2Field*>(mInline));
    }
    // Moves the fields to a heap array of `capacity` (at least size()).
    void Reallocate(size_type capacity);
    // Makes room for one more field.
    void Grow();
    // Destroys the fields and frees a heap array: in place and empty again.
    void Reset() noexcept;

    [[nodiscard]] Kind StorageKind() const { return static_cast<Kind>(mKind); }
    void SetStorage(Kind kind, size_type capacity)
    {
        mKind = static_cast<uint32_t>(kind);
        mCapacity = static_cast<uint32_t>(capacity);
    }

    uint32_t mSize = 0;
    // Capacity and kind share one word, so that the list is no bigger than
    // its in-place room and one pointer-sized header.
    uint32_t mCapacity : 30 = kInlineCapacity;
    uint32_t mKind : 2 = static_cast<uint32_t>(Kind::Inline);
    union {
        FrameV2Field* mExternal;  // the heap or lent array
        alignas(FrameV2Field) unsigned char mInline[kInlineCapacity * sizeof(FrameV2Field)];
    };
};

struct FrameV2Data {
    std::string mType;
    GraphInterval mGraphInterval;
    // Field names need not be unique; every field is kept, in order.
    FrameV2Fields mData;

    [[nodiscard]] bool operator==(const FrameV2Data& other) const = default;
};

} // namespace Varnel::Graph

namespace Varnel {

// Reading throws std::runtime_error "FrameV2Data json data object must exist
// and be an object" when "/data" is missing or not an object, and
// "FrameV2 int64 field has invalid type string" for an integer object whose
// "type" is not "int64_t"; a missing "type" or "value" in such an object fails
// with the string reader's error. A failed read leaves what was read so far.
template <> void Serialize<Graph::FrameV2Data>(Graph::FrameV2Data& target, SerializeData& data);

} // namespace Varnel
