/*
 * Moves C++ values to and from RapidJSON values with one Serialize function per type, where the
 * context's IsWriting() picks the direction. A reading context points at a value in an existing
 * document, or at nothing when a member is absent. A writing context can start with only an
 * allocator and gets its value from CreateValue. The Detail functions build objects, arrays and
 * maps: when writing, a child is filled first and then moved into its parent; when reading, a
 * child is a view into the parent's value, so the document must outlive it. Absent or mismatched
 * input is reported by exceptions.
 */
#include "varnel_base/serialize_data.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <utf8cpp/utf8.h>

#include <cxxabi.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace Varnel {

namespace {

// Indexed by rapidjson::Type, so the order must stay that of its enumerators, from kNullType = 0
// to kNumberType = 6.
const std::array<std::string, 7> kJsonTypeNames = {"Null",  "False",  "True",  "Object",
                                                    "Array", "String", "Number"};

// The run-time type name of T as the platform's type information spells it
// ("int", "unsigned int", "long").
template <typename T>
const std::string& RuntimeTypeName() {
    // Built on first use and kept, so the reference returned stays valid.
    static const std::string name = [] {
        int status = 0;
        // __cxa_demangle returns memory from malloc, hence std::free as the deleter; if it fails
        // the mangled name is used.
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
        return status == 0 && demangled ? std::string(demangled.get())
                                        : std::string(typeid(T).name());
    }();
    return name;
}

template <typename T>
[[noreturn]] void ThrowNotPresent() {
    throw VarnelException("json value is not present for IsRapidJsonType<" + RuntimeTypeName<T>() +
                          ">");
}

template <typename T>
[[noreturn]] void ThrowWrongKind(const JsonValue& value) {
    throw VarnelException("json value is not an IsRapidJsonType<" + RuntimeTypeName<T>() +
                          ">. It's a " + JsonTypeName(value.GetType()));
}

// The value of a reading context that must be present.
template <typename T>
const JsonValue& PresentValue(const SerializeData& data) {
    const JsonValue* value = data.GetValue();
    if (value == nullptr) {
        ThrowNotPresent<T>();
    }
    return *value;
}

// Each writing context takes one value, so a second call on the same context trips the assertion
// in CreateValue.
JsonValue& NewValue(SerializeData& data) {
    return *data.CreateValue();
}

double ReadFiniteNumber(const SerializeData& data) {
    const JsonValue& value = PresentValue<double>(data);
    // Integers count as numbers too: 3 reads as 3.0, and an integer beyond 2^53 may be rounded by
    // GetDouble.
    if (!value.IsNumber()) {
        throw VarnelException("json value is not a Number. It's a " +
                              JsonTypeName(value.GetType()));
    }
    const double number = value.GetDouble();
    // Outside text may carry NaN or Infinity when parsed with RapidJSON's
    // lenient flags; such a number is refused here, never passed on.
    if (!std::isfinite(number)) {
        throw VarnelException("json value is not a finite Number");
    }
    return number;
}

// Splits a JSON Pointer key of one plain token ("/name"): the member name,
// or empty when the key needs the general pointer resolution.
std::optional<std::string_view> SingleToken(const char* key, std::size_t length) {
    // A lone "/" names the member with an empty name and is left to the general path.
    if (length < 2 || key[0] != '/') {
        return std::nullopt;
    }
    // A second '/' starts another token and '~' starts an escape (~0 or ~1), so "/a/b" and "/a~1b"
    // are not plain. The view returned for a plain key points into `key`.
    for (std::size_t i = 1; i < length; ++i) {
        if (key[i] == '/' || key[i] == '~') {
            return std::nullopt;
        }
    }
    return std::string_view(key + 1, length - 1);
}

// The first member block of an object written here holds four members
// (RapidJSON's own first block holds sixteen, 512 bytes): most records are
// small (a time, an interval), and a frame holds thousands of them, so the
// smaller block keeps the document a fraction of the size and its printing
// walks far fewer cache lines. Larger objects grow by RapidJSON's factor 1.5.
constexpr rapidjson::SizeType kFirstMemberBlock = 4;
constexpr rapidjson::SizeType kFirstElementBlock = 4;

// Makes `value` an empty object whose first member block holds
// kFirstMemberBlock members. RapidJSON 1.1 sizes a member block exactly only
// when a document's SAX handler closes an object, so a small builder closes
// one of placeholder members (null values under the literal name ""), whose
// block is kept when the placeholders are removed. The builder's stack lives
// in a buffer on this stack frame; the block comes from `allocator`.
void MakeEmptyObject(JsonValue& value, JsonAllocator& allocator) {
    using Builder = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator, JsonAllocator>;
    // A member is a name and a value, so with 16-byte values this is 2 * 4 * 16 + 64 = 192 bytes,
    // enough for the placeholders without growing the stack.
    constexpr std::size_t kStackBytes = 2 * kFirstMemberBlock * sizeof(JsonValue) + 64;
    alignas(8) char stackBuffer[kStackBytes + 64];  // and the pool's chunk header
    JsonAllocator stackAllocator(stackBuffer, sizeof(stackBuffer));
    Builder builder(&allocator, kStackBytes, &stackAllocator);
    auto placeholders = [](Builder& handler) {
        handler.StartObject();
        for (rapidjson::SizeType i = 0; i < kFirstMemberBlock; ++i) {
            // The false means the name is not copied, so the placeholders allocate nothing of
            // their own.
            handler.Key("", 0, false);
            handler.Null();
        }
        // The count given here sets the size of the member block, so it must equal the number of
        // placeholders written.
        return handler.EndObject(kFirstMemberBlock);
    };
    builder.Populate(placeholders);
    builder.RemoveAllMembers();  // keeps the block
    value = static_cast<JsonValue&>(builder);  // RapidJSON assignment moves
}

} // namespace

