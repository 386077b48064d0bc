// A test plug-in whose results export runs until the host asks it to end:
// "Blocking Export" analyzes one channel into a single frame, and its export
// file is written only once the export is cancelled.

#include "analyzer_library/analyzer.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class BlockingSettings final : public AnalyzerSettings {
public:
    BlockingSettings()
    {
        mChannel.SetTitleAndTooltip("Input", "");
        AddInterface(&mChannel);
    }

    [[nodiscard]] Channel Input() const { return mChannel.GetChannel(); }

protected:
    bool SetSettingsFromInterfaces() override { return true; }

private:
    AnalyzerSettingInterfaceChannel mChannel;
};

class BlockingResults final : public AnalyzerResults {
public:
    void GenerateBubbleText(uint64_t, const Channel&, DisplayBase) override { AddResultString("frame"); }
    void GenerateFrameTabularText(uint64_t, DisplayBase) override { AddTabularText("frame"); }

    // Reports half the work done until told to stop; bounded so that a host
    // that never stops it cannot hold a test run for ever.
    void GenerateExportFile(const std::string& file, DisplayBase, uint32_t) override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!UpdateExportProgressAndCheckForCancel(1, 2) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::ofstream(file) << "cancelled\n";
    }
};

class BlockingAnalyzer final : public Analyzer2 {
public:
    BlockingAnalyzer() { SetAnalyzerSettings(&mSettings); }

    void SetupResults() override
    {
        mResults = std::make_unique<BlockingResults>();
        SetAnalyzerResults(mResults.get());
        mResults->AddChannelBubblesWillAppearOn(mSettings.Input());
    }
    std::string GetAnalyzerName() const override { return "Blocking Export"; }
    uint32_t GetMinimumSampleRateHz() override { return 1; }
    uint32_t GenerateSimulationData(uint64_t, uint32_t, SimulationChannelDescriptor**) override { return 0; }

protected:
    void WorkerThread() override
    {
        Frame frame;
        frame.mStartingSampleInclusive = 0;
        frame.mEndingSampleInclusive = 9;
        mResults->AddFrame(frame);
        mResults->CommitResults();
    }

private:
    BlockingSettings mSettings;
    std::unique_ptr<BlockingResults> mResults;
};

} // namespace

PLUGIN_EXPORT const char* GetAnalyzerName()
{
    return "Blocking Export";
}

PLUGIN_EXPORT Analyzer* CreateAnalyzer()
{
    return new BlockingAnalyzer();
}

PLUGIN_EXPORT void DestroyAnalyzer(Analyzer* analyzer)
{
    delete analyzer;
}
