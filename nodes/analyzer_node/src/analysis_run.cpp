// The analysis run of the analyzer node: starting and stopping it, the worker
// thread that runs the plug-in over the channels' digital collections, the
// waits for a growing capture, the stuck detector, progress and the run's end
// report.

#include "analyzer_node/analyzer_node.h"

#include "analyzer_node/digital_channel_data.h"
#include "analyzer_node/stream_passes.h"

#include "digital_data/digital_data_collection2.h"
#include "frame_db/frame_db.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Varnel::Graph {

namespace {

using LegacyAnalyzer::Analyzer;

constexpr const char* kNoSamplingConfiguration =
    "CreateChannelData had not already cached the sampling configuration when GetSamplingConfiguration was called";
// Counts timed-out bounded waits in a row at one progress sample; at this count
// WaitForSampleOrStuck ends the run. With the 250 ms wait of
// DigitalChannelData::kMoreTransitionsWait, that is about 2.5 seconds.
constexpr int32_t kStuckTimeouts = 10;
// Measured in capture time, not wall time: ProgressUpdated divides a distance in samples by the
// sample rate before it compares.
constexpr double kProgressIntervalSeconds = 0.1;

// Gives null both when no analyzer is selected and when its state is another alternative. The
// pointer leads into the variant itself, so it must be fetched again after anything that may
// replace the state.
Analyzer::AnalyzerReady* ReadyState(std::optional<Analyzer>& analyzer)
{
    return analyzer ? std::get_if<Analyzer::AnalyzerReady>(&analyzer->mState) : nullptr;
}

// The message of an exception, without the stack trace our own carry.
std::string ErrorText(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const VarnelException*>(&error)) {
        return own->message();
    }
    return error.what();
}

// Collects the channel indexes set in the analyzer's settings. Settings of other kinds and channel
// settings without a value are skipped, and a channel chosen in two settings appears once. An
// empty set is possible; CreateChannelData then throws because it finds no time base.
std::set<int32_t> RunChannels(const Analyzer& analyzer)
{
    std::set<int32_t> channels;
    for (const LegacyAnalyzer::Setting& setting : analyzer.mSettings.mSettings) {
        if (const auto* channel = std::get_if<LegacyAnalyzer::Channel>(&setting.mSetting)) {
            if (channel->mValue) {
                channels.insert(static_cast<int32_t>(*channel->mValue));
            }
        }
    }
    return channels;
}

} // namespace

void AnalyzerNode::RefuseWhileRunning(const std::string& action) const
{
    // A std::thread stays joinable after its function has returned, so a finished run still
    // refuses the action until CancelAnalysis has joined the worker.
    if (mAnalysisThread.joinable()) {
        throw std::runtime_error(action + " cannot be called while the analysis thread is running");
    }
    if (IsExportRunning()) {
        throw std::runtime_error(action + " cannot be called while an export is running");
    }
}

SamplingConfiguration AnalyzerNode::GetSamplingConfiguration() const
{
    // The worker replaces the cached value in CreateChannelData while other threads may ask for
    // it, hence the lock and the returned copy.
    std::lock_guard lock(mRunDataMutex);
    if (!mSamplingConfiguration) {
        throw std::runtime_error(kNoSamplingConfiguration);
    }
    return *mSamplingConfiguration;
}

GraphTime AnalyzerNode::SampleToGraphTime(int64_t sample) const
{
    const SamplingConfiguration sampling = GetSamplingConfiguration();
    if (sample == 0) {
        return sampling.mSampleZeroTime;
    }
    // The whole milliseconds go into the integer field and only the rest goes through
    // AddMilliseconds, so a large sample number does not cost the fraction its precision. Sample
    // 2,500 at 1 MHz gives 2.5 ms: 2 is added to the integer, 0.5 as the fraction. Truncation is
    // toward zero, so a negative sample gets a negative whole part and a negative rest.
    const double milliseconds = static_cast<double>(sample) / sampling.mSampleRate * 1000.0;
    const double whole = std::trunc(milliseconds);
    GraphTime time = sampling.mSampleZeroTime;
    time.mUnixTimeMilliseconds += static_cast<int64_t>(whole);
    return time.AddMilliseconds(milliseconds - whole);
}

