#include "data_processing/kavro_processing_pipeline.h"

#include "data_processing/raw_decoders.h"

#include "analog_data/analog_data.h"
#include "analog_data/analog_data_collection.h"
#include "analog_processing/analog_downsampler.h"
#include "analog_processing/calibration_filter_core.h"
#include "digital_data/digital_data.h"
#include "digital_data/digital_data_collection2.h"
#include "graph_data/chunked_byte_reader.h"
#include "graph_data/owned_span.h"
#include "packed_data_collection/block_arena.h"
#include "session/data_collection_manager.h"
#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>

namespace Varnel {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kProcessingBudget = 100ms;
constexpr std::size_t kMaxDigitalSegmentBytes = 400'000;
// The samples of an analog record's portions near a full buffer, and the bytes
// a sample takes in a collection there at most (2 for its code, a summary
// entry for every 8 and a portion's share of its chunk's own bytes).
constexpr std::size_t kFillPortionSamples = 4096;
constexpr uint64_t kFillBytesPerSample = 3;

using DigitalProcessor = Processor<KavroDigitalData, KavroDigitalData>;
using AnalogProcessor = Processor<KavroAnalogData, KavroAnalogData>;

// The decoded vectors of every pipeline of the process come from these pools
// and go back to them when dropped, as soon as the sinks have coded (digital)
// or the calibration stages or sinks have written them into chunks (analog).
// Bounded by the bytes they keep.
constexpr std::size_t kKeptDigitalBytes = std::size_t{16} << 20;
constexpr std::size_t kKeptAnalogBytes = std::size_t{64} << 20;

// The analog chunks that the captures of the process keep hold their codes
// and trees in blocks of this arena: memory brought in whole slabs at a time
// (huge pages where the system has them), and kept when a capture's
// collections are closed, for the next capture.
constexpr uint64_t kChunkSlabBytes = uint64_t{4} << 20;
constexpr uint64_t kKeptChunkBytes = uint64_t{128} << 20;

VectorPool<uint8_t>& DigitalVectors()
{
    static const std::shared_ptr<VectorPool<uint8_t>> pool = VectorPool<uint8_t>::Create(kKeptDigitalBytes);
    return *pool;
}

VectorPool<int16_t>& AnalogVectors()
{
    static const std::shared_ptr<VectorPool<int16_t>> pool = VectorPool<int16_t>::Create(kKeptAnalogBytes);
    return *pool;
}

Graph::BlockArena& ChunkMemory()
{
    static const std::shared_ptr<Graph::BlockArena> arena =
        Graph::BlockArena::Create(kChunkSlabBytes, kKeptChunkBytes);
    return *arena;
}

// The calibration of two analog channels, shared by their two filter stages.
// Each stage hands over its records in order; the first of the two to come
// to a transfer calibrates both channels' samples of it (the other channel's
// come as the record's partner) and the other stage finds its own done.
// Calibrate works in place: the Disaggregator tells when it has pushed both
// records of a transfer, since until then the other record may still be
// read by its push, and each stage calibrates its own. CalibrateIntoChunk
// only reads the samples and needs not wait. When the two cannot go together
// (FilterInPlacePair or CanFilterPair decides), each is calibrated on its own
// stage.
class CalibrationPair {
public:
    CalibrationPair(std::shared_ptr<Graph::CalibrationFilterCore> first,
                    std::shared_ptr<Graph::CalibrationFilterCore> second)
        : mFilters{std::move(first), std::move(second)}
    {
    }

    // On the Disaggregator's stage, once both records of a transfer are
    // pushed. Takes no lock: the Disaggregator never waits for a block being
    // calibrated.
    void Pushed() { mPushed.fetch_add(1, std::memory_order_release); }