// SerializeData

SerializeData::SerializeData(const JsonValue* value)
    // A reading context never writes through its pointer.
    : mValue(const_cast<JsonValue*>(value)) {}

SerializeData::SerializeData(JsonAllocator* allocator) : mAllocator(allocator) {}

// The context only borrows `value`, which must outlive it, and does not destroy it.
SerializeData::SerializeData(JsonValue* value, JsonAllocator* allocator)
    : mAllocator(allocator), mValue(value) {}

static_assert(sizeof(JsonValue) <= 16 && alignof(JsonValue) <= 8,
              "SerializeData keeps its own value inline");

SerializeData::~SerializeData() {
    ReleaseOwnValue();
}

// The value was built in mStorage by placement new, so its destructor is called by hand and no
// memory is freed.
void SerializeData::ReleaseOwnValue() {
    if (mOwns) {
        mValue->~JsonValue();
        mValue = nullptr;
        mOwns = false;
    }
}

SerializeData::SerializeData(SerializeData&& other) noexcept
    : mAllocator(std::exchange(other.mAllocator, nullptr)) {
    // An owned value sits inside the other object's storage, so copying the pointer would leave it
    // dangling; the value itself is moved into this object's storage. A borrowed pointer can
    // simply be taken over.
    if (other.mOwns) {
        mValue = new (mStorage) JsonValue(std::move(*other.mValue));
        mOwns = true;
        other.ReleaseOwnValue();
    } else {
        mValue = std::exchange(other.mValue, nullptr);
    }
}

SerializeData& SerializeData::operator=(SerializeData&& other) noexcept {
    if (this != &other) {
        // The old value must be destroyed first, because the new one may be built in the same
        // storage.
        ReleaseOwnValue();
        mAllocator = std::exchange(other.mAllocator, nullptr);
        if (other.mOwns) {
            mValue = new (mStorage) JsonValue(std::move(*other.mValue));
            mOwns = true;
            other.ReleaseOwnValue();
        } else {
            mValue = std::exchange(other.mValue, nullptr);
        }
    }
    return *this;
}

JsonValue* SerializeData::CreateValue() {
    // Building a second value over the first would skip the first one's destructor.
    VARNEL_ASSERT(!mOwns, "a writing context creates its value once");
    mValue = new (mStorage) JsonValue();
    mOwns = true;
    return mValue;
}