// Resolves in two steps, channel index to data id and data id to collection, and gives null when
// either is missing. The shared pointer keeps the collection alive while the caller uses it, even
// if the map entry goes away.
std::shared_ptr<DigitalDataCollection2> AnalyzerNode::ChannelCollection(int32_t channel) const
{
    const auto dataId = mChannelIndexToDataId.find(channel);
    if (dataId == mChannelIndexToDataId.end()) {
        return nullptr;
    }
    const auto collection = mDigitalCollections.find(dataId->second.mValue);
    return collection == mDigitalCollections.end() ? nullptr : collection->second;
}

bool AnalyzerNode::AnalysisComplete() const
{
    const int64_t generation = mResultsGeneration.load();
    // Completion is recorded as the results generation it was reached for. Once the generation
    // moves on, the old completion no longer matches and the run counts as incomplete again
    // without any reset. A generation of -1 is never complete, even when both values are equal.
    return generation != -1 && generation == mCompletedResultsGeneration.load();
}

void AnalyzerNode::StartAnalysis(const LegacyAnalyzerActions::StartAnalysis& request)
{
    // The streams exist only while the worker does (CancelAnalysis ends
    // both).
    if (mAnalysisThread.joinable() || !mSelectedAnalyzer || !mState.mCurrentAnalyzer) {
        // A worker that has already returned is still joinable, so a start request is silently
        // ignored until CancelAnalysis has joined the previous run.
        return;
    }
    // Caller errors refuse the request before anything changes.
    if (ReadyState(mState.mCurrentAnalyzer) == nullptr) {
        throw std::runtime_error("Cannot start analysis if analyzer is not ready");
    }
    // Taken once here and handed to the worker by value, so later changes to the settings do not
    // alter which channels this run reads.
    const std::set<int32_t> channels = RunChannels(*mState.mCurrentAnalyzer);
    for (const int32_t channel : channels) {
        const auto dataId = mChannelIndexToDataId.find(channel);
        if (dataId == mChannelIndexToDataId.end()) {
            throw std::runtime_error(fmt::format("Data ID not in map: {}", channel));
        }
        if (!mDigitalCollections.contains(dataId->second.mValue)) {
            throw std::runtime_error(
                fmt::format("Channel does not exist: index={}, data_id={}", channel, dataId->second.mValue));
        }
    }

    // The export reads the results that are about to be detached.
    CancelExport();
    ResultsChanged(nullptr);

    {
        std::lock_guard lock(mDatabaseMutex);
        mFrameDB.reset();
        mState.mDatabaseOutOfSpace = false;
        if (mState.mDatabasePath) {
            // fetch_add returns the old value, so adding 1 gives the new generation: with 3
            // stored, this run gets 4 and its database goes into the subdirectory "4". Each run
            // with a database path thus writes to a directory of its own.
            const int64_t generation = mDatabaseGeneration.fetch_add(1) + 1;
            mFramesWritten.store(0);
            std::error_code error;
            std::filesystem::create_directories(*mState.mDatabasePath, error);
            if (error) {
                throw std::filesystem::filesystem_error("create_directories", *mState.mDatabasePath, error);
            }
            mFrameDB = std::make_shared<FrameDB::FrameDB>(*mState.mDatabasePath / std::to_string(generation), false);
            mFrameDB->Flush();
            mState.mDatabaseGeneration = static_cast<uint64_t>(generation);
            mState.mFramesWritten = 0;
            mState.mDataColumnsSeen.clear();
        }
    }
    // Invoked after mDatabaseMutex is released, so that a callback may take that mutex itself.
    mDatabaseChangedCallbacks.InvokeCallbacks();

    // The reset of the per-run state from here on needs no lock against a worker: the joinable
    // check above guarantees that none exists, and starting the thread makes these writes visible
    // to it. All of it must therefore stay ahead of the thread's creation.
    mStuckDetector.reset();
    mStopRequested.store(false);
    mRunEndReported.store(false);
    mDeviceCollection.ClearStop();
    mStartingTime = request.mStartingTime;
    mPublishedProgressSample.reset();
    mLatestProgressSample.reset();

    Analyzer::AnalyzerReady& ready = *ReadyState(mState.mCurrentAnalyzer);
    ready.mIsAnalyzing = true;
    ready.mGapsExistInAnalyzedData = false;
    ready.mChannelsWithBubbles.clear();
    ready.mChannelsWithMarkers.clear();
    mMarkedChannels.store(0);
    ready.mProcessedInterval.reset();
    ready.mErrorState = LegacyAnalyzer::ErrorState::None;
    NotifyStateChanged();

    // The set is captured by value because the worker outlives this call. AnalysisWorkerThread's
    // reference refers to the copy stored in the thread's callable.
    mAnalysisThread = std::thread([this, channels] { AnalysisWorkerThread(channels); });
}

