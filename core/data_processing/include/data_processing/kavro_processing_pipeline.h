#pragma once

// The processing pipeline of one Kavro capture: a root processor
// "Disaggregator" splits every raw transfer into per-channel records (through
// the model's raw decoder), and one chain per channel in use writes them into
// the capture's data collections:
//   digital n: ["DigitalGlitch<n>"] -> "Digital<n>"
//   analog n:  ["AnalogFilter<n>"] -> ["AnalogDownsampler<n>"] -> "Analog<n>"
// BuildProcessingPipeline makes it for both of its owners, the App's Kavro
// capture source and the graph's Kavro device node. The owner pushes each
// transfer (PushTransfer) and ends the capture once (PushEnd); the group
// reports when everything pushed has been written (ProcessorGroup::WaitForIdle,
// SetCompletionCallback).

#include "data_processing/glitch_filter_processor.h"
#include "data_processing/processor_group.h"

#include "graph_data/calibration_data.h"
#include "graph_data/data.h"
#include "graph_data/sampling_data.h"
#include "session/data_source_description.h"
#include "varnel_base/ids.h"
#include "varnel_base/ratio.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Varnel {

class DataCollectionManager;

namespace Graph {
class AnalogData;
} // namespace Graph

// One raw transfer of the device; `mData` keeps the bytes alive as long as a
// stage still uses them.
struct KavroDeviceData {
    std::shared_ptr<const uint8_t> mData;
    uint64_t mSize = 0;
    bool mDone = false;  // the record that ends the capture; may carry no bytes
};

// Bit-packed samples of one digital channel (8 per byte, earliest in bit 7).
struct KavroDigitalData {
    std::vector<Digital::PackedChunk> mChunks;
    bool mDone = false;  // the channel's last record
};

// ADC codes of one analog channel; no samples on a done record. From the
// Disaggregator to a calibration stage whose channel is calibrated together
// with another (BuildProcessingPipeline), `mPartner` holds that channel's
// samples of the same transfer; later stages get it null. A calibration
// stage that hands its records straight to the sink writes its output into
// the chunk the capture keeps, `mChunk`, with no samples beside it.
struct KavroAnalogData {
    std::shared_ptr<std::vector<int16_t>> mSamples;
    bool mDone = false;
    std::shared_ptr<std::vector<int16_t>> mPartner;
    std::shared_ptr<const Graph::AnalogData> mChunk;
};

[[nodiscard]] uint64_t ProcessorRecordBytes(const KavroDeviceData& record);
[[nodiscard]] uint64_t ProcessorRecordBytes(const KavroDigitalData& record);
[[nodiscard]] uint64_t ProcessorRecordBytes(const KavroAnalogData& record);

struct ProcessorPipelineSettings {
    Graph::DisaggregatorSettingsData mDisaggregatorSettings;
    // Digital channel -> glitch width in samples; 1 or more adds a glitch filter.
    std::unordered_map<int, int64_t> mGlitchFilterWidths;
    // Empty: no calibration filters.
    std::shared_ptr<const Graph::Kavro2Device::Calibration> mCalibration;
    // Present: every analog channel is decimated to this rate (Hz).
    std::optional<double> mAnalogDownsampleRate;
    // Called by a channel's last stage after each record it has written (or
    // its collection has refused), on that stage's executor thread.
    std::function<void()> mRecordWrittenCallback;
};

using KavroRootProcessor = Processor<KavroDeviceData, KavroDigitalData, KavroAnalogData>;

// A built pipeline, or none (default-constructed). Copies share the pipeline:
// a copy held by a device callback keeps it alive.
struct ProcessorPipelineWithGroup {
    KavroRootProcessor* mRootDisaggregator = nullptr;  // owned by mGroup
    std::shared_ptr<ProcessorGroup> mGroup;

    // One raw transfer of the device; `data` keeps the bytes alive while a
    // stage still reads them (they are never copied). Requires a built
    // pipeline that has not ended; callers on several threads must order
    // their pushes themselves.
    void PushTransfer(std::shared_ptr<const uint8_t> data, uint64_t size) const;
    // The record that ends the capture; requires a built pipeline, once.
    void PushEnd() const;
    // The bytes queued in the pipeline's processors; 0 without a pipeline.
    [[nodiscard]] uint64_t GetQueuedBytes() const;
};

using ChannelDataCallback = std::function<void(int channel, std::shared_ptr<const Graph::Data> data)>;

// Builds the pipeline; nothing runs until the first push. With a
// calibration, the analog channels are calibrated two by two (the first and
// second in use, the third and fourth, and so on): whichever of the two
// "AnalogFilter<n>" stages comes first to a transfer calibrates both
// channels' samples of it at once, and the other passes its samples on,
// calibrated; each stage still emits its own channel's records. `executor` must
// outlive the group. Every digital channel's SamplingConfigurationData goes
// to `channelDataCallback` before this returns, in ascending channel order;
// afterwards the digital sinks send it every DigitalData they write, and the
// root calls `inputProcessedCallback` after each transfer (both on executor
// threads). After each record a channel's last stage has written, it calls
// DataCollectionManager::CheckCapacity and then the settings'
// mRecordWrittenCallback. An analog record that could take the collections
// past their capacity, were every channel to write one as large, goes in in
// portions of a few thousand samples, each checked so (the portions after
// one the collection refuses are dropped). The manager must outlive the
// pipeline's work (its owner ends it, PushEnd and ProcessorGroup::WaitForIdle,
// before the manager goes). The digital collections must not have a sampling
// configuration yet.
//
// Throws, with nothing built: std::invalid_argument for an unknown device
// type, a capture without a channel, a channel without its description, a
// downsample rate that is not a whole number of Hz from 1 to below 2^63, or a
// calibration set that cannot build a filter; std::out_of_range "invalid
// map<K, T> key" when the calibration has no sets at an analog channel's rate
// and "invalid vector subscript" when it has none for the channel; the
// downsampler's std::runtime_error for a rate that does not divide the
// channel's; std::range_error for a digital rate without an exact fraction;
// std::bad_variant_access for settings of another model.
[[nodiscard]] ProcessorPipelineWithGroup BuildProcessingPipeline(Tasks::TaskExecutor& executor,
                                                                 DataCollectionManager& dataCollectionManager,
                                                                 std::function<void()> inputProcessedCallback,
                                                                 ChannelDataCallback channelDataCallback,
                                                                 std::vector<DataSourceDescription> dataSources,
                                                                 ProcessorPipelineSettings settings);

} // namespace Varnel