std::string JsonTypeName(int type) {
    // Checked before the cast, since a negative number would become a huge index.
    if (type < 0 || static_cast<std::size_t>(type) >= kJsonTypeNames.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return kJsonTypeNames[static_cast<std::size_t>(type)];
}

// Scalars

// The scalars RapidJSON holds as they are: written with `set`, read back
// when `is` accepts the value's kind.
template <typename T, typename Is, typename Get, typename Set>
void SerializeScalar(T& target, SerializeData& data, Is is, Get get, Set set) {
    if (data.IsWriting()) {
        (NewValue(data).*set)(target);
        return;
    }
    const JsonValue& value = PresentValue<T>(data);
    // For integers the kind test is also a range test: 3000000000 is refused for int32_t but
    // accepted for uint32_t, and 3.0 is refused for both because RapidJSON holds it as a double.
    if (!(value.*is)()) {
        ThrowWrongKind<T>(value);
    }
    target = (value.*get)();
}

template <>
void Serialize<bool>(bool& target, SerializeData& data) {
    SerializeScalar(target, data, &JsonValue::IsBool, &JsonValue::GetBool, &JsonValue::SetBool);
}

template <>
void Serialize<int32_t>(int32_t& target, SerializeData& data) {
    SerializeScalar(target, data, &JsonValue::IsInt, &JsonValue::GetInt, &JsonValue::SetInt);
}

template <>
void Serialize<uint32_t>(uint32_t& target, SerializeData& data) {
    SerializeScalar(target, data, &JsonValue::IsUint, &JsonValue::GetUint, &JsonValue::SetUint);
}

template <>
void Serialize<int64_t>(int64_t& target, SerializeData& data) {
    SerializeScalar(target, data, &JsonValue::IsInt64, &JsonValue::GetInt64, &JsonValue::SetInt64);
}

template <>
void Serialize<uint64_t>(uint64_t& target, SerializeData& data) {
    SerializeScalar(target, data, &JsonValue::IsUint64, &JsonValue::GetUint64, &JsonValue::SetUint64);
}

// Narrow integers travel as the wider JSON integer; a number outside the
// target's range is refused rather than cut to its low bits.
template <>
void Serialize<uint8_t>(uint8_t& target, SerializeData& data) {
    if (data.IsWriting()) {
        NewValue(data).SetUint(target);
        return;
    }
    uint32_t wide = 0;
    Serialize<uint32_t>(wide, data);
    if (wide > std::numeric_limits<uint8_t>::max()) {
        // For 300 the 32-bit read succeeds and the limit of 255 refuses it. The value is present
        // here, since the read above throws when it is absent.
        ThrowWrongKind<uint8_t>(*data.GetValue());
    }
    target = static_cast<uint8_t>(wide);
}

template <>
void Serialize<int16_t>(int16_t& target, SerializeData& data) {
    if (data.IsWriting()) {
        NewValue(data).SetInt(target);
        return;
    }
    int32_t wide = 0;
    Serialize<int32_t>(wide, data);
    // The target is assigned only after this test, so a refused number leaves it unchanged.
    if (wide < std::numeric_limits<int16_t>::min() || wide > std::numeric_limits<int16_t>::max()) {
        ThrowWrongKind<int16_t>(*data.GetValue());
    }
    target = static_cast<int16_t>(wide);
}

template <>
void Serialize<double>(double& target, SerializeData& data) {
    if (data.IsWriting()) {
        // JSON has no number for NaN or infinity, and ReadFiniteNumber would refuse them on the
        // way back.
        VARNEL_ASSERT(std::isfinite( target ));
        NewValue(data).SetDouble(target);
        return;
    }
    target = ReadFiniteNumber(data);
}

template <>
void Serialize<float>(float& target, SerializeData& data) {
    if (data.IsWriting()) {
        NewValue(data).SetDouble(static_cast<double>(target));
        return;
    }
    const double number = ReadFiniteNumber(data);
    // Tested while still a double, because converting a number outside float's range is undefined:
    // 1e39 is refused, as the largest float is about 3.4e38.
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw VarnelException("json value is not a finite Number");
    }
    target = static_cast<float>(number);
}

template <>
void Serialize<std::string>(std::string& target, SerializeData& data) {
    if (data.IsWriting()) {
        // With an allocator SetString copies the characters, so the JSON value does not depend on
        // `target` afterwards. The explicit length keeps embedded null characters.
        NewValue(data).SetString(target.data(), static_cast<rapidjson::SizeType>(target.size()),
                                 *data.GetAllocator());
        return;
    }
    const JsonValue& value = PresentValue<std::string>(data);
    if (!value.IsString()) {
        ThrowWrongKind<std::string>(value);
    }
    target.assign(value.GetString(), value.GetStringLength());
}

template <>
void Serialize<std::filesystem::path>(std::filesystem::path& target, SerializeData& data) {
    if (data.IsWriting()) {
        std::string text = target.string();
        Serialize<std::string>(text, data);
        return;
    }
    std::string text;
    Serialize<std::string>(text, data);
    // Checked before the path is built, so invalid text leaves `target` as it was.
    if (!utf8::is_valid(text.begin(), text.end())) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "path text is not valid UTF-8");
    }
    target = std::filesystem::path(text);
}