// Runs one analysis from start to end: waits for first samples, builds the channel data,
// initialises the plug-in, starts the streams and then stays inside InitialWorkerThread until the
// plug-in leaves it. Problems are gathered in `failure` instead of being reported on the spot, so
// that the streams are woken first and the end of the run is decided in one place at the bottom.
void AnalyzerNode::AnalysisWorkerThread(const std::set<int32_t>& channels)
{
    Utilities::SetCurrentThreadName("AnalysisWorkerThread");
    std::optional<std::string> failure;
    bool framesV2Streamed = false;
    bool databaseStreamed = false;
    try {
        // Every channel needs its configuration and a first sample; a
        // finished capture without samples ends the run without frames.
        bool allHaveSamples = true;
        {
            std::unique_lock lock(mWakeMutex);
            mWakeCondition.wait(lock, [this, &channels, &allHaveSamples] {
                if (mStopRequested.load()) {
                    return true;
                }
                // Set again on each evaluation, since the predicate runs once per wake-up and a
                // result from an earlier round must not survive.
                allHaveSamples = true;
                for (const int32_t channel : channels) {
                    const auto collection = ChannelCollection(channel);
                    if (!collection || !collection->IsReady()) {
                        return false;
                    }
                    // Done is read before the reader is taken. The other way round, a capture that
                    // writes its first samples and finishes between the two reads would look both
                    // empty and finished, and the run would end without frames.
                    const bool done = collection->IsDone();
                    const DigitalDataCollection2::Reader reader = collection->GetReader();
                    if (reader.EdgeBegin() == reader.EdgeEnd()) {
                        if (!done) {
                            return false;
                        }
                        allHaveSamples = false;
                    }
                }
                return true;
            });
        }
        // Returning early skips the WakeStreams at the bottom, which is fine here because no
        // stream has been started yet.
        if (mStopRequested.load()) {
            ReportRunFailed("Analysis stopped");
            return;
        }
        if (allHaveSamples) {
            CreateChannelData(channels);
            // CreateChannelData returns early without an exception when a stop arrives during its
            // waits, leaving some channels without data. The plug-in must not be started on such a
            // partial set.
            if (mStopRequested.load()) {
                ReportRunFailed("Analysis stopped");
                return;
            }
            const SamplingConfiguration sampling = GetSamplingConfiguration();
            // The library keeps whole hertz in 32 bits.
            const double rate =
                sampling.mSampleRate > 0.0
                    ? std::min(sampling.mSampleRate, static_cast<double>(std::numeric_limits<uint32_t>::max()))
                    : 0.0;
            // The cast drops fractions of a hertz. The clamp above keeps it defined: converting a
            // double outside the range of uint32_t is undefined behaviour, so 5 GHz becomes
            // 4,294,967,295, and a rate that is not positive becomes 0.
            mDeviceCollection.SetSampleRate(static_cast<uint32_t>(rate));
            ::Analyzer* analyzer = mSelectedAnalyzer->mInstance;
            analyzer->Init(&mDeviceCollection, nullptr, nullptr);
            if (auto* second = dynamic_cast<Analyzer2*>(analyzer)) {
                second->SetupResults();
            }
            AnalyzerResults* results = nullptr;
            {
                std::lock_guard lock(mResultsMutex);
                results = mResults;
            }
            if (results != nullptr) {
                std::vector<int32_t> bubbles;
                for (uint32_t index = 0; index < 64; ++index) {
                    if (results->DoBubblesAppearOnChannel(::Channel(0, index, ChannelDataType::Digital))) {
                        bubbles.push_back(static_cast<int32_t>(index));
                    }
                }
                // The worker does not write the node state itself; it posts the change to the
                // mailbox. The list is captured by value, and the ready state is looked up again
                // there because it may have changed before the function runs.
                SendFunctionToSelf([this, bubbles] {
                    if (auto* ready = ReadyState(mState.mCurrentAnalyzer)) {
                        ready->mChannelsWithBubbles = bubbles;
                        NotifyStateChanged();
                    }
                });
                StartStreams(results);
                // These two flags tell ReportRunComplete which completions the streams will
                // announce, so that the run does not announce them a second time.
                databaseStreamed = true;
                framesV2Streamed = mPublishFramesV2.load();
            }
            try {
                analyzer->InitialWorkerThread();
            } catch (const DeviceCollection::WorkerThreadExitException&) {
                // The normal way out of a stopped or finished analysis.
            } catch (const AnalyzerDataNoLongerAvailableError& error) {
                if (error.Reason() == AnalyzerDataNoLongerAvailableError::kFellBehind) {
                    failure = "Analyzer fell behind the released capture data";
                    SendFunctionToSelf([this] {
                        auto* ready = ReadyState(mState.mCurrentAnalyzer);
                        // Only the first error is kept; CheckIfChannelIsBehind may already have
                        // set one for this run.
                        if (ready != nullptr && ready->mErrorState == LegacyAnalyzer::ErrorState::None) {
                            ready->mErrorState = LegacyAnalyzer::ErrorState::FellBehind;
                            NotifyStateChanged();
                        }
                    });
                } else {
                    // Leaves `failure` empty on purpose: running into trimmed data is an ordinary
                    // end, and the run goes on to be reported as complete.
                    VARNEL_LOG_INFO(Loggers::analyzer, "Analyzer ahead of trimmed data, stopping");
                }
            } catch (const std::exception& error) {
                failure = fmt::format("error inside InitialWorkerThread for {}: {}",
                                      mSelectedAnalyzer->mDescription.mName, ErrorText(error));
                VARNEL_LOG_WARN(Loggers::analyzer, "{}", *failure);
            } catch (...) {
                failure = fmt::format("error inside InitialWorkerThread for {}: unknown exception",
                                      mSelectedAnalyzer->mDescription.mName);
                VARNEL_LOG_WARN(Loggers::analyzer, "{}", *failure);
            }
        }
        // The run reached its end (or the capture's).
        if (!failure && !mStopRequested.load()) {
            // Reached by a plug-in that returned, by one stopped as stuck and by one that ran into
            // trimmed data. When WaitForSample has already completed the run at the end of the
            // capture, the repetition stores the same generation and publishes the last progress
            // again.
            CompleteAnalysisRun();
        }
    } catch (const std::exception& error) {
        // Preparing the run failed: channel data, the plug-in's Init or
        // SetupResults.
        failure = ErrorText(error);
        VARNEL_LOG_WARN(Loggers::analyzer, "analysis run could not start: {}", *failure);
    } catch (...) {
        failure = "analysis run could not start: unknown exception";
        VARNEL_LOG_WARN(Loggers::analyzer, "{}", *failure);
    }

    // Frames the plug-in added last are not missed by streams that wait.
    WakeStreams();
    // The order matters: an error is reported with its own text even if a stop was requested as
    // well, and a stop takes precedence over completion. The last branch covers a results
    // generation of -1, for which AnalysisComplete stays false even after CompleteAnalysisRun.
    if (failure) {
        ReportRunFailed(*failure);
    } else if (mStopRequested.load()) {
        ReportRunFailed("Analysis stopped");
    } else if (AnalysisComplete()) {
        ReportRunComplete(framesV2Streamed, databaseStreamed);
    } else {
        ReportRunFailed("Analysis ended without completing");
    }
}

