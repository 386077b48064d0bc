#pragma once

// Shared helpers of the session tests: an injector with the providers a
// DataCollectionManager needs, builders of analog and waveform data, and
// readers of what collections hold.

#include "allocators/allocator_provider.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "task_executor/dependency_injector.h"
#include "task_executor/task_executor_provider.h"
#include "trigger_data/trigger_data_collection.h"
#include "waveform_data/waveform_data_collection.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Varnel::Testing {

inline DependencyInjector MakeSessionInjector() {
    DependencyInjector injector;
    injector.Add(std::make_shared<AllocatorProvider>());
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    return injector;
}

inline std::vector<Graph::TriggerData> StoredTriggers(Graph::TriggerDataCollection& collection) {
    std::vector<Graph::TriggerData> triggers;
    const auto reader = collection.GetReader();
    for (auto it = reader.Begin(); it != reader.End(); ++it) {
        triggers.push_back(**it);
    }
    return triggers;
}


inline const Graph::GraphTime kCaptureStart{1'700'000'000'000, 0.0};

// Appends one chunk of `count` codes first, first + 1, ...
inline void AppendAnalog(Graph::AnalogDataCollection& collection, int64_t count, int16_t first = 0) {
    auto codes = std::make_shared<std::vector<int16_t>>();
    for (int64_t i = 0; i < count; ++i) {
        codes->push_back(static_cast<int16_t>(first + i));
    }
    collection.PushBack(std::make_shared<const Graph::AnalogData>(std::move(codes)));
}

inline std::vector<int16_t> AnalogCodes(Graph::AnalogDataCollection& collection) {
    std::vector<int16_t> codes;
    const auto reader = collection.GetReader();
    for (auto it = reader.Begin(); it != reader.End(); ++it) {
        codes.push_back(*it);
    }
    return codes;
}

// One waveform chunk of `count` codes starting at sample `begin` of `rate`.
inline Graph::RawWaveformData MakeWaveformChunk(uint64_t waveformId, int64_t begin, int64_t count,
                                                double rate = 1e6, uint64_t chunkIndex = 0,
                                                uint64_t totalChunks = 1) {
    auto codes = std::make_shared<std::vector<int16_t>>();
    for (int64_t i = 0; i < count; ++i) {
        codes->push_back(static_cast<int16_t>((waveformId * 7 + static_cast<uint64_t>(i)) % 2000));
    }
    Graph::RawWaveformData chunk;
    auto* bytes = reinterpret_cast<uint8_t*>(codes->data());
    chunk.mSampleBuffers.PushBack(
        SharedSpan{gsl::span<uint8_t>(bytes, codes->size() * sizeof(int16_t)), codes});
    chunk.mWaveformId = waveformId;
    chunk.mTriggerId = waveformId + 100;
    chunk.mWaveformChunkIndex = chunkIndex;
    chunk.mTotalChunksInWaveform = totalChunks;
    chunk.mSampleInterval = {begin, begin + count};
    chunk.mTransform = {0.5, -1.0};
    chunk.mTriggerSample = begin + count / 2;
    chunk.mTriggerFlag = (waveformId % 2) == 1;
    chunk.mSamplingConfiguration = {rate, kCaptureStart};
    chunk.mConfigurationCallId = 42;
    chunk.mProducerValue = {-100, 100};
    return chunk;
}

} // namespace Varnel::Testing