// Many JSON readers hold numbers as doubles, which are exact only up to 2^53; as decimal text all
// 64 bits survive.
void SerializeUint64AsString(uint64_t& target, SerializeData& data) {
    if (data.IsWriting()) {
        std::string text = std::to_string(target);
        Serialize<std::string>(text, data);
        return;
    }
    std::string text;
    Serialize<std::string>(text, data);
    const char* begin = text.c_str();
    // Skips the blanks strtoull would skip (space, and tab to carriage return), so that the test
    // below sees the first real character. The text's terminating null ends the loop.
    while (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')) {
        ++begin;
    }
    // strtoull would wrap a negative number around to a huge id.
    if (*begin < '0' || *begin > '9') {
        throw std::invalid_argument("invalid stoull argument");
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (errno == ERANGE) {
        throw std::out_of_range("stoull argument out of range");
    }
    target = value;
}

// Writing stores the id and reading only compares it, so nothing is returned. The member is the
// one ReadVariantType reads, and the two must keep the same key.
void SerializeVariantId(std::string_view id, SerializeData& data) {
    if (data.IsWriting()) {
        std::string text(id);
        SerializeField(text, "/type", data);
        return;
    }
    std::string actual;
    SerializeField(actual, "/type", data);
    if (actual != id) {
        throw VarnelException("serialization: incorrect variant id. expected: " + std::string(id) +
                              ", actual: " + actual);
    }
}

namespace Detail {

SerializeData ReadMember(const SerializeData& data, const char* key, std::size_t length) {
    const JsonValue* value = data.GetValue();
    if (value == nullptr) {
        // The cast picks the constructor for a value; a bare nullptr would fit the allocator
        // constructor as well. An absent parent thus gives an absent child, and the error comes
        // when a value is required.
        return SerializeData(static_cast<const JsonValue*>(nullptr));
    }
    if (value->IsObject()) {
        if (const auto name = SingleToken(key, length)) {
            // StringRef wraps the name without copying, so this lookup allocates nothing. The
            // length is passed because the name is a view.
            const auto member = value->FindMember(
                JsonValue(rapidjson::StringRef(name->data(), name->size())));
            return SerializeData(member == value->MemberEnd() ? nullptr : &member->value);
        }
    }
    // Reached by keys of several tokens or with escapes, and by parents that are not objects: "/0"
    // on an array finds its first element. Get returns null when the path leads nowhere.
    const rapidjson::Pointer pointer(key, length);
    VARNEL_ASSERT(pointer.IsValid(), "malformed member key {}", key);
    return SerializeData(pointer.Get(*value));
}

// Can be called before every field: the first call creates the object and later ones leave it and
// its members alone.
void PrepareObject(SerializeData& data) {
    if (data.GetValue() == nullptr) {
        MakeEmptyObject(*data.CreateValue(), *data.GetAllocator());
    }
}

void WriteMember(SerializeData& data, const char* key, std::size_t length, SerializeData& child) {
    JsonValue* childValue = child.GetValue();
    // A child that was never given a value leaves its member out of the object altogether, rather
    // than writing null.
    if (childValue == nullptr) {
        return;
    }
    JsonValue& object = *data.GetValue();
    JsonAllocator& allocator = *data.GetAllocator();
    if (const auto name = SingleToken(key, length)) {
        // A value of another kind is replaced by an object, and what it held is lost.
        if (!object.IsObject()) {
            MakeEmptyObject(object, allocator);
        }
        const auto member =
            object.FindMember(JsonValue(rapidjson::StringRef(name->data(), name->size())));
        // Writing a key again replaces its value, so this path adds no duplicate names. The search
        // is linear in the number of members.
        if (member != object.MemberEnd()) {
            member->value = *childValue;  // RapidJSON assignment moves
        } else {
            // The name is copied into the allocator because the object outlives the caller's key.
            JsonValue memberName(name->data(), static_cast<rapidjson::SizeType>(name->size()),
                                 allocator);
            object.AddMember(memberName, *childValue, allocator);
        }
        return;
    }
    const rapidjson::Pointer pointer(key, length);
    VARNEL_ASSERT(pointer.IsValid(), "malformed member key {}", key);
    // Set creates the parents the path lacks, so "/a/b" on an empty object first makes "a". The
    // child's value is moved in and left null.
    pointer.Set(object, *childValue, allocator);
}

bool IsAbsentOrNull(const SerializeData& data) {
    return data.GetValue() == nullptr || data.GetValue()->IsNull();
}

// Must run once, on a context without a value of its own, before AppendElement, which relies on
// the array being there.
void BeginArray(SerializeData& data) {
    // As for objects: RapidJSON's first element block holds sixteen.
    data.CreateValue()->SetArray().Reserve(kFirstElementBlock, *data.GetAllocator());
}

void AppendElement(SerializeData& data, SerializeData& child) {
    JsonValue element;
    // An absent child still takes a place, as null, so later elements keep their index;
    // WriteMember would drop it instead.
    if (child.GetValue() != nullptr) {
        element = *child.GetValue();
    }
    data.GetValue()->PushBack(element, *data.GetAllocator());
}

std::size_t ArraySize(const SerializeData& data) {
    const JsonValue* value = data.GetValue();
    // Absence and a wrong kind give the same error, and an empty array gives 0.
    if (value == nullptr || !value->IsArray()) {
        throw VarnelException("json value is not an array");
    }
    return value->Size();
}

// Expects an array and an index below ArraySize; neither is checked here, so call ArraySize first.
SerializeData ArrayElement(const SerializeData& data, std::size_t index) {
    return SerializeData(&(*data.GetValue())[static_cast<rapidjson::SizeType>(index)]);
}

// Creates the object even when no entry follows, so an empty map is written as {} and not left
// out.
void BeginMap(SerializeData& data) {
    MakeEmptyObject(*data.CreateValue(), *data.GetAllocator());
}

// Moves both the name and the value out of their contexts. `name` must hold a string, as RapidJSON
// requires of member names. Existing names are not searched, so the caller must supply distinct
// keys.
void AppendMapEntry(SerializeData& data, SerializeData& name, SerializeData& value) {
    JsonValue memberValue;
    // An absent value is written as null, so the key is kept.
    if (value.GetValue() != nullptr) {
        memberValue = *value.GetValue();
    }
    data.GetValue()->AddMember(*name.GetValue(), memberValue, *data.GetAllocator());
}

std::size_t MapSize(const SerializeData& data) {
    const JsonValue* value = data.GetValue();
    if (value == nullptr || !value->IsObject()) {
        throw VarnelException("json value is not a map");
    }
    return value->MemberCount();
}

// Entries are numbered in the order the object holds them, and the same index gives the matching
// value in MapEntryValue. The index must be below MapSize.
SerializeData MapEntryName(const SerializeData& data, std::size_t index) {
    return SerializeData(&(data.GetValue()->MemberBegin() + static_cast<std::ptrdiff_t>(index))->name);
}

SerializeData MapEntryValue(const SerializeData& data, std::size_t index) {
    return SerializeData(
        &(data.GetValue()->MemberBegin() + static_cast<std::ptrdiff_t>(index))->value);
}

// JSON member names are strings, so a key of 7 is written as "7" and MapKeyFromText turns it back.
std::string MapKeyToText(int32_t key) {
    return std::to_string(key);
}

std::string MapKeyToText(int64_t key) {
    return std::to_string(key);
}

std::string MapKeyToText(const std::string& key) {
    return key;
}

namespace {

// stol semantics with the range of the key type made explicit.
int64_t ParseIntegerKey(const std::string& text, int64_t min, int64_t max) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        throw std::invalid_argument("invalid stol argument");
    }
    // "2147483648" is refused as an int32_t key but accepted as an int64_t one; ERANGE catches
    // what exceeds 64 bits.
    if (errno == ERANGE || value < min || value > max) {
        throw std::out_of_range("stol argument out of range");
    }
    return value;
}

} // namespace

