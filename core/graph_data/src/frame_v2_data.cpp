/*
 * Implements a growable list of named field values and the JSON form of the frame data that holds
 * it. The list keeps its elements in inline space, in a heap array it owns, or in memory lent by a
 * caller, and the storage kind decides what may be taken over on a move and what must be freed.
 * Slots below mSize hold live objects and those above are raw memory, so the methods construct
 * first and raise mSize afterwards. The Serialize function walks the list to write one JSON member
 * per field, and refills it through push_back when reading.
 */
#include "graph_data/frame_v2_data.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace Varnel::Graph {

// Reserving the final size first keeps the push_back calls from reallocating. Elements of an
// initializer list are const, so they are copied, not moved.
FrameV2Fields::FrameV2Fields(std::initializer_list<FrameV2Field> fields)
{
    reserve(fields.size());
    for (const FrameV2Field& field : fields) {
        push_back(field);
    }
}

// Only the elements are copied, not the storage kind: a copy of a list in lent memory does not use
// that memory.
FrameV2Fields::FrameV2Fields(const FrameV2Fields& other)
{
    reserve(other.size());
    std::uninitialized_copy(other.begin(), other.end(), data());
    mSize = other.mSize;
}

FrameV2Fields::FrameV2Fields(FrameV2Fields&& other) noexcept
{
    // A heap array changes owner without touching its elements. The source must then go back to
    // Inline, or both destructors would free the same array; its capacity is read before that
    // reset.
    if (other.StorageKind() == Kind::Heap) {
        mExternal = other.mExternal;
        SetStorage(Kind::Heap, other.mCapacity);
        mSize = std::exchange(other.mSize, 0);
        other.SetStorage(Kind::Inline, kInlineCapacity);
        return;
    }
    if (other.mSize > kInlineCapacity) {
        // Lent memory stays with its owner; a heap array the size of the
        // fields takes them. Out of memory here ends the program, as with
        // any noexcept move.
        Reallocate(other.mSize);
    }
    std::uninitialized_move(other.begin(), other.end(), data());
    mSize = other.mSize;
    // Destroys the moved-from elements but leaves the source its storage, so a list in lent memory
    // can be filled again.
    other.clear();
}

FrameV2Fields& FrameV2Fields::operator=(const FrameV2Fields& other)
{
    // Without this check, clear() would destroy the very elements about to be copied.
    if (this == &other) {
        return *this;
    }
    // Clearing first means that a reallocation has no old elements to move. If reserve or the copy
    // throws, the list is left empty, not with its former contents.
    clear();
    reserve(other.size());
    std::uninitialized_copy(other.begin(), other.end(), data());
    mSize = other.mSize;
    return *this;
}

FrameV2Fields& FrameV2Fields::operator=(FrameV2Fields&& other) noexcept
{
    if (this == &other) {
        return *this;
    }
    // The array is taken over only if this list is not in lent memory. A list that was lent
    // storage keeps using it and receives the elements one by one, moving to the heap only if they
    // do not fit.
    if (other.StorageKind() == Kind::Heap && StorageKind() != Kind::Lent) {
        // Frees this list's own heap array before mExternal is overwritten, as the pointer would
        // otherwise be lost.
        Reset();
        mExternal = other.mExternal;
        SetStorage(Kind::Heap, other.mCapacity);
        mSize = std::exchange(other.mSize, 0);
        other.SetStorage(Kind::Inline, kInlineCapacity);
        return *this;
    }
    clear();
    if (other.mSize > mCapacity) {
        Reallocate(other.mSize);
    }
    std::uninitialized_move(other.begin(), other.end(), data());
    mSize = other.mSize;
    other.clear();
    return *this;
}

// The initializer list holds its own copies, so clearing first is harmless even when they were
// made from elements of this list.
FrameV2Fields& FrameV2Fields::operator=(std::initializer_list<FrameV2Field> fields)
{
    clear();
    reserve(fields.size());
    for (const FrameV2Field& field : fields) {
        push_back(field);
    }
    return *this;
}

FrameV2Fields::~FrameV2Fields() { Reset(); }

FrameV2Field& FrameV2Fields::at(size_type index)
{
    // The limit is mSize, not the capacity, since slots beyond mSize contain no object.
    if (index >= mSize) {
        throw std::out_of_range("frame field index out of range");
    }
    return data()[index];
}

const FrameV2Field& FrameV2Fields::at(size_type index) const
{
    if (index >= mSize) {
        throw std::out_of_range("frame field index out of range");
    }
    return data()[index];
}

void FrameV2Fields::push_back(const FrameV2Field& field)
{
    if (mSize == mCapacity) {
        // The field may live in this list: copy it before the fields move.
        FrameV2Field copy(field);
        Grow();
        ::new (static_cast<void*>(data() + mSize)) FrameV2Field(std::move(copy));
    } else {
        ::new (static_cast<void*>(data() + mSize)) FrameV2Field(field);
    }
    // Raised only after the construction succeeded; a copy that throws leaves the slot outside the
    // list.
    ++mSize;
}

