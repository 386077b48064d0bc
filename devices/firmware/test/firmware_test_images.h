#pragma once

// Small synthetic firmware images laid out as the real ones are.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Varnel::Testing {

struct Fx3Section {
    uint32_t address;
    uint32_t words;
};

inline void PutWord(std::vector<unsigned char>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// "CY", control byte, image type, the sections (data byte k of a section is
// its index k plus the section number, mod 256), then the terminating record.
inline std::vector<unsigned char> Fx3Image(const std::vector<Fx3Section>& sections, uint32_t entry,
                                           uint32_t checksum, unsigned char type = 0xB0)
{
    std::vector<unsigned char> bytes = {'C', 'Y', 0x1C, type};
    for (std::size_t s = 0; s < sections.size(); ++s) {
        PutWord(bytes, sections[s].words);
        PutWord(bytes, sections[s].address);
        for (uint32_t k = 0; k < sections[s].words * 4; ++k) {
            bytes.push_back(static_cast<unsigned char>(k + s));
        }
    }
    PutWord(bytes, 0);
    PutWord(bytes, entry);
    PutWord(bytes, checksum);
    return bytes;
}

// One Intel HEX record with a correct checksum, without line end.
inline std::string IHexLine(uint16_t address, uint8_t type, const std::vector<unsigned char>& data)
{
    std::string line = fmt::format(":{:02X}{:04X}{:02X}", data.size(), address, type);
    unsigned int sum = static_cast<unsigned int>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (const unsigned char byte : data) {
        line += fmt::format("{:02X}", byte);
        sum += byte;
    }
    line += fmt::format("{:02X}", (256 - sum % 256) % 256);
    return line;
}

} // namespace Varnel::Testing
