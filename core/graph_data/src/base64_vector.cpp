#include "graph_data/base64_vector.h"

#include "varnel_base/base64.h"
#include "varnel_base/varnel_exception.h"

#include <string>

namespace Varnel::Graph::Detail {

void WriteBase64(const void* bytes, std::size_t size, SerializeData& data) {
    std::string text(4 * ((size + 2) / 3), '\0');
    std::size_t length = 0;
    if (size != 0) {
        Base64Encode(static_cast<const uint8_t*>(bytes), size, text.data(), &length, 0);
    }
    text.resize(length);
    Serialize<std::string>(text, data);
}

std::vector<uint8_t> ReadBase64(SerializeData& data, std::size_t elementBytes) {
    std::string text;
    Serialize<std::string>(text, data);
    std::vector<uint8_t> bytes(3 * ((text.size() + 3) / 4));
    std::size_t length = 0;
    if (!text.empty() && Base64Decode(text.data(), text.size(), bytes.data(), &length, 0) != 1) {
        throw VarnelException(std::string(kBase64InvalidMessage));
    }
    if (length % elementBytes != 0) {
        throw VarnelException(std::string(kBase64LengthMessage));
    }
    bytes.resize(length);
    return bytes;
}

} // namespace Varnel::Graph::Detail