void AnalyzerNode::ReportRunComplete(bool framesV2Streamed, bool databaseStreamed)
{
    // The atomic exchange lets exactly one report through per run, whichever of the mailbox and
    // the worker comes first. ReportRunFailed uses the same flag, and StartAnalysis clears it.
    if (mRunEndReported.exchange(true)) {
        return;
    }
    mAnalysisCompleteCallbacks.InvokeCallbacks();
    // Without results no stream runs to report the frames and the database
    // complete: the run does it, so that their waiters do not hang.
    if (mPublishFramesV2.load() && !framesV2Streamed) {
        mFramesV2CompleteCallbacks.InvokeCallbacks();
    }
    if (!databaseStreamed) {
        DeclareDatabaseComplete();
    }
}

void AnalyzerNode::ReportRunFailed(const std::string& text)
{
    if (mRunEndReported.exchange(true)) {
        return;
    }
    VARNEL_LOG_INFO(Loggers::analyzer, "analysis run failed: {}", text);
    mAnalysisFailedCallbacks.InvokeCallbacks(text);
}

// Builds the plug-in's sample source for each channel in two passes. The first picks a common time
// base from all channels and caches it; the second waits until each channel reaches the common
// start, then hands its data to the device collection. Channels without a collection are skipped.
// A stop during a wait makes it return with the remaining channels unset, so the caller has to
// check the stop flag.
void AnalyzerNode::CreateChannelData(const std::set<int32_t>& channels)
{
    {
        std::lock_guard lock(mRunDataMutex);
        // mChannelData holds bare pointers to objects that belong to the device collection, so
        // they are dropped before ClearChannelData lets go of those objects.
        mChannelData.clear();
    }
    mDeviceCollection.ClearChannelData();

    // The common time base: the latest sample-zero time and the latest
    // first sample of all channels.
    std::optional<SamplingConfiguration> chosen;
    GraphTime latestBegin;
    for (const int32_t channel : channels) {
        const auto collection = ChannelCollection(channel);
        if (!collection) {
            continue;
        }
        const DigitalDataCollection2::Reader reader = collection->GetReader();
        const SamplingConfiguration sampling = reader.GetSamplingConfiguration().value_or(SamplingConfiguration{});
        const GraphTime begin = reader.GetGraphInterval().mBegin;
        if (!chosen) {
            chosen = sampling;
            latestBegin = begin;
            continue;
        }
        // The strict comparison keeps the earlier channel's configuration on a tie. The whole
        // configuration is taken, so the cached sample rate is that of the channel with the latest
        // sample zero.
        if (sampling.mSampleZeroTime > chosen->mSampleZeroTime) {
            chosen = sampling;
        }
        if (begin > latestBegin) {
            latestBegin = begin;
        }
    }
    if (!chosen) {
        throw std::runtime_error("no channels were available when CreateChannelData was called");
    }
    {
        std::lock_guard lock(mRunDataMutex);
        mSamplingConfiguration = chosen;
    }

    for (const int32_t channel : channels) {
        const auto collection = ChannelCollection(channel);
        if (!collection) {
            continue;
        }
        const SamplingConfiguration own = collection->GetReader().GetSamplingConfiguration().value_or(*chosen);
        // The distance between the two sample-zero times, counted in this channel's own samples.
        // If the common zero lies 2 ms after the channel's own and the channel runs at 1 MHz, the
        // offset is 2,000. The channel that supplied the time base gets 0.
        const int64_t startOffset = std::llround((chosen->mSampleZeroTime - own.mSampleZeroTime) * own.mSampleRate);
        {
            // Until the channel's data reaches the common start, or its
            // capture is finished.
            std::unique_lock lock(mWakeMutex);
            mWakeCondition.wait(lock, [this, &collection, &latestBegin, &own, channel] {
                if (mStopRequested.load()) {
                    return true;
                }
                const bool done = collection->IsDone();
                const DigitalDataCollection2::Reader reader = collection->GetReader();
                const GraphInterval interval = reader.GetGraphInterval();
                // The end must lie strictly after the common start, so that at least some data
                // beyond it is held. A finished channel passes even if it falls short, as it would
                // otherwise be waited for forever.
                if (interval.mEnd <= latestBegin && !done) {
                    return false;
                }
                const SampleInterval samples = reader.GetSampleInterval();
                VARNEL_LOG_DEBUG(Loggers::graph,
                                 "Channel {} is ready, start time: {}, start sample: {}, interval: {} - {}, {} - {}",
                                 channel, latestBegin,
                                 std::llround((latestBegin - own.mSampleZeroTime) * own.mSampleRate), samples.mBegin,
                                 samples.mEnd, interval.mBegin, interval.mEnd);
                return true;
            });
        }
        if (mStopRequested.load()) {
            return;
        }

        // The reader factory reports once per channel whether the data it
        // hands out spans more than one run.
        auto gapsReported = std::make_shared<bool>(false);
        // The flag is shared through a pointer because std::function may copy the callable: every
        // copy then sees the same flag and the report goes out once. Capturing the collection by
        // value keeps it alive as long as the factory.
        auto readerFactory = [this, collection, gapsReported] {
            DigitalDataCollection2::Reader reader = collection->GetReader();
            if (!*gapsReported) {
                const SampleInterval held = reader.GetSampleInterval();
                // An empty interval is ruled out first, since mEnd - 1 would then name a sample
                // that is not held.
                if (held.mEnd > held.mBegin &&
                    reader.EdgeBegin().GetSampleNumber() < reader.FindEdge(held.mEnd - 1).GetSampleNumber()) {
                    *gapsReported = true;
                    SendFunctionToSelf([this] {
                        if (auto* ready = ReadyState(mState.mCurrentAnalyzer)) {
                            ready->mGapsExistInAnalyzedData = true;
                            NotifyStateChanged();
                        }
                    });
                }
            }
            return reader;
        };
        auto data = std::make_unique<DigitalChannelData>(
            own, std::move(readerFactory),
            [this, channel](int64_t sample, std::chrono::milliseconds timeout) {
                WaitForSampleOrStuck(channel, sample, timeout);
            },
            [this] { return mStopRequested.load(); }, startOffset);
        // Fetched before ownership moves into the wrapper, as `data` is null afterwards. The
        // pointer stays valid until the device collection's channel data is cleared.
        DigitalChannelData* raw = data.get();
        auto wrapper = std::make_unique<AnalyzerChannelData>(std::move(data));
        wrapper->AdvanceToAbsPosition(0);
        mDeviceCollection.SetChannelData(static_cast<uint32_t>(channel), std::move(wrapper));
        // Locked because CheckIfChannelIsBehind looks the channel up from the mailbox while the
        // worker is still filling the map.
        std::lock_guard lock(mRunDataMutex);
        mChannelData[static_cast<uint32_t>(channel)] = raw;
    }
}

