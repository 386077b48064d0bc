#include "data_processing/kavro_processing_pipeline.h"

#include "allocators/allocator_provider.h"
#include "analog_processing/calibration_filter_core.h"
#include "analog_processing_testing/analog_streams.h"
#include "analog_data/analog_data.h"
#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data.h"
#include "digital_data/digital_data_collection2.h"
#include "packed_data_collection/block_arena.h"
#include "session/data_collection_manager.h"
#include "task_executor/task_executor_provider.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Varnel {
namespace {

using Graph::GraphTime;
using Graph::SamplingConfiguration;

const GraphTime kStart{1'700'000'000'000, 0.0};

std::vector<bool> Unpack(const std::vector<uint8_t>& bytes)
{
    std::vector<bool> samples;
    for (uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            samples.push_back(((byte >> bit) & 1) != 0);
        }
    }
    return samples;
}

std::vector<bool> ReadDigital(Graph::DigitalDataCollection2& collection)
{
    const auto reader = collection.GetReader();
    const Graph::SampleInterval interval = reader.GetSampleInterval();
    std::vector<bool> samples(static_cast<std::size_t>(interval.Length()));
    if (samples.empty()) {
        return samples;
    }
    auto edge = reader.EdgeBegin();
    for (;;) {
        const int64_t from = edge.GetSampleNumber();
        const bool high = edge.Bit() == Digital::BitState::High;
        const bool more = edge.Next();
        const int64_t to = more ? edge.GetSampleNumber() : interval.mEnd;
        for (int64_t n = from; n < to; ++n) {
            samples[static_cast<std::size_t>(n - interval.mBegin)] = high;
        }
        if (!more) {
            return samples;
        }
    }
}

std::vector<int16_t> ReadAnalog(Graph::AnalogDataCollection& collection)
{
    const auto reader = collection.GetReader();
    std::vector<int16_t> samples;
    for (auto it = reader.Begin(); !it.AtEnd(); ++it) {
        samples.push_back(*it);
    }
    return samples;
}

class KavroPipelineTest : public testing::Test {
protected:
    static std::shared_ptr<DataCollectionManager> MakeManager()
    {
        DependencyInjector injector;
        injector.Add(std::make_shared<AllocatorProvider>());
        injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        return std::make_shared<DataCollectionManager>(injector);
    }

    static std::vector<DataSourceDescription> Sources(int digital, int analog)
    {
        std::vector<DataSourceDescription> sources;
        for (int i = 0; i < digital; ++i) {
            sources.push_back({DataId("digital" + std::to_string(i)), DataSourceType::Digital});
        }
        for (int i = 0; i < analog; ++i) {
            sources.push_back({DataId("analog" + std::to_string(i)), DataSourceType::Analog});
        }
        return sources;
    }

    ProcessorPipelineWithGroup Build(ProcessorPipelineSettings settings, int digital, int analog)
    {
        return BuildProcessingPipeline(
            mExecutor, *mManager, [this] { ++mTransfersProcessed; },
            [this](int channel, std::shared_ptr<const Graph::Data> data) {
                if (mFailOnData && dynamic_cast<const Graph::DigitalData*>(data.get()) != nullptr) {
                    throw std::runtime_error("channel data refused");
                }
                std::lock_guard lock(mMutex);
                mChannelData.emplace_back(channel, std::move(data));
            },
            Sources(digital, analog), std::move(settings));
    }

    static void Push(const ProcessorPipelineWithGroup& pipeline, const std::vector<uint8_t>& bytes,
                     std::size_t from, std::size_t to)
    {
        auto owner = std::make_shared<std::vector<uint8_t>>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                                            bytes.begin() + static_cast<std::ptrdiff_t>(to));
        const std::shared_ptr<const uint8_t> data(owner, owner->data());
        pipeline.PushTransfer(data, owner->size());
    }

    static void Finish(const ProcessorPipelineWithGroup& pipeline)
    {
        pipeline.PushEnd();
        ASSERT_TRUE(pipeline.mGroup->WaitForIdleFor(Testing::kDefaultWaitDeadline));
    }

    static std::vector<std::string> Names(const ProcessorPipelineWithGroup& pipeline)
    {
        std::vector<std::string> names;
        for (const auto& statistics : pipeline.mGroup->GetStatistics()) {
            names.push_back(statistics.name);
        }
        return names;
    }

    Tasks::TaskExecutor mExecutor{2, "KavroPipelineTest"};
    std::shared_ptr<DataCollectionManager> mManager = MakeManager();
    std::atomic<int> mTransfersProcessed{0};
    bool mFailOnData = false;
    std::mutex mMutex;  // guards mChannelData
    std::vector<std::pair<int, std::shared_ptr<const Graph::Data>>> mChannelData;
};

