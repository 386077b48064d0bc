#include "analyzer_node/analyzer_node.h"
#include "analyzer_node/export_progress.h"
#include "analyzer_node/render_requests.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

constexpr const char* kNoResultsText = "can't start analyzer export before results are valid. Ignoring.";
constexpr const char* kExportRunningText = "can't start analyzer export while an export is in progress. ignoring.";

// Logged at info level (where the refusal is noticed) and returned to the
// requester.
[[noreturn]] void RefuseExport(const char* text)
{
    VARNEL_LOG_INFO(Loggers::analyzer, "{}", text);
    throw std::runtime_error(text);
}

uint64_t TriggerSample(const GraphTime& triggerTime, const SamplingConfiguration& sampling)
{
    const double sample = std::round((triggerTime - sampling.mSampleZeroTime) * sampling.mSampleRate);
    // A trigger before sample 0 (or not a number) is sample 0 for the library.
    if (!(sample > 0.0)) {
        return 0;
    }
    return sample >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(sample);
}

} // namespace

void AnalyzerNode::HandleStartExport(const LegacyAnalyzerActions::StartExport& request)
{
    StartExport(request);
}

void AnalyzerNode::HandleStopExport(const LegacyAnalyzerActions::StopExport& /*request*/)
{
    CancelExport();
}

void AnalyzerNode::StartExport(const LegacyAnalyzerActions::StartExport& request)
{
    AnalyzerResults* results = nullptr;
    {
        std::lock_guard lock(mResultsMutex);
        results = mResults;
    }
    if (results == nullptr) {
        RefuseExport(kNoResultsText);
    }
    if (mExportThread.joinable()) {
        if (mExportRunning.load()) {
            RefuseExport(kExportRunningText);
        }
        mExportThread.join();
    }
    const DisplayBase base = ConvertDisplayRadix(request.mDisplayRadix);
    const SamplingConfiguration sampling = GetSamplingConfiguration();

    const uint64_t exportNumber = mExportNumber + 1;
    mExportRunning.store(true);
    AnalyzerResultsData& data = results->GetAnalyzerResultsData();
    data.ClearExportThreadMustExit();
    data.SetExportProgressCallback(MakeExportProgressCallback(exportNumber));
    mDeviceCollection.SetTriggerSample(TriggerSample(request.mTriggerTime, sampling));
    try {
        mExportThread = std::thread(&AnalyzerNode::ExportThread, this, results, exportNumber, request.mFilePath,
                                    base, request.mExportIndex);
    } catch (...) {
        data.SetExportProgressCallback({});
        mExportRunning.store(false);
        throw;
    }
    mExportResults = results;
    mExportNumber = exportNumber;
    // Runs before anything the new thread posts.
    if (mState.mCurrentAnalyzer) {
        if (auto* ready = std::get_if<LegacyAnalyzer::Analyzer::AnalyzerReady>(&mState.mCurrentAnalyzer->mState)) {
            ready->mExportState = LegacyAnalyzer::ExportState::Exporting;
            ready->mExportProgressPercentage.reset();
            ready->mExportErrorMessage.reset();
            NotifyStateChanged();
        }
    }
}

void AnalyzerNode::ExportThread(AnalyzerResults* results, uint64_t exportNumber, std::filesystem::path path,
                                DisplayBase base, uint32_t exportIndex)
{
    Utilities::SetCurrentThreadName("AnalyzerExport");
    VARNEL_LOG_INFO(Loggers::analyzer, "start of export thread");
    ::Detail::SetExportFlag();
    std::optional<std::string> error;
    try {
        const std::u8string utf8 = path.u8string();
        results->ProduceExportFile(std::string(utf8.begin(), utf8.end()), base, exportIndex);
    } catch (const std::exception& exception) {
        error = exception.what();
    } catch (...) {
        error = "unknown exception in the analyzer's export";
    }
    results->GetAnalyzerResultsData().SetExportProgressCallback({});
    // Cleared before the completion is posted: a requester that sees the
    // completion may start the next export at once. A completion that
    // arrives after that start is not published.
    mExportRunning.store(false);
    PostExportState(exportNumber, LegacyAnalyzer::ExportState::ExportReady, std::nullopt, std::move(error));
    VARNEL_LOG_INFO(Loggers::analyzer, "end of export thread");
}

void AnalyzerNode::CancelExport()
{
    if (!mExportThread.joinable()) {
        return;
    }
    if (mExportResults != nullptr) {
        mExportResults->GetAnalyzerResultsData().SetExportThreadMustExit();
    }
    mExportThread.join();
    mExportResults = nullptr;
}

bool AnalyzerNode::IsExportRunning() const
{
    return mExportRunning.load();
}

std::function<void(double)> AnalyzerNode::MakeExportProgressCallback(uint64_t exportNumber)
{
    auto throttle = std::make_shared<ExportProgressThrottle>();
    return [this, throttle, exportNumber](double progress) {
        if (throttle->Accept(progress)) {
            PostExportState(exportNumber, LegacyAnalyzer::ExportState::Exporting, progress, std::nullopt);
        }
    };
}

void AnalyzerNode::PostExportState(uint64_t exportNumber, LegacyAnalyzer::ExportState state,
                                   std::optional<double> progress, std::optional<std::string> error)
{
    SendFunctionToSelf([this, exportNumber, state, progress, error = std::move(error)] {
        if (exportNumber != mExportNumber || !mState.mCurrentAnalyzer) {
            return;
        }
        auto* ready = std::get_if<LegacyAnalyzer::Analyzer::AnalyzerReady>(&mState.mCurrentAnalyzer->mState);
        if (ready == nullptr) {
            return;
        }
        ready->mExportState = state;
        ready->mExportProgressPercentage = progress;
        ready->mExportErrorMessage = error;
        NotifyStateChanged();
    });
}

} // namespace Varnel::Graph