// Waits in one of three ways, by timeout. Zero waits without limit and either returns true or
// throws WorkerThreadExitException on a stop or at the end of the capture. A positive value waits
// at most that long. A negative one tests once without blocking. The latter two return false when
// the sample did not arrive or a stop was requested.
bool AnalyzerNode::WaitForSample(int32_t channel, int64_t sample, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    if (timeout.count() == 0) {
        ProgressUpdated(true, static_cast<uint64_t>(sample));
    }
    const auto collection = ChannelCollection(channel);
    if (!collection) {
        throw DeviceCollection::WorkerThreadExitException();
    }
    // The interval's end is exclusive: sample 99 is there once the end is 100. A fresh reader is
    // taken on each call because the question is about data that arrived since the last one.
    const auto available = [&collection, sample] { return collection->GetReader().GetSampleInterval().mEnd > sample; };

    std::unique_lock lock(mWakeMutex);
    if (timeout.count() != 0) {
        Clock::time_point deadline = Clock::now();
        if (timeout.count() > 0) {
            // Guards the addition: a huge timeout would overflow the clock's time point, so it is
            // capped at the latest one that can be represented.
            const auto room = Clock::time_point::max() - deadline;
            deadline = timeout >= room ? Clock::time_point::max() : deadline + timeout;
        }
        const bool woken =
            mWakeCondition.wait_until(lock, deadline, [this, &available] { return mStopRequested.load() || available(); });
        if (!woken) {
            // Unlocked first, so that the progress callbacks do not run while mWakeMutex is held.
            lock.unlock();
            ProgressUpdated(true, static_cast<uint64_t>(sample));
            return false;
        }
        // A stop during a bounded wait is answered with false, unlike in the unbounded loop below,
        // which throws.
        return !mStopRequested.load();
    }
    for (;;) {
        // Done is read before the data, so that samples written just
        // before the capture finished are never missed.
        const bool done = collection->IsDone();
        if (available()) {
            if (mStopRequested.load()) {
                throw DeviceCollection::WorkerThreadExitException();
            }
            return true;
        }
        if (mStopRequested.load()) {
            throw DeviceCollection::WorkerThreadExitException();
        }
        if (done) {
            lock.unlock();
            // The plug-in asked for a sample past the end of a finished capture, so the analysis
            // has seen everything. The run is marked complete before the exception unwinds the
            // plug-in, and the lock is already released because completing wakes waiters and runs
            // callbacks.
            CompleteAnalysisRun();
            throw DeviceCollection::WorkerThreadExitException();
        }
        // Needs no predicate: after any wake-up, spurious ones included, the loop checks
        // everything again.
        mWakeCondition.wait(lock);
    }
}