void FrameV2Fields::push_back(FrameV2Field&& field)
{
    if (mSize == mCapacity) {
        // The argument may be an element of this list, and Grow() ends the lifetime of the old
        // slots, so the value is taken out first.
        FrameV2Field moved(std::move(field));
        Grow();
        ::new (static_cast<void*>(data() + mSize)) FrameV2Field(std::move(moved));
    } else {
        ::new (static_cast<void*>(data() + mSize)) FrameV2Field(std::move(field));
    }
    ++mSize;
}

// Allocates exactly the requested capacity, without the doubling used by Grow(), and never
// shrinks.
void FrameV2Fields::reserve(size_type capacity)
{
    if (capacity > max_size()) {
        throw std::length_error("too many frame fields");
    }
    if (capacity > mCapacity) {
        Reallocate(capacity);
    }
}

void FrameV2Fields::resize(size_type size)
{
    if (size < mSize) {
        std::destroy(begin() + size, end());
        mSize = static_cast<uint32_t>(size);
        return;
    }
    reserve(size);
    // begin() and end() are evaluated after reserve, which may have moved the array. New elements
    // are value-initialized; with an unchanged size the range is empty and nothing happens.
    std::uninitialized_value_construct(end(), begin() + size);
    mSize = static_cast<uint32_t>(size);
}

// The list must not be empty: there is no check, and mSize would wrap around below zero.
void FrameV2Fields::pop_back()
{
    std::destroy_at(&back());
    --mSize;
}

// Keeps the storage kind and capacity, so refilling needs no allocation up to that size. Reset()
// is the call that gives storage up.
void FrameV2Fields::clear() noexcept
{
    std::destroy(begin(), end());
    mSize = 0;
}

// Accepts the memory only while the list is empty and has no heap array, whose pointer would be
// overwritten here. The caller keeps ownership and must keep the memory alive while the list uses
// it. The slots must be raw, because elements are built in them by placement new.
bool FrameV2Fields::UseLentStorage(FrameV2Field* storage, size_type capacity) noexcept
{
    if (mSize != 0 || StorageKind() == Kind::Heap || capacity > max_size()) {
        return false;
    }
    mExternal = storage;
    SetStorage(Kind::Lent, capacity);
    return true;
}

bool FrameV2Fields::operator==(const FrameV2Fields& other) const
{
    // The four-iterator form treats lists of different length as unequal. Order matters; storage
    // kind and capacity do not.
    return std::equal(begin(), end(), other.begin(), other.end());
}

// Moves the elements to a new heap array, whatever the storage was before. The capacity must be at
// least mSize. Allocation comes first, so running out of memory leaves the list unchanged; the old
// array is freed only after its elements have been moved and destroyed.
void FrameV2Fields::Reallocate(size_type capacity)
{
    auto* fields = static_cast<FrameV2Field*>(::operator new(capacity * sizeof(FrameV2Field)));
    std::uninitialized_move(begin(), end(), fields);
    std::destroy(begin(), end());
    if (StorageKind() == Kind::Heap) {
        ::operator delete(mExternal);
    }
    mExternal = fields;
    SetStorage(Kind::Heap, capacity);
}

void FrameV2Fields::Grow()
{
    if (mSize >= max_size()) {
        throw std::length_error("too many frame fields");
    }
    // Doubles the capacity, with a minimum of 4 and a ceiling of max_size(): 0 becomes 4, 3
    // becomes 6, 10 becomes 20. The minimum matters for lent storage of capacity 0, which doubling
    // alone would never enlarge.
    Reallocate(std::min<size_type>(max_size(), std::max<size_type>(2 * size_type{mCapacity}, 4)));
}

// Elements go before the memory they live in. Lent memory is merely forgotten, since its owner
// releases it.
void FrameV2Fields::Reset() noexcept
{
    clear();
    if (StorageKind() == Kind::Heap) {
        ::operator delete(mExternal);
    }
    SetStorage(Kind::Inline, kInlineCapacity);
}

} // namespace Varnel::Graph