void MapKeyFromText(const std::string& text, int32_t& key) {
    key = static_cast<int32_t>(ParseIntegerKey(text, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

void MapKeyFromText(const std::string& text, int64_t& key) {
    key = ParseIntegerKey(text, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max());
}

void MapKeyFromText(const std::string& text, std::string& key) {
    key = text;
}

void SerializeUint64AsStringField(uint64_t& member, const char* key, std::size_t length,
                                  SerializeData& data) {
    if (data.IsWriting()) {
        // Must come before WriteMember, which uses the parent's value without testing for null.
        PrepareObject(data);
        SerializeData child(data.GetAllocator());
        SerializeUint64AsString(member, child);
        WriteMember(data, key, length, child);
        return;
    }
    // If the member is missing the child has no value, and the string read inside the next call
    // throws.
    SerializeData child = ReadMember(data, key, length);
    SerializeUint64AsString(member, child);
}

std::string ReadVariantType(const SerializeData& data) {
    const JsonValue* value = data.GetValue();
    // Without this test a value of another kind would go through ReadMember and end in the error
    // for an absent string; here it is reported as a failed variant.
    if (value == nullptr || !value->IsObject()) {
        ThrowVariantParseFailed();
    }
    std::string type;
    // The 5 is the length of "/type" and must change with the key.
    SerializeData member = ReadMember(data, "/type", 5);
    Serialize<std::string>(type, member);
    return type;
}

void ThrowVariantParseFailed() {
    throw VarnelException("all variant options failed to parse");
}

} // namespace Detail

} // namespace Varnel