// Ends a plug-in that keeps polling for data that can no longer come. The first timeout at a
// progress sample sets the count to 1, the next eight raise it to 9, and the tenth throws. Arrived
// data, an unbounded wait or a capture still growing clears the detector, and a changed progress
// sample restarts the count at 1. The worker takes the exception as a normal exit, so the run
// still ends as complete.
void AnalyzerNode::WaitForSampleOrStuck(int32_t channel, int64_t sample, std::chrono::milliseconds timeout)
{
    const bool arrived = WaitForSample(channel, sample, timeout);
    const auto collection = ChannelCollection(channel);
    if (arrived || timeout.count() <= 0 || !collection || !collection->IsDone() || !mLatestProgressSample) {
        mStuckDetector.reset();
        return;
    }
    // A bounded wait timed out on a finished capture.
    if (!mStuckDetector || mStuckDetector->mSample != *mLatestProgressSample) {
        mStuckDetector = StuckDetector{*mLatestProgressSample, 1};
        return;
    }
    if (++mStuckDetector->mCount >= kStuckTimeouts) {
        VARNEL_LOG_WARN(Loggers::analyzer, "Analyzer has been detected as stuck on sample {}. Canceling.",
                        *mLatestProgressSample);
        throw DeviceCollection::WorkerThreadExitException();
    }
}

