#include "graph_data/base64_vector.h"

#include "varnel_base/base64.h"
#include "varnel_base/varnel_exception.h"

#include <rapidjson/document.h>

#include <memory>
#include <string>

namespace Varnel::Graph::Detail {

namespace {

// Texts up to this size are encoded in a buffer each thread keeps; a larger
// one gets a buffer of its own, so no thread holds more than this for good.
constexpr std::size_t kKeptTextBytes = 1 << 20;

} // namespace

void WriteBase64(const void* bytes, std::size_t size, SerializeData& data) {
    // Encoded straight into a scratch buffer (no string, no zero fill), then
    // copied once into the document's allocator.
    thread_local std::unique_ptr<char[]> keptText;
    thread_local std::size_t keptCapacity = 0;
    const std::size_t capacity = 4 * ((size + 2) / 3);
    std::unique_ptr<char[]> ownText;
    char* text = nullptr;
    if (capacity <= kKeptTextBytes) {
        if (keptCapacity < capacity) {
            keptText.reset(new char[capacity]);
            keptCapacity = capacity;
        }
        text = keptText.get();
    } else {
        ownText.reset(new char[capacity]);
        text = ownText.get();
    }
    std::size_t length = 0;
    if (size != 0) {
        Base64Encode(static_cast<const uint8_t*>(bytes), size, text, &length, 0);
    }
    data.CreateValue()->SetString(text == nullptr ? "" : text,
                                  static_cast<rapidjson::SizeType>(length), *data.GetAllocator());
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
