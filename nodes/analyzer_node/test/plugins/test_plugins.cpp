// Test plug-ins of the analyzer node: one source, built once per plug-in with
// one TEST_PLUGIN_<name> definition choosing how it behaves.

#include "analyzer_library/analyzer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> gLiveInstances{0};

#if defined(TEST_PLUGIN_blocking_bubbles)
// The bubble text latch: the first text waits until the test releases it.
std::mutex gBubbleMutex;  // guards the two below
std::condition_variable gBubbleChanged;
bool gBubbleEntered = false;
bool gBubbleReleased = false;
#endif

#if defined(TEST_PLUGIN_good_a) || defined(TEST_PLUGIN_duplicate_a)
constexpr const char* kName = "Test Analyzer A";
#elif defined(TEST_PLUGIN_good_b)
constexpr const char* kName = "test analyzer a";
#else
constexpr const char* kName = "Broken " TEST_PLUGIN_NAME;
#endif

// good_a: one interface of each kind. good_b: none. refusing_settings: one
// "Accept" flag; the settings are refused while it is false.
class TestSettings final : public AnalyzerSettings {
public:
    TestSettings()
    {
#if defined(TEST_PLUGIN_good_a) || defined(TEST_PLUGIN_duplicate_a)
        mChannel.SetTitleAndTooltip("Clock", "clock channel");
        mList.SetTitleAndTooltip("Mode", "mode");
        mList.AddNumber(1, "One", "first");
        mList.AddNumber(2, "Two", "");
        mList.AddNumber(3, "", "");
        mList.SetNumber(1);
        mInteger.SetTitleAndTooltip("Count", "");
        mInteger.SetMin(0);
        mInteger.SetMax(10);
        mText.SetTitleAndTooltip("Label", "");
        mText.SetTextType(AnalyzerSettingInterfaceText::FilePath);
        mFlag.SetTitleAndTooltip("Swap", "");
        mFlag.SetCheckBoxText("swap bits");
        mOptionalChannel.SetTitleAndTooltip("Enable", "");
        mOptionalChannel.SetSelectionOfNoneIsAllowed(true);
        AddInterface(&mChannel);
        AddInterface(&mList);
        AddInterface(&mInteger);
        AddInterface(&mText);
        AddInterface(&mFlag);
        AddInterface(&mOptionalChannel);
#elif defined(TEST_PLUGIN_refusing_settings)
        mFlag.SetTitleAndTooltip("Accept", "");
        AddInterface(&mFlag);
#elif defined(TEST_PLUGIN_throwing_worker) || defined(TEST_PLUGIN_edge_walker) || defined(TEST_PLUGIN_stuck) || \
    defined(TEST_PLUGIN_frame_v2) || defined(TEST_PLUGIN_blocking_bubbles)
        mChannel.SetTitleAndTooltip("Input", "");
        AddInterface(&mChannel);
#endif
    }

    [[nodiscard]] Channel Input() const { return mChannel.GetChannel(); }

protected:
    bool SetSettingsFromInterfaces() override
    {
#if defined(TEST_PLUGIN_refusing_settings)
        if (!mFlag.GetValue()) {
            SetErrorText("The analyzer refuses these settings");
            return false;
        }
#endif
        return true;
    }

private:
    AnalyzerSettingInterfaceChannel mChannel;
    AnalyzerSettingInterfaceNumberList mList;
    AnalyzerSettingInterfaceInteger mInteger;
    AnalyzerSettingInterfaceText mText;
    AnalyzerSettingInterfaceBool mFlag;
    AnalyzerSettingInterfaceChannel mOptionalChannel;
};

// Results without texts, for plug-ins that report FrameV2 frames;
// blocking_bubbles: each bubble text is "edge", the first one once released.
class TestResults final : public AnalyzerResults {
public:
    void GenerateBubbleText(uint64_t, const Channel&, DisplayBase) override
    {
#if defined(TEST_PLUGIN_blocking_bubbles)
        std::unique_lock lock(gBubbleMutex);
        gBubbleEntered = true;
        gBubbleChanged.notify_all();
        gBubbleChanged.wait(lock, [] { return gBubbleReleased; });
        AddResultString("edge");
#endif
    }
    void GenerateExportFile(const std::string&, DisplayBase, uint32_t) override {}
    void GenerateFrameTabularText(uint64_t, DisplayBase) override {}
};

class TestAnalyzer final : public Analyzer2 {
public:
    TestAnalyzer()
    {
#if !defined(TEST_PLUGIN_no_settings)
        SetAnalyzerSettings(&mSettings);
#endif
        ++gLiveInstances;
    }
    ~TestAnalyzer() override { --gLiveInstances; }