TEST_F(KavroPipelineTest, KavroTransfersFillEightDigitalChannels)
{
    ProcessorPipelineSettings settings;
    settings.mDisaggregatorSettings.mDeviceType = DeviceType::Kavro;
    settings.mDisaggregatorSettings.mSettings = Graph::KavroDisaggregatorSettings{24e6};
    for (auto& configuration : settings.mDisaggregatorSettings.mDigitalSamplingConfigurations) {
        configuration = {24e6, kStart};
    }
    const auto pipeline = Build(settings, 8, 0);
    EXPECT_EQ(Names(pipeline), (std::vector<std::string>{"Disaggregator", "Digital0", "Digital1", "Digital2",
                                                         "Digital3", "Digital4", "Digital5", "Digital6",
                                                         "Digital7"}));
    // The configurations went out before anything ran, in channel order.
    ASSERT_EQ(mChannelData.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(mChannelData[static_cast<std::size_t>(i)].first, i);
        const auto* configuration =
            dynamic_cast<const Graph::SamplingConfigurationData*>(mChannelData[static_cast<std::size_t>(i)].second.get());
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->mSamplingConfiguration, (SamplingConfiguration{24e6, kStart}));
    }

    // Byte n is sample n of all channels: channel k carries bit k of n. The
    // transfers cut blocks of 8 bytes, and 3 bytes never make a block.
    std::vector<uint8_t> raw(67);
    for (std::size_t n = 0; n < raw.size(); ++n) {
        raw[n] = static_cast<uint8_t>(n);
    }
    Push(pipeline, raw, 0, 5);
    Push(pipeline, raw, 5, 16);
    Push(pipeline, raw, 16, 16);
    Push(pipeline, raw, 16, 67);
    Finish(pipeline);

    EXPECT_EQ(mTransfersProcessed.load(), 5);
    EXPECT_EQ(pipeline.mGroup->GetErrorCount(), 0u);
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        auto collection = mManager->FindOrCreate_Digital(DataId("digital" + std::to_string(k)));
        EXPECT_TRUE(collection->IsDone());
        std::vector<bool> expected;
        for (std::size_t n = 0; n < 64; ++n) {
            expected.push_back(((n >> k) & 1u) != 0);
        }
        EXPECT_EQ(ReadDigital(*collection), expected);
    }
    // Every written segment also went to the callback, with the exact rate.
    std::lock_guard lock(mMutex);
    const auto& [channel, data] = mChannelData.back();
    const auto* segment = dynamic_cast<const Graph::DigitalData*>(data.get());
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->GetDigital().GetInternals()->GetRateNumerator(), 24'000'000);
    EXPECT_EQ(segment->GetDigital().GetInternals()->GetRateDenominator(), 1);
}

ProcessorPipelineSettings Kavro8Settings()
{
    ProcessorPipelineSettings settings;
    auto& disaggregator = settings.mDisaggregatorSettings;
    disaggregator.mDeviceType = DeviceType::Kavro8;
    Graph::Kavro8DisaggregatorSettings model;
    model.mDigitalSampleRate = 2e6;
    model.mAnalogSampleRate = 1e6;
    model.mDigitalWordsPerCycle = 1;
    model.mDigitalWordBytes = 2;
    model.mAnalogGroupsPerCycle = 1;
    model.mAnalogGroupBytes = 6;
    model.mDigitalChannelEnabled[0] = 1;
    model.mDigitalChannelEnabled[2] = 1;
    model.mAnalogChannelEnabled[1] = 1;
    disaggregator.mSettings = model;
    disaggregator.mDigitalSamplingConfigurations[0] = {2e6, kStart};
    disaggregator.mDigitalSamplingConfigurations[2] = {2e6, kStart};
    disaggregator.mAnalogSamplingConfigurations[1] = {1e6, kStart};
    return settings;
}

