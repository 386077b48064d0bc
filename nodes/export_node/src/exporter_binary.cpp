#include "export_node/exporter.h"

#include "sample_time.h"

#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Varnel::Graph {

namespace {

static_assert(std::endian::native == std::endian::little,
              "binary export files are written from memory as little-endian");

constexpr char kMagic[8] = {'<', 'V', 'A', 'R', 'N', 'E', 'L', '>'};
constexpr int64_t kBlockSamples = int64_t{1} << 20;

template <typename T>
void Put(std::ostream& stream, T value)
{
    static_assert(std::is_arithmetic_v<T>);
    stream.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

void WriteHeader(std::ostream& stream, int32_t version, int32_t type)
{
    stream.write(kMagic, sizeof(kMagic));
    Put(stream, version);
    Put(stream, type);
}

GraphTime SampleTime(const SamplingConfiguration& configuration, int64_t sample)
{
    return configuration.mSampleZeroTime + static_cast<double>(sample) / configuration.mSampleRate;
}

int64_t SampleNumber(const SamplingConfiguration& configuration, const GraphTime& time)
{
    return GraphTimeToSampleNumber(time, configuration.mSampleZeroTime, configuration.mSampleRate);
}

void CheckChannel(const std::string& label, const SamplingConfiguration& configuration,
                  const std::function<void(double)>& progress)
{
    if (!progress) {
        throw std::invalid_argument("Exporter requires a progress function");
    }
    if (!(configuration.mSampleRate > 0.0)) {
        throw std::invalid_argument("Channel " + label + " has no sample rate");
    }
}

// Collects fields in a buffer and hands them to the stream in large blocks.
// Patches of fields still in the buffer are made there; older ones seek.
class BufferedFields {
public:
    explicit BufferedFields(std::ostream& stream)
        : mStream(stream), mBase(stream.tellp()), mBuffer(std::make_unique<char[]>(kCapacity))
    {
    }
    BufferedFields(const BufferedFields&) = delete;
    BufferedFields& operator=(const BufferedFields&) = delete;

    template <typename T>
    void Put(T value)
    {
        static_assert(std::is_arithmetic_v<T>);
        if (mSize + sizeof(T) > kCapacity) {
            Flush();
        }
        std::memcpy(mBuffer.get() + mSize, &value, sizeof(T));
        mSize += sizeof(T);
    }

    // The position of `bytes` (at most the capacity) free bytes in the
    // buffer; Commit takes what was written there.
    [[nodiscard]] char* Room(size_t bytes)
    {
        if (mSize + bytes > kCapacity) {
            Flush();
        }
        return mBuffer.get() + mSize;
    }
    void Commit(size_t bytes) { mSize += bytes; }

    [[nodiscard]] std::streamoff Position() const
    {
        return mBase + static_cast<std::streamoff>(mSize);
    }

    template <typename T>
    void Patch(std::streamoff position, T value)
    {
        if (position >= mBase) {
            std::memcpy(mBuffer.get() + (position - mBase), &value, sizeof(T));
            return;
        }
        Flush();
        mStream.seekp(position);
        mStream.write(reinterpret_cast<const char*>(&value), sizeof(T));
        mStream.seekp(mBase);
    }

    void Flush()
    {
        mStream.write(mBuffer.get(), static_cast<std::streamsize>(mSize));
        mBase += static_cast<std::streamoff>(mSize);
        mSize = 0;
    }

private:
    static constexpr size_t kCapacity = size_t{1} << 20;
    std::ostream& mStream;
    std::streamoff mBase;
    std::unique_ptr<char[]> mBuffer;
    size_t mSize = 0;
};

// Progress of a digital file is reported every this many transitions.
constexpr uint64_t kTransitionsPerProgress = 1 << 16;
// Transitions taken from the runs before their times are computed.
constexpr size_t kEdgesPerBatch = 4096;

float Volts(int16_t code, double scale, double offset)
{
    return static_cast<float>(static_cast<double>(static_cast<float>(code)) * scale + offset);
}

} // namespace

void Exporter::WriteDigitalDataBinary(std::ostream& stream, VarnelDigitalBinaryVersion version,
                                      const DigitalChannelInfo& channel, GraphInterval range,
                                      GraphTime zeroTime, const std::atomic<bool>& cancel,
                                      std::function<void(double)> progress)
{
    const SamplingConfiguration& configuration = channel.mSamplingConfiguration;
    CheckChannel(channel.mLabel, configuration, progress);
    const DigitalDataCollection2::Reader& reader = channel.mReader;
    const bool withGaps = static_cast<int32_t>(version) >= 1;

    range = Intersect(range, reader.GetGraphInterval());
    const double total = range.mEnd - range.mBegin;
    const int64_t endSample = Detail::FirstSampleNotBefore(configuration, range.mEnd);
    auto it = reader.FindEdge(SampleNumber(configuration, range.mBegin));
    auto end = reader.FindEdge(endSample);
    if (end != reader.EdgeEnd() && end.GetSampleNumber() != endSample) {
        end.Next();
    }

    WriteHeader(stream, static_cast<int32_t>(version), 0);
    BufferedFields fields(stream);
    std::streamoff chunkCountPosition = 0;
    if (withGaps) {
        chunkCountPosition = fields.Position();
        fields.Put(uint64_t{0});
    }

    uint64_t chunkCount = 0;
    uint64_t sinceProgress = 0;
    std::vector<int64_t> edges(kEdgesPerBatch);
    while (!cancel.load(std::memory_order_acquire) && it < end) {
        if (it.IsGap()) {
            if (!withGaps) {
                throw std::runtime_error("Exporter does not support gaps in legacy mode");
            }
            it.Next(&end);
            continue;
        }
        ++chunkCount;
        Digital::BitState level = it.Bit();
        fields.Put(static_cast<int32_t>(level == Digital::BitState::High ? 1 : 0));
        if (withGaps) {
            fields.Put(configuration.mSampleRate);
        }
        const GraphTime begin = std::max(range.mBegin, SampleTime(configuration, it.GetSampleNumber()));
        fields.Put(begin - zeroTime);
        const std::streamoff endTimePosition = fields.Position();
        fields.Put(0.0);
        const std::streamoff countPosition = fields.Position();
        fields.Put(uint64_t{0});

        uint64_t transitions = 0;
        bool reachedEnd = false;
        while (!cancel.load(std::memory_order_acquire)) {
            // Every edge inside a chunk is a transition: a batch of them is
            // taken from the runs and converted in one loop.
            const size_t steps = it.NextInChunk(edges.data(), edges.size(), end.GetSampleNumber());
            if (steps > 0) {
                level = it.Bit();
                const size_t bytes = steps * sizeof(double);
                Detail::WriteSecondsAfter(configuration, edges.data(), steps, zeroTime, fields.Room(bytes));
                fields.Commit(bytes);
                transitions += steps;
                sinceProgress += steps;
                if (sinceProgress >= kTransitionsPerProgress && total > 0.0) {
                    sinceProgress = 0;
                    const GraphTime time = SampleTime(configuration, edges[steps - 1]);
                    progress(std::clamp((time - range.mBegin) / total, 0.0, 1.0));
                }
                continue;
            }
            it.Next(&end);
            if (it >= end) {
                reachedEnd = true;
                break;
            }
            if (it.IsGap()) {
                if (!withGaps) {
                    throw std::runtime_error("Exporter does not support gaps in legacy mode");
                }
                break;
            }
            if (it.Bit() == level) {
                continue;  // a chunk boundary, not a level change
            }
            level = it.Bit();
            fields.Put(Detail::SampleSecondsAfter(configuration, it.GetSampleNumber(), zeroTime));
            ++transitions;
            if (++sinceProgress >= kTransitionsPerProgress && total > 0.0) {
                sinceProgress = 0;
                const GraphTime time = SampleTime(configuration, it.GetSampleNumber());
                progress(std::clamp((time - range.mBegin) / total, 0.0, 1.0));
            }
        }
        const GraphTime chunkEnd =
            SampleTime(configuration, (reachedEnd ? end : it).GetSampleNumber());
        fields.Patch(endTimePosition, chunkEnd - zeroTime);
        fields.Patch(countPosition, transitions);
    }
    if (withGaps) {
        fields.Patch(chunkCountPosition, chunkCount);
    }
    fields.Flush();
    progress(1.0);
    progress = nullptr;
}

void Exporter::WriteAnalogDataBinary(std::ostream& stream, const AnalogChannelInfo& channel,
                                     GraphInterval range, GraphTime zeroTime,
                                     int64_t downsampleRatio, const std::atomic<bool>& cancel,
                                     std::function<void(double)> progress)
{
    VARNEL_LOG_DEBUG(Loggers::node, "Exporting analog data to binary from {} to {}",
                     range.mBegin.ToLogString(), range.mEnd.ToLogString());
    const SamplingConfiguration& configuration = channel.mSamplingConfiguration;
    CheckChannel(channel.mLabel, configuration, progress);
    const int64_t ratio = std::max<int64_t>(downsampleRatio, 1);

    const SampleInterval stored = channel.mReader.GetSampleInterval();
    const int64_t beginSample = std::max(SampleNumber(configuration, range.mBegin), stored.mBegin);
    const int64_t endSample =
        std::max(std::min(SampleNumber(configuration, range.mEnd), stored.mEnd), beginSample);
    const int64_t count = (endSample - beginSample + ratio - 1) / ratio;

    WriteHeader(stream, 0, static_cast<int32_t>(VarnelBinaryDataType::Analog));
    Put(stream, SampleTime(configuration, beginSample) - zeroTime);
    Put(stream, static_cast<int64_t>(configuration.mSampleRate));
    Put(stream, ratio);
    Put(stream, static_cast<uint64_t>(count));

    if (count > 0) {
        std::vector<float> buffer(static_cast<size_t>(kBlockSamples));
        auto it = channel.mReader.IteratorAt(beginSample);
        while (!cancel.load(std::memory_order_acquire) && !it.AtEnd()) {
            const int64_t remaining = endSample - it.GetSampleNumber();
            const auto span = it.GetChunkSpan();
            const int64_t n =
                std::min({static_cast<int64_t>(span.mCount), kBlockSamples, remaining});
            if (n <= 0) {
                break;
            }
            const int64_t k = (n + ratio - 1) / ratio;
            if (ratio == 1) {
                // Contiguous: a loop the compiler can vectorise.
                const int16_t* data = span.mData;
                for (int64_t i = 0; i < k; ++i) {
                    buffer[static_cast<size_t>(i)] = Volts(data[i], channel.mScale, channel.mOffset);
                }
            } else {
                for (int64_t i = 0; i < k; ++i) {
                    buffer[static_cast<size_t>(i)] =
                        Volts(span.mData[i * ratio], channel.mScale, channel.mOffset);
                }
            }
            stream.write(reinterpret_cast<const char*>(buffer.data()),
                         static_cast<std::streamsize>(k * static_cast<int64_t>(sizeof(float))));
            if (ratio * k >= remaining) {
                break;
            }
            it += ratio * k;
            progress(static_cast<double>(it.GetSampleNumber() - beginSample) /
                     static_cast<double>(endSample - beginSample));
        }
    }
    progress(1.0);
    progress = nullptr;
}

} // namespace Varnel::Graph