    // On the stage of `side` (0: the first channel), for its next record.
    // Throws as CalibrationFilterCore::FilterInPlace does.
    void Calibrate(std::size_t side, std::vector<int16_t>& samples, std::vector<int16_t>* partner)
    {
        std::lock_guard lock(mMutex);
        const uint64_t record = mTaken[side]++;
        if (mCalibrated[side] > record) {
            return;  // the other stage did it
        }
        const std::size_t other = 1 - side;
        mCalibrated[side] = record + 1;
        if (partner != nullptr && mCalibrated[other] == record && mPushed.load(std::memory_order_acquire) > record) {
            mCalibrated[other] = record + 1;
            Graph::CalibrationFilterCore::FilterInPlacePair(*mFilters[side], samples, *mFilters[other], *partner);
            return;
        }
        mFilters[side]->FilterInPlace(samples);
    }

    // Calibrate, the output written straight into a chunk of `arena`; the
    // chunk of the record's samples. When this stage calibrates the other
    // channel's record too, that chunk waits here for the other stage.
    // Throws as CalibrationFilterCore::FilterInto and the AnalogData
    // constructor do.
    std::shared_ptr<const Graph::AnalogData> CalibrateIntoChunk(std::size_t side, const std::vector<int16_t>& samples,
                                                                const std::vector<int16_t>* partner,
                                                                Graph::BlockArena& arena)
    {
        std::lock_guard lock(mMutex);
        const uint64_t record = mTaken[side]++;
        if (mCalibrated[side] > record) {
            // The other stage did it, and left the chunk (records in order).
            std::shared_ptr<const Graph::AnalogData> chunk = std::move(mReady[side].front());
            mReady[side].pop_front();
            return chunk;
        }
        const std::size_t other = 1 - side;
        mCalibrated[side] = record + 1;
        Graph::CalibrationFilterCore& own = *mFilters[side];
        // The other record's samples are only read here, so its push may
        // still be reading them too: no need to wait for Pushed.
        if (partner != nullptr && mCalibrated[other] == record &&
            Graph::CalibrationFilterCore::CanFilterPair(own, samples.size(), *mFilters[other], partner->size())) {
            // The pair refuses nothing, and nothing fails once it has run:
            // only the chunks' memory can, before, and then the other stage
            // calibrates its record itself.
            mCalibrated[other] = record + 1;
            std::shared_ptr<const Graph::AnalogData>& otherChunk = mReady[other].emplace_back();
            try {
                const std::size_t ownCount = own.OutputCount(samples.size());
                const std::size_t otherCount = mFilters[other]->OutputCount(partner->size());
                return std::make_shared<const Graph::AnalogData>(ownCount, arena, [&](int16_t* ownCodes) {
                    otherChunk = std::make_shared<const Graph::AnalogData>(otherCount, arena, [&](int16_t* otherCodes) {
                        Graph::CalibrationFilterCore::FilterIntoPair(own, samples, ownCodes, *mFilters[other],
                                                                     *partner, otherCodes);
                    });
                });
            } catch (...) {
                mReady[other].pop_back();
                mCalibrated[other] = record;
                throw;
            }
        }
        return std::make_shared<const Graph::AnalogData>(own.OutputCount(samples.size()), arena,
                                                         [&](int16_t* codes) { own.FilterInto(samples, codes); });
    }

private:
    std::array<std::shared_ptr<Graph::CalibrationFilterCore>, 2> mFilters;
    // Guards the filters and the counts. Held while a block is calibrated:
    // the other stage waits for that block, which it would need anyway.
    std::mutex mMutex;
    std::array<uint64_t, 2> mTaken{};       // records each stage has handed over
    std::array<uint64_t, 2> mCalibrated{};  // records of each channel calibrated
    // Per channel, the chunks of its records the other stage calibrated,
    // oldest first, until its own stage takes them.
    std::array<std::deque<std::shared_ptr<const Graph::AnalogData>>, 2> mReady;
    // Transfers whose two records are pushed (their samples written).
    std::atomic<uint64_t> mPushed{0};
};

struct DisaggregatorProcessorState {
    Graph::DisaggregatorSettingsData mSettings;
    Graph::ChunkedByteReader mBlockReader;
    // Per analog channel, the channel calibrated together with it, or -1;
    // the pairs, told when a transfer's records are pushed.
    std::array<int, Graph::kDisaggregatorChannelCount> mCalibrationPartner = NoPartners();
    std::vector<std::shared_ptr<CalibrationPair>> mCalibrationPairs;