TEST_F(KavroPipelineTest, Kavro8ChannelsAreCalibratedDownsampledAndWritten)
{
    ProcessorPipelineSettings settings = Kavro8Settings();
    auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
    calibration->mCalibrationSets[1e6] = {Testing::GainCalibrationSet(1.0, 0, 0), Testing::GainCalibrationSet(2.0, 4, 1)};
    settings.mCalibration = calibration;
    settings.mAnalogDownsampleRate = 5e5;
    const auto pipeline = Build(settings, 3, 2);
    EXPECT_EQ(Names(pipeline), (std::vector<std::string>{"Disaggregator", "Analog1", "AnalogDownsampler1",
                                                         "AnalogFilter1", "Digital0", "Digital2"}));
    auto analog = mManager->FindOrCreate_Analog(DataId("analog1"));
    const SamplingConfiguration configuration = analog->GetSamplingConfiguration();
    EXPECT_EQ(configuration.mSampleRate, 5e5);
    EXPECT_NEAR(configuration.mSampleZeroTime - kStart, 3e-6, 1e-12);

    // One 10-byte cycle: channel 0's word, channel 2's word, then 4 analog
    // samples of 12 bits: 4c, 4c + 1, 4c + 2, 4c + 3.
    constexpr int kCycles = 16;
    std::vector<uint8_t> raw;
    for (int c = 0; c < kCycles; ++c) {
        raw.insert(raw.end(), {static_cast<uint8_t>(c), 0xAA, 0x0F, static_cast<uint8_t>(c)});
        uint64_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            bits |= static_cast<uint64_t>(4 * c + i) << (12 * i);
        }
        for (int b = 0; b < 6; ++b) {
            raw.push_back(static_cast<uint8_t>(bits >> (8 * b)));
        }
    }
    for (std::size_t offset = 0; offset < raw.size(); offset += 37) {
        Push(pipeline, raw, offset, std::min(raw.size(), offset + 37));
    }
    Finish(pipeline);
    EXPECT_EQ(pipeline.mGroup->GetErrorCount(), 0u);

    // Filtered: doubled, the first 4 dropped; then every second kept.
    std::vector<int16_t> expectedAnalog;
    for (int i = 4; i < 4 * kCycles; i += 2) {
        expectedAnalog.push_back(static_cast<int16_t>(2 * i));
    }
    EXPECT_EQ(ReadAnalog(*analog), expectedAnalog);

    std::vector<uint8_t> channel0;
    std::vector<uint8_t> channel2;
    for (int c = 0; c < kCycles; ++c) {
        channel0.insert(channel0.end(), {0xAA, static_cast<uint8_t>(c)});
        channel2.insert(channel2.end(), {static_cast<uint8_t>(c), 0x0F});
    }
    EXPECT_EQ(ReadDigital(*mManager->FindOrCreate_Digital(DataId("digital0"))), Unpack(channel0));
    EXPECT_EQ(ReadDigital(*mManager->FindOrCreate_Digital(DataId("digital2"))), Unpack(channel2));
}

