/*
 * Encodes waveform and digital payloads low byte first, puts the packet header before them and
 * wraps bytes as a shared span list. A caller encodes the payload first, passes it to
 * EncodeMsoPacket, and can then have ToSharedSpanList cut the result in two.
 */
#include "mso_device_testing/mso_packet_encoder.h"

#include <memory>

namespace Varnel::MsoTesting {

namespace {

template <typename T>
void Put(std::vector<uint8_t>& bytes, T value, std::size_t width = sizeof(T))
{
    for (std::size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
}

} // namespace

uint32_t EncodeMsoDataHeaderWord(uint8_t instrumentId, uint8_t typeByte, uint16_t length)
{
    return static_cast<uint32_t>(instrumentId) | (static_cast<uint32_t>(typeByte) << 8) |
           (static_cast<uint32_t>(length) << 16);
}

std::vector<uint8_t> EncodeWaveformPayload(const FakeWaveformChunk& chunk)
{
    std::vector<uint8_t> bytes;
    Put(bytes, chunk.configurationId);
    // Only the low 48 bits of the id go out.
    Put(bytes, chunk.id, 6);
    Put(bytes, chunk.flags);
    Put(bytes, chunk.timestamp);
    // Trigger samples are sent only with the first-chunk flag; without it the body follows the
    // timestamp directly.
    if ((chunk.flags & WaveformFlags::kFirstChunk) != 0) {
        for (const int16_t sample : chunk.triggerSamples) {
            Put(bytes, static_cast<uint16_t>(sample));
        }
    }
    bytes.insert(bytes.end(), chunk.body.begin(), chunk.body.end());
    return bytes;
}

std::vector<uint8_t> EncodeDigitalPayload(const FakeDigitalPacket& packet)
{
    const uint16_t size = packet.payloadSize.value_or(static_cast<uint16_t>(packet.bytes.size()));
    // Group 2 with the initial bit set and size 16 gives 0x00100102. A given payloadSize may
    // differ from the bytes really appended.
    uint32_t word = packet.channelGroup | (packet.initialBitState ? 1U << 8 : 0U) | (static_cast<uint32_t>(size) << 16);
    if (packet.start) {
        // Bit 9 announces the start word and timestamp that follow, so it must be set exactly when
        // they are written.
        word |= 1U << 9;
        word |= packet.start->startFlag ? 1U << 10 : 0U;
    }
    std::vector<uint8_t> bytes;
    Put(bytes, word);
    if (packet.start) {
        Put(bytes, packet.start->startWord);
        Put(bytes, packet.start->timestamp);
    }
    bytes.insert(bytes.end(), packet.bytes.begin(), packet.bytes.end());
    return bytes;
}

std::vector<uint8_t> EncodeMsoPacket(uint8_t instrumentId, uint8_t typeByte, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> bytes;
    // The length counts the 4 header bytes: a payload of 12 is sent as 16. It has 16 bits, so
    // payloads must not exceed 65531 bytes.
    Put(bytes, EncodeMsoDataHeaderWord(instrumentId, typeByte, static_cast<uint16_t>(payload.size() + 4)));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

SharedSpanList ToSharedSpanList(const std::vector<uint8_t>& bytes, std::optional<std::size_t> splitAt)
{
    auto owner = std::make_shared<std::vector<uint8_t>>(bytes);
    SharedSpanList list;
    // No split point, or one at or past the end, gives a single span. Both spans hold the same
    // owner, so the copied bytes live as long as either does.
    const std::size_t split = splitAt && *splitAt < owner->size() ? *splitAt : owner->size();
    list.PushBack(SharedSpan{gsl::span<uint8_t>(owner->data(), split), owner});
    if (split < owner->size()) {
        list.PushBack(SharedSpan{gsl::span<uint8_t>(owner->data() + split, owner->size() - split), owner});
    }
    return list;
}

} // namespace Varnel::MsoTesting