    static std::array<int, Graph::kDisaggregatorChannelCount> NoPartners()
    {
        std::array<int, Graph::kDisaggregatorChannelCount> partners{};
        partners.fill(-1);
        return partners;
    }
};

struct ChannelLayout {
    std::vector<int> mDigital;
    std::vector<int> mAnalog;
    int64_t mBlockSize = 0;
};

std::vector<int> FlaggedChannels(const Graph::ChannelEnabledFlags& flags)
{
    std::vector<int> channels;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] == 1) {
            channels.push_back(static_cast<int>(i));
        }
    }
    return channels;
}

ChannelLayout LayoutOf(const Graph::DisaggregatorSettingsData& settings)
{
    ChannelLayout layout;
    switch (settings.mDeviceType) {
    case DeviceType::Kavro:
        layout.mDigital = {0, 1, 2, 3, 4, 5, 6, 7};
        layout.mBlockSize = 8;
        break;
    case DeviceType::Kavro16: {
        const auto& model = std::get<Graph::Kavro16DisaggregatorSettings>(settings.mSettings);
        layout.mDigital = FlaggedChannels(model.mDigitalChannelEnabled);
        layout.mBlockSize = 2 * static_cast<int64_t>(layout.mDigital.size());
        break;
    }
    case DeviceType::Kavro4: {
        const auto& model = std::get<Graph::Kavro4DisaggregatorSettings>(settings.mSettings);
        layout.mDigital = {0, 1, 2, 3};
        if (!model.mDigitalOnly) {
            layout.mAnalog = {0};
        }
        layout.mBlockSize = 8;
        break;
    }
    case DeviceType::Kavro8:
    case DeviceType::KavroPro8:
    case DeviceType::KavroPro16: {
        const auto& model = std::get<Graph::Kavro8DisaggregatorSettings>(settings.mSettings);
        layout.mDigital = FlaggedChannels(model.mDigitalChannelEnabled);
        layout.mAnalog = FlaggedChannels(model.mAnalogChannelEnabled);
        layout.mBlockSize =
            static_cast<int64_t>(layout.mDigital.size()) * model.mDigitalWordsPerCycle * model.mDigitalWordBytes +
            static_cast<int64_t>(layout.mAnalog.size()) * model.mAnalogGroupsPerCycle * model.mAnalogGroupBytes;
        break;
    }
    default:
        throw std::invalid_argument(
            fmt::format("Unknown device type for a processing pipeline: {}", static_cast<int64_t>(settings.mDeviceType)));
    }
    if (layout.mDigital.empty() && layout.mAnalog.empty()) {
        throw std::invalid_argument("A processing pipeline needs at least one channel");
    }
    if (layout.mBlockSize <= 0 || layout.mBlockSize > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(fmt::format("Invalid raw block size: {}", layout.mBlockSize));
    }
    return layout;
}

// The id of the `channel`-th description of `type`.
const DataId& DataIdOf(const std::vector<DataSourceDescription>& sources, DataSourceType type, int channel)
{
    int seen = 0;
    for (const DataSourceDescription& source : sources) {
        if (source.mType == type) {
            if (seen == channel) {
                return source.mDataId;
            }
            ++seen;
        }
    }
    throw std::invalid_argument(fmt::format("No data source description for {} channel {}",
                                            type == DataSourceType::Digital ? "digital" : "analog", channel));
}

void CheckDownsampleRate(double rate)
{
    // 2^63: the first rate no int64 holds.
    if (!std::isfinite(rate) || rate < 1.0 || rate >= 9223372036854775808.0 || rate != std::floor(rate)) {
        throw std::invalid_argument(
            fmt::format("Analog downsample rate must be a whole number of Hz from 1 to below 2^63: {}", rate));
    }
}

