#pragma once

// Maps keyed by unsigned numbers (channel, analyzer and pipe indexes) in JSON:
// an object whose member names are the keys in decimal, in ascending key
// order. Reading empties the map, then parses each member name and inserts or
// replaces its entry, so a later member with the same number wins.

#include "varnel_base/serialize_data.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Varnel::Graph::Detail {

// Decimal text to a 64-bit key by the stoull rules (leading blanks skipped,
// conversion stops at the first non-digit), except that a minus sign is
// refused instead of wrapping around. std::invalid_argument
// "invalid stoull argument" without digits; std::out_of_range
// "stoull argument out of range" beyond 64 bits.
[[nodiscard]] uint64_t ParseUint64Key(const std::string& text);

// The same for 32-bit keys with the stoul texts: "invalid stoul argument",
// "stoul argument out of range".
[[nodiscard]] uint32_t ParseUint32Key(const std::string& text);

inline void ParseUnsignedKey(const std::string& text, uint64_t& key) {
    key = ParseUint64Key(text);
}
inline void ParseUnsignedKey(const std::string& text, uint32_t& key) {
    key = ParseUint32Key(text);
}

template <typename K, typename V>
void SerializeUnsignedKeyMap(std::map<K, V>& target, SerializeData& data) {
    if (data.IsWriting()) {
        Varnel::Detail::BeginMap(data);
        for (auto& [key, value] : target) {
            std::string keyText = std::to_string(key);
            SerializeData name(data.GetAllocator());
            Serialize<std::string>(keyText, name);
            SerializeData child(data.GetAllocator());
            Serialize<V>(value, child);
            Varnel::Detail::AppendMapEntry(data, name, child);
        }
        return;
    }
    const std::size_t size = Varnel::Detail::MapSize(data);
    target.clear();
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData name = Varnel::Detail::MapEntryName(data, i);
        std::string keyText;
        Serialize<std::string>(keyText, name);
        K key{};
        ParseUnsignedKey(keyText, key);
        SerializeData child = Varnel::Detail::MapEntryValue(data, i);
        V value{};
        Serialize<V>(value, child);
        target.insert_or_assign(key, std::move(value));
    }
}

// SerializeField for such a map: the member at `key` of the record's object.
template <typename K, typename V, std::size_t N>
void SerializeUnsignedKeyMapField(std::map<K, V>& member, const char (&key)[N],
                                  SerializeData& data) {
    if (data.IsWriting()) {
        Varnel::Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        SerializeUnsignedKeyMap(member, child);
        Varnel::Detail::WriteMember(data, key, N - 1, child);
        return;
    }
    SerializeData child = Varnel::Detail::ReadMember(data, key, N - 1);
    SerializeUnsignedKeyMap(member, child);
}

} // namespace Varnel::Graph::Detail