// A capture of each model, its raw stream made from known per-channel
// signals, fills every channel's collection with exactly that signal.
TEST_F(KavroPipelineTest, EachModelFillsItsCollectionsWithTheSignal)
{
    struct Case {
        const char* name;
        ProcessorPipelineSettings settings;
        std::vector<uint8_t> raw;
        std::map<int, std::vector<uint8_t>> digital;
        std::map<int, std::vector<int16_t>> analog;
    };
    std::vector<Case> cases;
    {
        // Kavro16, channels 0, 3 and 9: passes of one little-endian word per
        // channel; channel c's word in pass p is c:p.
        Case c{"Kavro16", {}, {}, {}, {}};
        c.settings.mDisaggregatorSettings.mDeviceType = DeviceType::Kavro16;
        Graph::Kavro16DisaggregatorSettings model;
        for (int channel : {0, 3, 9}) {
            model.mDigitalChannelEnabled[static_cast<std::size_t>(channel)] = 1;
        }
        c.settings.mDisaggregatorSettings.mSettings = model;
        for (int pass = 0; pass < 40; ++pass) {
            for (int channel : {0, 3, 9}) {
                c.raw.push_back(static_cast<uint8_t>(pass));
                c.raw.push_back(static_cast<uint8_t>(channel));
                c.digital[channel].push_back(static_cast<uint8_t>(channel));
                c.digital[channel].push_back(static_cast<uint8_t>(pass));
            }
        }
        cases.push_back(std::move(c));
    }
    {
        // Kavro 4 with analog: in each 8-byte block the even bytes hold two
        // samples of channels 0-3 (channel 0 high first, channel 1 high
        // second), the odd bytes analog codes 4b + j.
        Case c{"Kavro4", {}, {}, {}, {}};
        c.settings.mDisaggregatorSettings.mDeviceType = DeviceType::Kavro4;
        c.settings.mDisaggregatorSettings.mSettings = Graph::Kavro4DisaggregatorSettings{2e6, false};
        c.settings.mDisaggregatorSettings.mAnalogSamplingConfigurations[0] = {1e6, kStart};
        for (int block = 0; block < 50; ++block) {
            for (int j = 0; j < 4; ++j) {
                c.raw.push_back(0x21);
                c.raw.push_back(static_cast<uint8_t>(4 * block + j));
                c.analog[0].push_back(static_cast<int16_t>(4 * block + j));
            }
            c.digital[0].push_back(0xAA);
            c.digital[1].push_back(0x55);
            c.digital[2].push_back(0x00);
            c.digital[3].push_back(0x00);
        }
        cases.push_back(std::move(c));
    }
    {
        // Kavro Pro 16, all 16 digital channels and analog channels 0 and 15:
        // per cycle one 4-byte word per digital channel (reversed into the
        // packed form) and one 12-byte group of 8 codes per analog channel.
        Case c{"KavroPro16", {}, {}, {}, {}};
        c.settings.mDisaggregatorSettings.mDeviceType = DeviceType::KavroPro16;
        Graph::Kavro8DisaggregatorSettings model;
        model.mDigitalWordsPerCycle = 1;
        model.mDigitalWordBytes = 4;
        model.mAnalogGroupsPerCycle = 1;
        model.mAnalogGroupBytes = 12;
        model.mDigitalChannelEnabled.fill(1);
        model.mAnalogChannelEnabled[0] = 1;
        model.mAnalogChannelEnabled[15] = 1;
        c.settings.mDisaggregatorSettings.mSettings = model;
        c.settings.mDisaggregatorSettings.mAnalogSamplingConfigurations[0] = {50e6, kStart};
        c.settings.mDisaggregatorSettings.mAnalogSamplingConfigurations[15] = {50e6, kStart};
        for (int cycle = 0; cycle < 12; ++cycle) {
            for (int channel = 0; channel < 16; ++channel) {
                c.raw.insert(c.raw.end(), {static_cast<uint8_t>(cycle), static_cast<uint8_t>(channel), 0x0F, 0xF0});
                c.digital[channel].insert(c.digital[channel].end(),
                                          {0xF0, 0x0F, static_cast<uint8_t>(channel), static_cast<uint8_t>(cycle)});
            }
            for (int channel : {0, 15}) {
                for (int half = 0; half < 2; ++half) {
                    uint64_t bits = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int code = (channel == 0 ? 1 : -1) * (8 * cycle + 4 * half + i) - 50;
                        bits |= (static_cast<uint64_t>(code) & 0xFFFu) << (12 * i);
                        c.analog[channel].push_back(static_cast<int16_t>(code));
                    }
                    for (int b = 0; b < 6; ++b) {
                        c.raw.push_back(static_cast<uint8_t>(bits >> (8 * b)));
                    }
                }
            }
        }
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        mManager = MakeManager();
        for (auto& configuration : c.settings.mDisaggregatorSettings.mDigitalSamplingConfigurations) {
            configuration = {2e6, kStart};
        }
        const auto pipeline = Build(c.settings, 16, 16);
        for (std::size_t offset = 0; offset < c.raw.size(); offset += 37) {
            Push(pipeline, c.raw, offset, std::min(c.raw.size(), offset + 37));
        }
        Finish(pipeline);
        EXPECT_EQ(pipeline.mGroup->GetErrorCount(), 0u);
        for (const auto& [channel, bytes] : c.digital) {
            SCOPED_TRACE(channel);
            auto collection = mManager->FindOrCreate_Digital(DataId("digital" + std::to_string(channel)));
            EXPECT_TRUE(collection->IsDone());
            EXPECT_EQ(ReadDigital(*collection), Unpack(bytes));
        }
        for (const auto& [channel, samples] : c.analog) {
            SCOPED_TRACE(channel);
            EXPECT_EQ(ReadAnalog(*mManager->FindOrCreate_Analog(DataId("analog" + std::to_string(channel)))), samples);
        }
    }
}