const Graph::Kavro2Device::CalibrationSet& CalibrationSetOf(const Graph::Kavro2Device::Calibration& calibration,
                                                           double rate, int channel)
{
    const auto sets = calibration.mCalibrationSets.find(rate);
    if (sets == calibration.mCalibrationSets.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    if (channel < 0 || static_cast<std::size_t>(channel) >= sets->second.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return sets->second[static_cast<std::size_t>(channel)];
}

void DisaggregatorStep(const std::function<void()>& inputProcessedCallback, DisaggregatorProcessorState& state,
                       ProcessorContext<KavroDeviceData, KavroDigitalData, KavroAnalogData>& context,
                       KavroDeviceData& record)
{
    if (record.mSize != 0) {
        // The span shares the transfer's owner; the bytes are only read.
        std::shared_ptr<const uint8_t> owner = record.mData;
        Graph::OwnedSpan<uint8_t>::ReleaseFunction release = [owner](uint8_t*) {};
        state.mBlockReader.Push(std::make_shared<const Graph::OwnedSpan<uint8_t>>(
            const_cast<uint8_t*>(record.mData.get()), record.mSize, std::move(release)));
        // Every whole block the reader holds (a block straddling the previous
        // transfer, then the rest of this one) decodes into one record per
        // channel.
        DecodedChannelBuffers decoded;
        const auto blockSize = static_cast<uint64_t>(state.mBlockReader.RecordSize());
        decoded.mExpectedBytes = state.mBlockReader.Available() / blockSize * blockSize;
        // Every transfer of this size decodes at most this many bytes: one
        // capacity for the vectors of all of them, so that they are reused.
        // Two blocks more leave room for the (at most 7) samples a
        // calibration in place moves in front, so it keeps the vector's
        // buffer (every block holds at least 4 samples of an analog channel).
        decoded.mCapacityBytes = (record.mSize + blockSize - 1) / blockSize * blockSize + 2 * blockSize;
        decoded.mDigitalPool = &DigitalVectors();
        decoded.mAnalogPool = &AnalogVectors();
        bool any = false;
        while (state.mBlockReader.HasEnough()) {
            const Graph::SharedByteSpan blocks = state.mBlockReader.Pop();
            Disaggregate(blocks.mSpan, state.mSettings.mSettings, decoded);
            any = true;
        }
        const auto analog = decoded.mAnalog;
        for (int i = 0; any && i < static_cast<int>(Graph::kDisaggregatorChannelCount); ++i) {
            const auto slot = static_cast<std::size_t>(i);
            if (decoded.mDigital[slot]) {
                context.Emit(i, KavroDigitalData{{std::move(decoded.mDigital[slot])}, false});
            }
            if (decoded.mAnalog[slot]) {
                const int partner = state.mCalibrationPartner[slot];
                context.Emit(i, KavroAnalogData{std::move(decoded.mAnalog[slot]), false,
                                                partner >= 0 ? analog[static_cast<std::size_t>(partner)] : nullptr,
                                                nullptr});
            }
        }
        for (std::size_t p = 0; any && p < state.mCalibrationPairs.size(); ++p) {
            state.mCalibrationPairs[p]->Pushed();
        }
    }
    if (record.mDone) {
        for (int i = 0; i < static_cast<int>(Graph::kDisaggregatorChannelCount); ++i) {
            context.Emit(i, KavroDigitalData{{}, true});
            context.Emit(i, KavroAnalogData{nullptr, true, nullptr, nullptr});
        }
    }
    inputProcessedCallback();
}

void DigitalGlitchStep(int channel, Digital::GlitchFilterProcessor& filter,
                       ProcessorContext<KavroDigitalData, KavroDigitalData>& context, KavroDigitalData& record)
{
    std::vector<Digital::PackedChunk> released;
    for (Digital::PackedChunk& chunk : record.mChunks) {
        auto out = filter.Process(std::move(chunk));
        released.insert(released.end(), out.begin(), out.end());
    }
    if (record.mDone) {
        auto out = filter.Flush();
        released.insert(released.end(), out.begin(), out.end());
    }
    if (!released.empty() || record.mDone) {
        context.Emit(channel, KavroDigitalData{std::move(released), record.mDone});
    }
}

void DigitalSinkStep(int channel, Graph::DigitalDataCollection2& collection, const SampleRateRatio& rate,
                     const ChannelDataCallback& channelDataCallback, KavroDigitalData& record)
{
    for (const Digital::PackedChunk& chunk : record.mChunks) {
        auto writer = collection.GetWriter();
        const std::vector<uint8_t>& bytes = *chunk;
        for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxDigitalSegmentBytes) {
            const std::size_t length = std::min(kMaxDigitalSegmentBytes, bytes.size() - offset);
            auto data = std::make_shared<const Graph::DigitalData>(
                std::span<const uint8_t>(bytes.data() + offset, length), rate.Numerator(), rate.Denominator());
            channelDataCallback(channel, data);
            writer.PushBack(*data);
        }
    }
    if (record.mDone) {
        VARNEL_LOG_INFO(Loggers::main, "DONE");
        auto writer = collection.GetWriter();
        writer.SetDone();
    }
}

// `transform` replaces the record's samples (which only this record holds)
// by its output, in place where it can.
template <typename Transform>
void AnalogTransformStep(int channel, Transform& transform, ProcessorContext<KavroAnalogData, KavroAnalogData>& context,
                         KavroAnalogData& record)
{
    if (!record.mSamples) {
        return;
    }
    transform(*record.mSamples);
    if (!record.mSamples->empty()) {
        context.Emit(channel, std::move(record));
    }
}

// The calibration stage of a channel without a downsampler.
void CalibrateIntoChunkStep(int channel, Graph::CalibrationFilterCore& filter, CalibrationPair* pair,
                            std::size_t side, ProcessorContext<KavroAnalogData, KavroAnalogData>& context,
                            KavroAnalogData& record)
{
    // The partner's samples are for this stage only.
    const std::shared_ptr<std::vector<int16_t>> partner = std::move(record.mPartner);
    const std::shared_ptr<std::vector<int16_t>> samples = std::move(record.mSamples);
    if (!samples) {
        return;
    }
    std::shared_ptr<const Graph::AnalogData> chunk;
    if (pair != nullptr) {
        chunk = pair->CalibrateIntoChunk(side, *samples, partner.get(), ChunkMemory());
    } else {
        chunk = std::make_shared<const Graph::AnalogData>(filter.OutputCount(samples->size()), ChunkMemory(),
                                                          [&](int16_t* codes) { filter.FilterInto(*samples, codes); });
    }
    if (chunk->GetSampleCount() > 0) {
        context.Emit(channel, KavroAnalogData{nullptr, false, nullptr, std::move(chunk)});
    }
}

// Writes the samples in portions of at most `portionSamples`, each checked
// against the buffer, until the collection refuses one: a channel behind
// the data that filled the buffer then stops within a portion of it.
void PushAnalogPortions(Graph::AnalogDataCollection& collection, DataCollectionManager& manager,
                      std::span<const int16_t> samples, std::size_t portionSamples)
{
    for (std::size_t offset = 0; offset < samples.size(); offset += portionSamples) {
        const std::size_t count = std::min(portionSamples, samples.size() - offset);
        if (!collection.PushBack(
                std::make_shared<const Graph::AnalogData>(samples.subspan(offset, count), ChunkMemory()))) {
            return;
        }
        manager.CheckCapacity();
    }
}

void AnalogSinkStep(Graph::AnalogDataCollection& collection, DataCollectionManager& manager,
                    std::size_t channelCount, KavroAnalogData& record)
{
    const std::size_t count = record.mChunk    ? static_cast<std::size_t>(record.mChunk->GetSampleCount())
                              : record.mSamples ? record.mSamples->size()
                                                : 0;
    // A record as large on every channel could take the collections past
    // their capacity: it goes in in portions, so that a full capture can end
    // every channel together within a portion of its buffer (a whole transfer
    // of every channel may be larger than the buffer).
    const std::optional<uint64_t> left = manager.CapacityLeft();
    if (count > kFillPortionSamples && left && *left / channelCount < kFillBytesPerSample * count) {
        const std::shared_ptr<const Graph::AnalogData> chunk = std::move(record.mChunk);
        const std::shared_ptr<std::vector<int16_t>> samples = std::move(record.mSamples);
        record.mPartner.reset();
        PushAnalogPortions(collection, manager,
                         chunk ? chunk->GetSamples() : std::span<const int16_t>(*samples), kFillPortionSamples);
        return;
    }
    if (record.mChunk) {
        // False while writing is not allowed: the collection drops the chunk.
        (void)collection.PushBack(std::move(record.mChunk));
        return;
    }
    if (!record.mSamples) {
        return;
    }
    // The chunk keeps a copy in the arena, made while the codes are still in
    // the cache; the record's vector goes back to its pool for the next
    // transfer.
    auto chunk = std::make_shared<const Graph::AnalogData>(std::span<const int16_t>(*record.mSamples), ChunkMemory());
    record.mSamples.reset();
    record.mPartner.reset();
    // False while writing is not allowed: the collection drops the chunk.
    (void)collection.PushBack(std::move(chunk));
}

} // namespace

