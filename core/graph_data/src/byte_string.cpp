/*
 * Stores a byte string in JSON as an array of numbers, one per byte, instead of as text.
 */
#include "graph_data/byte_string.h"

namespace Varnel {

template <>
void Serialize<Graph::ByteString>(Graph::ByteString& target, SerializeData& data) {
    if (data.IsWriting()) {
        Detail::BeginArray(data);
        for (const uint8_t byte : target) {
            uint32_t number = byte;
            SerializeData child(data.GetAllocator());
            Serialize<uint32_t>(number, child);
            Detail::AppendElement(data, child);
        }
        return;
    }
    const std::size_t size = Detail::ArraySize(data);
    // Old contents are dropped, so reading replaces and does not append.
    target.clear();
    target.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData child = Detail::ArrayElement(data, i);
        uint32_t number = 0;
        Serialize<uint32_t>(number, child);
        // A number above 255 keeps its low 8 bits: 300 becomes 44.
        target.push_back(static_cast<uint8_t>(number & 0xFFu));
    }
}

} // namespace Varnel
