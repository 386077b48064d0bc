/*
 * Converts a copy of analog samples to and from a JSON object that holds the codes as an array of
 * plain integers, with the first sample time and the sample rate beside it.
 */
#include "graph_data/analog_samples_copy.h"

namespace Varnel {

namespace {

void SerializeCodes(std::vector<int16_t>& codes, SerializeData& data) {
    if (data.IsWriting()) {
        Detail::BeginArray(data);
        for (const int16_t code : codes) {
            int32_t number = code;
            SerializeData child(data.GetAllocator());
            Serialize<int32_t>(number, child);
            Detail::AppendElement(data, child);
        }
        return;
    }
    const std::size_t size = Detail::ArraySize(data);
    codes.clear();
    codes.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        SerializeData child = Detail::ArrayElement(data, i);
        int32_t number = 0;
        Serialize<int32_t>(number, child);
        // Keeps the low 16 bits and takes them as signed, so -1 and 65535 both read back as -1,
        // and 70000 becomes 4464.
        codes.push_back(static_cast<int16_t>(static_cast<uint16_t>(number & 0xFFFF)));
    }
}

} // namespace

template <>
void Serialize<Graph::AnalogSamplesCopy>(Graph::AnalogSamplesCopy& target, SerializeData& data) {
    if (data.IsWriting()) {
        Detail::PrepareObject(data);
        SerializeData child(data.GetAllocator());
        SerializeCodes(target.mValues, child);
        // The 7 is the length of "/values" without its terminating zero and must change together
        // with the key.
        Detail::WriteMember(data, "/values", 7, child);
    } else {
        SerializeData child = Detail::ReadMember(data, "/values", 7);
        SerializeCodes(target.mValues, child);
    }
    SerializeField(target.mFirstSampleTime, "/firstSampleTime", data);
    SerializeField(target.mSampleRate, "/sampleRate", data);
}

} // namespace Varnel