uint64_t ProcessorRecordBytes(const KavroDeviceData& record)
{
    return record.mSize;
}

uint64_t ProcessorRecordBytes(const KavroDigitalData& record)
{
    uint64_t total = 0;
    for (const auto& chunk : record.mChunks) {
        total += chunk ? chunk->size() : 0;
    }
    return total;
}

uint64_t ProcessorRecordBytes(const KavroAnalogData& record)
{
    const uint64_t samples = record.mSamples ? record.mSamples->size() : 0;
    const uint64_t chunk = record.mChunk ? static_cast<uint64_t>(record.mChunk->GetSampleCount()) : 0;
    return 2 * (samples + chunk);
}

void ProcessorPipelineWithGroup::PushTransfer(std::shared_ptr<const uint8_t> data, uint64_t size) const
{
    VARNEL_ASSERT(mRootDisaggregator != nullptr, "A transfer needs a built pipeline");
    mRootDisaggregator->Push(KavroDeviceData{std::move(data), size, false});
}

void ProcessorPipelineWithGroup::PushEnd() const
{
    VARNEL_ASSERT(mRootDisaggregator != nullptr, "Only a built pipeline can end");
    mRootDisaggregator->Push(KavroDeviceData{nullptr, 0, true});
}

uint64_t ProcessorPipelineWithGroup::GetQueuedBytes() const
{
    return mGroup ? mGroup->GetQueuedBytes() : 0;
}