    void SetupResults() override
    {
#if defined(TEST_PLUGIN_frame_v2)
        mResults = std::make_unique<TestResults>();
        SetAnalyzerResults(mResults.get());
#elif defined(TEST_PLUGIN_blocking_bubbles)
        mResults = std::make_unique<TestResults>();
        mResults->AddChannelBubblesWillAppearOn(mSettings.Input());
        SetAnalyzerResults(mResults.get());
#endif
    }
    std::string GetAnalyzerName() const override { return kName; }
    uint32_t GetMinimumSampleRateHz() override { return 1; }
    uint32_t GenerateSimulationData(uint64_t, uint32_t, SimulationChannelDescriptor**) override { return 0; }

protected:
    // throwing_worker: fails at once. edge_walker: walks transitions for
    // ever through the host's channel data itself, past the library's stop
    // flag, so only the host's cancellation ends it. stuck: keeps asking
    // for more transitions at the end of the data without moving on.
    void WorkerThread() override
    {
#if defined(TEST_PLUGIN_throwing_worker)
        throw std::runtime_error("worker failed");
#elif defined(TEST_PLUGIN_edge_walker)
        ChannelData& data = GetAnalyzerChannelData(mSettings.Input())->GetChannelData();
        for (;;) {
            data.AdvanceToNextTransition();
            ReportProgress(data.CurrentSample());
        }
#elif defined(TEST_PLUGIN_frame_v2)
        // One frame per transition: its index and sample, and a text that is
        // not UTF-8 in frame 1.
        GetDeviceCollection()->SetUseFrameV2(true);
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.Input());
        for (int64_t index = 0;; ++index) {
            data->AdvanceToNextEdge();
            const auto sample = static_cast<int64_t>(data->GetSampleNumber());
            Varnel::Graph::FrameV2Data frame;
            frame.mType = "edge";
            frame.mGraphInterval.mBegin = Varnel::Graph::GraphTime(sample, 0.0);
            frame.mGraphInterval.mEnd = Varnel::Graph::GraphTime(sample + 1, 0.0);
            frame.mData.push_back({"sample", sample});
            frame.mData.push_back({"text", index == 1 ? std::string("bad \xff") : "edge " + std::to_string(index)});
            mResults->AddFrameV2(frame);
        }
#elif defined(TEST_PLUGIN_blocking_bubbles)
        // One frame per transition, two samples long.
        AnalyzerChannelData* data = GetAnalyzerChannelData(mSettings.Input());
        for (;;) {
            data->AdvanceToNextEdge();
            Frame frame;
            frame.mStartingSampleInclusive = static_cast<int64_t>(data->GetSampleNumber());
            frame.mEndingSampleInclusive = frame.mStartingSampleInclusive + 1;
            mResults->AddFrame(frame);
            mResults->CommitResults();
        }
#elif defined(TEST_PLUGIN_stuck)
        ChannelData& data = GetAnalyzerChannelData(mSettings.Input())->GetChannelData();
        for (;;) {
            if (data.MoreTransitionsAvailable()) {
                data.AdvanceToNextTransition();
            }
            ReportProgress(data.CurrentSample());
        }
#endif
    }

private:
    TestSettings mSettings;
    std::unique_ptr<TestResults> mResults;
};

} // namespace

PLUGIN_EXPORT const char* GetAnalyzerName()
{
#if defined(TEST_PLUGIN_null_name)
    return nullptr;
#elif defined(TEST_PLUGIN_throwing_export)
    throw std::runtime_error("name export failed");
#else
    return kName;
#endif
}

PLUGIN_EXPORT Analyzer* CreateAnalyzer()
{
#if defined(TEST_PLUGIN_null_create)
    return nullptr;
#else
    return new TestAnalyzer();
#endif
}

#if !defined(TEST_PLUGIN_missing_export)
PLUGIN_EXPORT void DestroyAnalyzer(Analyzer* analyzer)
{
    delete analyzer;
}
#endif

// For the tests: instances created and not yet destroyed.
PLUGIN_EXPORT int TestPluginLiveInstances()
{
    return gLiveInstances.load();
}

#if defined(TEST_PLUGIN_blocking_bubbles)
// For the tests: waits up to `timeoutMs` for a bubble text to be asked for;
// whether one was.
PLUGIN_EXPORT bool TestPluginWaitForBubbleText(int timeoutMs)
{
    std::unique_lock lock(gBubbleMutex);
    return gBubbleChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return gBubbleEntered; });
}

// For the tests: lets every bubble text through.
PLUGIN_EXPORT void TestPluginReleaseBubbleText()
{
    std::lock_guard lock(gBubbleMutex);
    gBubbleReleased = true;
    gBubbleChanged.notify_all();
}
#endif