namespace Varnel {

namespace {

void WriteFieldValue(Graph::FrameV2Value& value, SerializeData& data) {
    std::visit(
        [&data](auto& alternative) {
            using T = std::decay_t<decltype(alternative)>;
            // Integers become an object with two strings. A bare JSON number is read back as a
            // double, which would lose both the integer type and, above 2 to the 53rd, exact
            // digits: 9007199254740993 has no double of its own.
            if constexpr (std::is_same_v<T, int64_t>) {
                std::string type = "int64_t";
                // The longest int64 text has 20 characters, sign included, so the conversion
                // cannot run out of room. No terminator is written, hence the string built from a
                // range.
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof(digits), alternative).ptr;
                std::string text(digits, end);
                SerializeField(type, "/type", data);
                SerializeField(text, "/value", data);
            } else if constexpr (std::is_same_v<T, double>) {
                // Field values come from analyzer plug-ins and may be non-finite;
                // how those print is the JSON writer's business, so the finite
                // check of the number transfer is bypassed here.
                data.CreateValue()->SetDouble(alternative);
            } else {
                Serialize<T>(alternative, data);
            }
        },
        value);
}

// Leading blanks, an optional sign, then the longest run of digits; whatever
// follows is ignored and text without digits gives 0. Out-of-range text
// saturates. ASCII only, whatever the locale.
int64_t ParseLeadingInteger(const std::string& text) {
    std::size_t position = 0;
    while (position < text.size() && (text[position] == ' ' || (text[position] >= '\t' &&
                                                                text[position] <= '\r'))) {
        ++position;
    }
    bool negative = false;
    // Accepts a single sign; in "+-5" the minus stops the digit loop at once and the result is 0.
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    // Accumulate as a negative number: its range holds the int64 minimum.
    int64_t value = 0;
    bool saturated = false;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        const int digit = text[position] - '0';
        if (saturated) {
            continue;
        }
        // Tests whether value * 10 - digit would fall below the minimum, without computing it.
        // With value -922337203685477580, digit 8 gives the bound -922337203685477580 and passes,
        // reaching the minimum exactly; digit 9 gives -922337203685477579 and saturates.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    if (negative) {
        return value;
    }
    // The text 9223372036854775808 reaches the minimum without saturating, and its negation does
    // not fit in int64, so it is capped here.
    return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -value;
}

// Returns false for a null member, which adds no field.
bool ReadFieldValue(Graph::FrameV2Value& value, SerializeData& data) {
    const JsonValue& json = *data.GetValue();
    if (json.IsString()) {
        std::string text;
        Serialize<std::string>(text, data);
        value = std::move(text);
    } else if (json.IsObject()) {
        std::string type;
        SerializeField(type, "/type", data);
        // Objects are reserved for integers, so any other type string is an error and not a
        // skipped field.
        if (type != "int64_t") {
            throw std::runtime_error("FrameV2 int64 field has invalid type string");
        }
        std::string text;
        SerializeField(text, "/value", data);
        value = ParseLeadingInteger(text);
    } else if (json.IsArray()) {
        Graph::ByteString bytes;
        Serialize<Graph::ByteString>(bytes, data);
        value = std::move(bytes);
    } else if (json.IsNumber()) {
        // Every JSON number becomes a double, even one written without a fraction: 5 is read as
        // 5.0.
        value = json.GetDouble();
    } else if (json.IsBool()) {
        value = json.GetBool();
    } else {
        return false;
    }
    return true;
}

} // namespace

template <>
void Serialize<Graph::FrameV2Data>(Graph::FrameV2Data& target, SerializeData& data) {
    if (data.IsWriting()) {
        SerializeField(target.mType, "/type", data);
        SerializeField(target.mGraphInterval, "/graphInterval", data);
        JsonValue fields(rapidjson::kObjectType);
        for (auto& field : target.mData) {
            // Visiting a variant without a value throws, so such a field is left out.
            if (field.mValue.valueless_by_exception()) {
                continue;
            }
            // The child shares the parent's allocator because AddMember moves the value in without
            // copying it; its memory has to live as long as the document.
            SerializeData child(data.GetAllocator());
            WriteFieldValue(field.mValue, child);
            // Copies the name with its explicit length, so embedded zero characters survive and
            // the JSON does not point into the field. AddMember does not look for duplicates: two
            // fields with the same name are both written, and both are read back.
            JsonValue name(field.mName.data(), static_cast<rapidjson::SizeType>(field.mName.size()),
                           *data.GetAllocator());
            fields.AddMember(name, *child.GetValue(), *data.GetAllocator());
        }
        data.GetValue()->AddMember("data", fields, *data.GetAllocator());
        return;
    }
    SerializeField(target.mType, "/type", data);
    SerializeField(target.mGraphInterval, "/graphInterval", data);
    const JsonValue* object = data.GetValue();
    const auto member = object != nullptr && object->IsObject() ? object->FindMember("data")
                                                                : JsonValue::ConstMemberIterator();
    // The order of the tests matters: the iterator may be compared with MemberEnd() only once the
    // value is known to be an object.
    if (object == nullptr || !object->IsObject() || member == object->MemberEnd() ||
        !member->value.IsObject()) {
        throw std::runtime_error("FrameV2Data json data object must exist and be an object");
    }
    // Cleared only after the check, so input without a data object leaves the old fields in place,
    // though type and interval have already been read.
    target.mData.clear();
    for (const auto& entry : member->value.GetObject()) {
        SerializeData child(&entry.value);
        Graph::FrameV2Field field;
        if (ReadFieldValue(field.mValue, child)) {
            field.mName.assign(entry.name.GetString(), entry.name.GetStringLength());
            target.mData.push_back(std::move(field));
        }
    }
}

} // namespace Varnel