void AnalyzerNode::CheckIfChannelIsBehind(int32_t channel)
{
    // Wholly on the mailbox: the channel map does not change under it.
    SendFunctionToSelf([this, channel] {
        const auto collection = ChannelCollection(channel);
        if (!collection) {
            return;
        }
        const int64_t oldest = collection->GetReader().GetSampleInterval().mBegin;
        auto* ready = ReadyState(mState.mCurrentAnalyzer);
        if (ready == nullptr || ready->mErrorState != LegacyAnalyzer::ErrorState::None) {
            return;
        }
        {
            // Held only for the comparison. StopAnalysis below reaches CancelAnalysis, which locks
            // the same mutex, so keeping it any longer would deadlock. With 5,000 as the oldest
            // sample held, a channel standing at 4,200 is behind; one standing at exactly 5,000 is
            // not.
            std::lock_guard lock(mRunDataMutex);
            const auto data = mChannelData.find(static_cast<uint32_t>(channel));
            if (data == mChannelData.end() || static_cast<int64_t>(data->second->CurrentSample()) >= oldest) {
                return;
            }
        }
        VARNEL_LOG_CRITICAL(LoggerHandle{}, "Channel {} has fallen behind!\n", channel);
        // Reported before the stop: the worker will report "Analysis stopped" as it winds down,
        // and only the first report of a run gets through.
        ReportRunFailed(fmt::format("Channel {} has fallen behind!", channel));
        StopAnalysis();
        if (auto* stillReady = ReadyState(mState.mCurrentAnalyzer)) {
            stillReady->mErrorState = LegacyAnalyzer::ErrorState::FellBehind;
        }
        NotifyStateChanged();
    });
}

void AnalyzerNode::StopAnalysis()
{
    if (mAnalysisThread.joinable()) {
        CancelAnalysis();
        if (auto* ready = ReadyState(mState.mCurrentAnalyzer)) {
            ready->mIsAnalyzing = false;
        }
    }
    CancelExport();
    NotifyStateChanged();
}