// The analog channels are calibrated two by two, whichever of a pair's stages
// comes first doing both: each channel must still end up exactly as its own
// calibration alone makes it, on either bus width (16-bit groups of 4 codes
// hold samples back from one transfer to the next, 32-bit groups of 8 do
// not), with a channel left without a partner, and with transfers cut
// anywhere.
TEST_F(KavroPipelineTest, ChannelsCalibratedInPairsEachGetTheirOwnCalibration)
{
    struct Case {
        const char* name;
        DeviceType type;
        int32_t wordBytes;
        std::size_t transferBytes;
    };
    const Case cases[] = {
        {"16-bit bus", DeviceType::Kavro8, 2, 37},
        {"32-bit bus", DeviceType::KavroPro16, 4, 200},
        {"32-bit bus, long transfers", DeviceType::KavroPro16, 4, 4000},
    };
    const std::vector<int> channels{1, 2, 5};
    constexpr double kRate = 1e6;
    // A different cascade and settling time per channel.
    std::vector<Graph::Kavro2Device::CalibrationSet> sets(6);
    for (std::size_t k = 0; k < sets.size(); ++k) {
        for (auto& section : sets[k].mDf1SosCoefficients) {
            section = {0.15, 0.3, 0.15, -0.6, 0.2};
        }
        sets[k].mDf1SosCoefficients[k % 5] = {0.4 + 0.1 * static_cast<double>(k), -0.2, 0.1, -0.3, 0.05};
        sets[k].mImpulseLength = static_cast<int64_t>(3 * k + 1);
        sets[k].mGroupDelay = 1;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mManager = MakeManager();
        ProcessorPipelineSettings settings;
        settings.mDisaggregatorSettings.mDeviceType = c.type;
        Graph::Kavro8DisaggregatorSettings model;
        model.mDigitalWordsPerCycle = 1;
        model.mDigitalWordBytes = c.wordBytes;
        model.mAnalogGroupsPerCycle = 1;
        model.mAnalogGroupBytes = c.wordBytes == 2 ? 6 : 12;
        for (int channel : channels) {
            model.mAnalogChannelEnabled[static_cast<std::size_t>(channel)] = 1;
            settings.mDisaggregatorSettings.mAnalogSamplingConfigurations[static_cast<std::size_t>(channel)] = {
                kRate, kStart};
        }
        settings.mDisaggregatorSettings.mSettings = model;
        auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
        calibration->mCalibrationSets[kRate] = sets;
        settings.mCalibration = calibration;
        const auto pipeline = Build(settings, 0, 6);

        // Per cycle one group per channel of codes from a different sequence
        // per channel.
        const std::size_t codesPerGroup = c.wordBytes == 2 ? 4 : 8;
        std::map<int, std::vector<int16_t>> sent;
        std::vector<uint8_t> raw;
        int32_t next = 17;
        for (int cycle = 0; cycle < 300; ++cycle) {
            for (int channel : channels) {
                for (std::size_t half = 0; half < codesPerGroup / 4; ++half) {
                    uint64_t bits = 0;
                    for (int i = 0; i < 4; ++i) {
                        next = (next * 73 + 19 + channel) % 4096;
                        const int16_t code = static_cast<int16_t>(next - 2048);
                        bits |= (static_cast<uint64_t>(code) & 0xFFFu) << (12 * i);
                        sent[channel].push_back(code);
                    }
                    for (int b = 0; b < 6; ++b) {
                        raw.push_back(static_cast<uint8_t>(bits >> (8 * b)));
                    }
                }
            }
        }
        for (std::size_t offset = 0; offset < raw.size(); offset += c.transferBytes) {
            Push(pipeline, raw, offset, std::min(raw.size(), offset + c.transferBytes));
        }
        Finish(pipeline);
        EXPECT_EQ(pipeline.mGroup->GetErrorCount(), 0u);
        for (int channel : channels) {
            SCOPED_TRACE(channel);
            Graph::CalibrationFilterCore alone(sets[static_cast<std::size_t>(channel)]);
            const std::vector<int16_t> expected = alone.Filter(sent[channel]);
            ASSERT_GT(expected.size(), 1000u);
            EXPECT_EQ(ReadAnalog(*mManager->FindOrCreate_Analog(DataId("analog" + std::to_string(channel)))),
                      expected);
        }
    }
}