ProcessorPipelineWithGroup BuildProcessingPipeline(Tasks::TaskExecutor& executor,
                                                   DataCollectionManager& dataCollectionManager,
                                                   std::function<void()> inputProcessedCallback,
                                                   ChannelDataCallback channelDataCallback,
                                                   std::vector<DataSourceDescription> dataSources,
                                                   ProcessorPipelineSettings settings)
{
    const Graph::DisaggregatorSettingsData& disaggregator = settings.mDisaggregatorSettings;
    // Everything that can refuse the request is checked before any processor
    // or collection exists.
    if (settings.mAnalogDownsampleRate) {
        CheckDownsampleRate(*settings.mAnalogDownsampleRate);
    }
    const ChannelLayout layout = LayoutOf(disaggregator);
    for (int channel : layout.mAnalog) {
        (void)DataIdOf(dataSources, DataSourceType::Analog, channel);
    }
    for (int channel : layout.mDigital) {
        (void)DataIdOf(dataSources, DataSourceType::Digital, channel);
    }

    struct AnalogChannel {
        int mChannel = 0;
        Graph::SamplingConfiguration mConfiguration;
        std::shared_ptr<Graph::CalibrationFilterCore> mFilter;
        // The calibration shared with the other channel of its pair, and the
        // side this channel is on; null for a channel calibrated alone.
        std::shared_ptr<CalibrationPair> mPair;
        std::size_t mSide = 0;
        std::shared_ptr<Graph::AnalogDownsampler> mDownsampler;
    };
    std::vector<AnalogChannel> analogChannels;
    for (int channel : layout.mAnalog) {
        AnalogChannel analog;
        analog.mChannel = channel;
        analog.mConfiguration = disaggregator.mAnalogSamplingConfigurations[static_cast<std::size_t>(channel)];
        if (settings.mCalibration) {
            const auto& set = CalibrationSetOf(*settings.mCalibration, analog.mConfiguration.mSampleRate, channel);
            analog.mFilter = std::make_shared<Graph::CalibrationFilterCore>(set);
            analog.mConfiguration = analog.mFilter->AdjustSamplingConfiguration(analog.mConfiguration);
        }
        if (settings.mAnalogDownsampleRate) {
            analog.mDownsampler = std::make_shared<Graph::AnalogDownsampler>(
                Graph::TruncateSampleRate(analog.mConfiguration.mSampleRate, "Analog sample rate"),
                static_cast<int64_t>(*settings.mAnalogDownsampleRate));
            analog.mConfiguration.mSampleRate = *settings.mAnalogDownsampleRate;
        }
        analogChannels.push_back(std::move(analog));
    }
    // Calibrated channels two by two, in channel order.
    std::array<int, Graph::kDisaggregatorChannelCount> calibrationPartners = DisaggregatorProcessorState::NoPartners();
    std::vector<std::shared_ptr<CalibrationPair>> calibrationPairs;
    for (std::size_t i = 0; i + 1 < analogChannels.size() && analogChannels[i + 1].mFilter; i += 2) {
        AnalogChannel& first = analogChannels[i];
        AnalogChannel& second = analogChannels[i + 1];
        first.mPair = second.mPair = std::make_shared<CalibrationPair>(first.mFilter, second.mFilter);
        calibrationPairs.push_back(first.mPair);
        second.mSide = 1;
        calibrationPartners[static_cast<std::size_t>(first.mChannel)] = second.mChannel;
        calibrationPartners[static_cast<std::size_t>(second.mChannel)] = first.mChannel;
    }
    std::vector<SampleRateRatio> digitalRates;
    for (int channel : layout.mDigital) {
        digitalRates.push_back(SampleRateToRatio(
            disaggregator.mDigitalSamplingConfigurations[static_cast<std::size_t>(channel)].mSampleRate));
    }

    ProcessorPipelineWithGroup result;
    result.mGroup = std::make_shared<ProcessorGroup>(
        std::shared_ptr<Tasks::TaskExecutor>(&executor, [](Tasks::TaskExecutor*) {}));
    ProcessorGroup& group = *result.mGroup;

    auto state = std::make_shared<DisaggregatorProcessorState>();
    state->mSettings = disaggregator;
    state->mCalibrationPartner = calibrationPartners;
    state->mCalibrationPairs = std::move(calibrationPairs);
    state->mBlockReader = Graph::ChunkedByteReader(static_cast<int32_t>(layout.mBlockSize));

    VARNEL_LOG_INFO(Loggers::main, "Digital channel count: {}", layout.mDigital.size());
    VARNEL_LOG_INFO(Loggers::main, "Analog channel count: {}", layout.mAnalog.size());

    const std::size_t channelCount = layout.mDigital.size() + layout.mAnalog.size();
    // What a channel's last stage does after each record it wrote.
    auto recordWritten = [manager = &dataCollectionManager, callback = std::move(settings.mRecordWrittenCallback)] {
        manager->CheckCapacity();
        if (callback) {
            callback();
        }
    };

    auto root = group.AddProcessor<KavroDeviceData, KavroDigitalData, KavroAnalogData>(
        "Disaggregator",
        [callback = std::move(inputProcessedCallback), state](auto& context, KavroDeviceData& record) {
            DisaggregatorStep(callback, *state, context, record);
        },
        kProcessingBudget);
    result.mRootDisaggregator = root.get();

    for (const AnalogChannel& analog : analogChannels) {
        const int g = analog.mChannel;
        auto collection = dataCollectionManager.FindOrCreate_Analog(DataIdOf(dataSources, DataSourceType::Analog, g));
        collection->SetSamplingConfiguration(analog.mConfiguration);
        std::shared_ptr<AnalogProcessor> head = group.AddProcessor<KavroAnalogData, KavroAnalogData>(
            fmt::format("Analog{}", g),
            [collection, manager = &dataCollectionManager, channelCount, recordWritten](auto&,
                                                                                      KavroAnalogData& record) {
                AnalogSinkStep(*collection, *manager, channelCount, record);
                recordWritten();
            },
            kProcessingBudget);
        if (analog.mDownsampler) {
            auto stage = group.AddProcessor<KavroAnalogData, KavroAnalogData>(
                fmt::format("AnalogDownsampler{}", g),
                [g, downsampler = analog.mDownsampler](auto& context, KavroAnalogData& record) {
                    // In place: the vector goes back to its pool with its capacity.
                    auto decimate = [&](std::vector<int16_t>& samples) { downsampler->DownsampleInPlace(samples); };
                    AnalogTransformStep(g, decimate, context, record);
                },
                kProcessingBudget);
            stage->Chain(g, head);
            head = stage;
        }
        if (analog.mFilter && !analog.mDownsampler) {
            // Straight before the sink: the output goes into the chunk the
            // capture keeps, and the decoded samples back to their pool.
            auto stage = group.AddProcessor<KavroAnalogData, KavroAnalogData>(
                fmt::format("AnalogFilter{}", g),
                [g, filter = analog.mFilter, pair = analog.mPair, side = analog.mSide](auto& context,
                                                                                    KavroAnalogData& record) {
                    CalibrateIntoChunkStep(g, *filter, pair.get(), side, context, record);
                },
                kProcessingBudget);
            stage->Chain(g, head);
            head = stage;
        } else if (analog.mFilter) {
            auto stage = group.AddProcessor<KavroAnalogData, KavroAnalogData>(
                fmt::format("AnalogFilter{}", g),
                [g, filter = analog.mFilter, pair = analog.mPair, side = analog.mSide](auto& context,
                                                                                    KavroAnalogData& record) {
                    // The partner's samples are for this stage only.
                    const std::shared_ptr<std::vector<int16_t>> partner = std::move(record.mPartner);
                    auto calibrate = [&](std::vector<int16_t>& samples) {
                        if (pair) {
                            pair->Calibrate(side, samples, partner.get());
                        } else {
                            filter->FilterInPlace(samples);
                        }
                    };
                    AnalogTransformStep(g, calibrate, context, record);
                },
                kProcessingBudget);
            stage->Chain(g, head);
            head = stage;
        }
        root->Chain(g, head);
    }

    for (std::size_t index = 0; index < layout.mDigital.size(); ++index) {
        const int g = layout.mDigital[index];
        std::shared_ptr<Digital::GlitchFilterProcessor> glitchFilter;
        const auto width = settings.mGlitchFilterWidths.find(g);
        if (width != settings.mGlitchFilterWidths.end() && width->second >= 1) {
            glitchFilter = std::make_shared<Digital::GlitchFilterProcessor>(width->second);
        }
        auto collection = dataCollectionManager.FindOrCreate_Digital(DataIdOf(dataSources, DataSourceType::Digital, g));
        const Graph::SamplingConfiguration& configuration =
            disaggregator.mDigitalSamplingConfigurations[static_cast<std::size_t>(g)];
        {
            auto writer = collection->GetWriter();
            writer.SetSamplingConfiguration(configuration);
        }
        channelDataCallback(g, std::make_shared<const Graph::SamplingConfigurationData>(configuration));

        std::shared_ptr<DigitalProcessor> head = group.AddProcessor<KavroDigitalData, KavroDigitalData>(
            fmt::format("Digital{}", g),
            [g, collection, rate = digitalRates[index], callback = channelDataCallback,
             recordWritten](auto&, KavroDigitalData& record) {
                DigitalSinkStep(g, *collection, rate, callback, record);
                recordWritten();
            },
            kProcessingBudget);
        if (glitchFilter) {
            auto stage = group.AddProcessor<KavroDigitalData, KavroDigitalData>(
                fmt::format("DigitalGlitch{}", g),
                [g, glitchFilter](auto& context, KavroDigitalData& record) {
                    DigitalGlitchStep(g, *glitchFilter, context, record);
                },
                kProcessingBudget);
            stage->Chain(g, head);
            head = stage;
        }
        root->Chain(g, head);
    }
    return result;
}

} // namespace Varnel