// Blocks until the worker and the streams have ended, and has to keep this order: set the flag,
// wake the waits, tell the plug-in to stop, then join. Only after the join can no new stream
// appear, and only then may the channel data the worker was reading be released.
void AnalyzerNode::CancelAnalysis()
{
    mStopRequested.store(true);
    WakeAnalysis();
    if (mAnalysisThread.joinable()) {
        if (mSelectedAnalyzer && mSelectedAnalyzer->mInstance != nullptr) {
            mSelectedAnalyzer->mInstance->StopWorkerThread();
        }
        mAnalysisThread.join();
    }
    // The worker is gone: no stream starts any more. Cancelled outside the
    // lock, since a pass in progress is waited for.
    std::vector<Tasks::TaskHandle> streams;
    {
        std::lock_guard lock(mStreamTasksMutex);
        // The handles are moved out under the lock, leaving empty ones behind, so that nobody else
        // can pick up a task that is about to be cancelled.
        streams = {std::exchange(mDatabaseTask, {}), std::exchange(mTerminalTask, {}),
                   std::exchange(mFramesV2Task, {})};
    }
    for (Tasks::TaskHandle& stream : streams) {
        stream.CancelTask();
    }
    {
        std::lock_guard lock(mRunDataMutex);
        mChannelData.clear();
    }
    mDeviceCollection.ClearChannelData();
}

void AnalyzerNode::CompleteAnalysisRun()
{
    // Stored before the wake-ups, so that whoever wakes already finds AnalysisComplete true. The
    // forced progress update then publishes the done state even though the sample has not moved.
    mCompletedResultsGeneration.store(mResultsGeneration.load());
    WakeAnalysis();
    WakeStreams();
    ProgressUpdated(true, mLatestProgressSample.value_or(0));
}

// Publishes how far the analysis has come, to the node state and the progress callbacks. Unforced
// calls are dropped when the sample does not advance or lies less than 0.1 s of capture time past
// the last published one: at 1 MHz after 500,000, sample 550,000 is dropped and 600,000 passes.
// `force` skips both tests, but a sample not beyond the published one still goes no further than
// waking the streams, unless the run is complete.
void AnalyzerNode::ProgressUpdated(bool force, uint64_t sample)
{
    // Called from inside the analyzer library: nothing may escape.
    try {
        if (mLatestProgressSample && *mLatestProgressSample >= sample) {
            if (!force) {
                return;
            }
        } else {
            mLatestProgressSample = sample;
        }
        std::optional<SamplingConfiguration> sampling;
        {
            std::lock_guard lock(mRunDataMutex);
            sampling = mSamplingConfiguration;
        }
        if (!force && mPublishedProgressSample && sampling &&
            (static_cast<double>(sample) - static_cast<double>(*mPublishedProgressSample)) / sampling->mSampleRate <
                kProgressIntervalSeconds) {
            return;
        }
        // The plug-in commits its frames before it reports progress: the
        // streams have new frames to take, at most once per progress step.
        WakeStreams();
        const bool done = AnalysisComplete();
        if (!done && mPublishedProgressSample && *mPublishedProgressSample >= sample) {
            return;
        }
        mPublishedProgressSample = sample;
        if (!sampling) {
            return;
        }
        const GraphTime end = SampleToGraphTime(static_cast<int64_t>(sample));
        // Before the requested starting time there is nothing to show, and the processed interval
        // would be empty or reversed.
        if (!(end > mStartingTime)) {
            return;
        }
        uint64_t frames = 0;
        uint64_t released = 0;
        if (AnalyzerResults* results = mProgressResults.load()) {
            if (mDeviceCollection.GetUseFrameV2()) {
                const auto collection = results->GetAnalyzerResultsData().GetFramesV2();
                const auto reader = collection->GetReader();
                frames = reader.GetLastIndex();
                released = collection->GetReleasedFrameCount();
            } else {
                frames = results->GetNumFrames();
            }
        }
        const GraphInterval processed{mStartingTime, end};
        // Everything is captured by value, so the mailbox publishes one consistent snapshot even
        // if the worker has moved on by then.
        SendFunctionToSelf([this, processed, frames, released, done] {
            if (auto* ready = ReadyState(mState.mCurrentAnalyzer)) {
                ready->mProcessedInterval = processed;
                ready->mFramesAnalyzed = frames;
                ready->mFramesReleased = released;
                ready->mAnalysisDone = done;
                NotifyStateChanged();
            }
        });
        mProgressCallbacks.InvokeCallbacks(processed);
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::analyzer, "publishing analysis progress failed: {}", ErrorText(error));
    }
}

} // namespace Varnel::Graph