TEST_F(KavroPipelineTest, GlitchFiltersAndModelsBuildTheirStages)
{
    struct Case {
        const char* name;
        Graph::DisaggregatorSettings model;
        DeviceType type;
        std::unordered_map<int, int64_t> glitchWidths;
        std::vector<std::string> names;
    };
    Graph::Kavro16DisaggregatorSettings kavro16;
    kavro16.mDigitalChannelEnabled[0] = 1;
    kavro16.mDigitalChannelEnabled[3] = 1;
    kavro16.mDigitalChannelEnabled[9] = 1;
    kavro16.mDigitalChannelEnabled[5] = 2;  // only 1 counts
    const Case cases[] = {
        {"Kavro16 with a glitch filter", kavro16, DeviceType::Kavro16, {{3, 5}, {9, 0}},
         {"Disaggregator", "Digital0", "Digital3", "DigitalGlitch3", "Digital9"}},
        {"Kavro4 with analog", Graph::Kavro4DisaggregatorSettings{1e6, false}, DeviceType::Kavro4, {},
         {"Disaggregator", "Analog0", "Digital0", "Digital1", "Digital2", "Digital3"}},
        {"Kavro4 digital only", Graph::Kavro4DisaggregatorSettings{1e6, true}, DeviceType::Kavro4, {},
         {"Disaggregator", "Digital0", "Digital1", "Digital2", "Digital3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mManager = MakeManager();
        ProcessorPipelineSettings settings;
        settings.mDisaggregatorSettings.mDeviceType = c.type;
        settings.mDisaggregatorSettings.mSettings = c.model;
        for (auto& configuration : settings.mDisaggregatorSettings.mDigitalSamplingConfigurations) {
            configuration = {1e6, kStart};
        }
        settings.mDisaggregatorSettings.mAnalogSamplingConfigurations[0] = {5e5, kStart};
        settings.mGlitchFilterWidths = c.glitchWidths;
        EXPECT_EQ(Names(Build(settings, 10, 1)), c.names);
    }
}

TEST_F(KavroPipelineTest, RefusedSettingsBuildNothing)
{
    struct Case {
        const char* name;
        std::function<void(ProcessorPipelineSettings&)> change;
        const char* text;
    };
    const Case cases[] = {
        {"rate missing from the calibration",
         [](ProcessorPipelineSettings& s) {
             auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
             calibration->mCalibrationSets[1000000.0001] = {Testing::GainCalibrationSet(1, 0, 0), Testing::GainCalibrationSet(1, 0, 0)};
             s.mCalibration = calibration;
         },
         "invalid map<K, T> key"},
        {"channel missing from the calibration",
         [](ProcessorPipelineSettings& s) {
             auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
             calibration->mCalibrationSets[1e6] = {Testing::GainCalibrationSet(1, 0, 0)};
             s.mCalibration = calibration;
         },
         "invalid vector subscript"},
        {"calibration set that cannot build a filter",
         [](ProcessorPipelineSettings& s) {
             auto calibration = std::make_shared<Graph::Kavro2Device::Calibration>();
             calibration->mCalibrationSets[1e6] = {Testing::GainCalibrationSet(1, 0, 0), Testing::GainCalibrationSet(1, -1, 0)};
             s.mCalibration = calibration;
         },
         "Calibration set has a negative impulse length: -1"},
        {"downsample rate not dividing", [](ProcessorPipelineSettings& s) { s.mAnalogDownsampleRate = 3e5; },
         "Output sample rate must be a factor of input sample rate100000"},
        {"downsample rate above the rate", [](ProcessorPipelineSettings& s) { s.mAnalogDownsampleRate = 2e6; },
         "Output sample rate cannot be _greater_ than input sample rate"},
        {"fractional downsample rate", [](ProcessorPipelineSettings& s) { s.mAnalogDownsampleRate = 0.5; },
         "Analog downsample rate must be a whole number of Hz from 1 to below 2^63: 0.5"},
        {"downsample rate not a number",
         [](ProcessorPipelineSettings& s) { s.mAnalogDownsampleRate = std::nan(""); },
         "Analog downsample rate must be a whole number of Hz from 1 to below 2^63: nan"},
        {"no channel",
         [](ProcessorPipelineSettings& s) {
             auto& model = std::get<Graph::Kavro8DisaggregatorSettings>(s.mDisaggregatorSettings.mSettings);
             model.mDigitalChannelEnabled = {};
             model.mAnalogChannelEnabled = {};
         },
         "A processing pipeline needs at least one channel"},
        {"unknown device type",
         [](ProcessorPipelineSettings& s) { s.mDisaggregatorSettings.mDeviceType = DeviceType::Unknown; },
         "Unknown device type for a processing pipeline: 100"},
        {"digital rate without an exact fraction",
         [](ProcessorPipelineSettings& s) {
             s.mDisaggregatorSettings.mDigitalSamplingConfigurations[2].mSampleRate = std::ldexp(1.0, 70);
         },
         "Number too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorPipelineSettings settings = Kavro8Settings();
        c.change(settings);
        try {
            (void)Build(settings, 3, 2);
            ADD_FAILURE() << "built";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    try {
        (void)Build(Kavro8Settings(), 3, 1);
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "No data source description for analog channel 1");
    }
    EXPECT_TRUE(mChannelData.empty());
}

TEST_F(KavroPipelineTest, FailingStageIsReportedAndThePipelineStillDrains)
{
    mFailOnData = true;
    ProcessorPipelineSettings settings = Kavro8Settings();
    const auto pipeline = Build(settings, 3, 2);
    const std::vector<uint8_t> raw(40, 0x11);
    Push(pipeline, raw, 0, raw.size());
    Finish(pipeline);
    EXPECT_GE(pipeline.mGroup->GetErrorCount(), 2u);
    const auto error = pipeline.mGroup->GetFirstError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(*error == "Digital0: channel data refused" || *error == "Digital2: channel data refused") << *error;
    EXPECT_TRUE(mManager->FindOrCreate_Digital(DataId("digital0"))->IsDone());
    EXPECT_EQ(ReadAnalog(*mManager->FindOrCreate_Analog(DataId("analog1"))).size(), 16u);
}

// The feed's queue limit sees the calibrated codes a record carries in a
// chunk as it sees decoded samples.
TEST(KavroAnalogDataTest, RecordBytesCountSamplesAndChunkCodes)
{
    const auto arena = Graph::BlockArena::Create(64 * 1024, 0);
    const std::vector<int16_t> codes(100, 3);
    KavroAnalogData record;
    EXPECT_EQ(ProcessorRecordBytes(record), 0u);
    record.mChunk = std::make_shared<const Graph::AnalogData>(std::span<const int16_t>(codes), *arena);
    EXPECT_EQ(ProcessorRecordBytes(record), 200u);
    record.mSamples = std::make_shared<std::vector<int16_t>>(7);
    EXPECT_EQ(ProcessorRecordBytes(record), 214u);
}

} // namespace
} // namespace Varnel
