// The frame streams of an analysis run: the database stream copies the
// plug-in's frames into the run's frame database in batches; the FrameV2
// stream turns legacy frames into FrameV2 frames for the node's frames
// snapshot. Both run pass by pass on the stream pool (stream_passes.h), until
// the run is complete and every frame is through, or the run is stopped.

#include "analyzer_node/analyzer_node.h"

#include "analyzer_node/stream_passes.h"
#include "analyzer_node/terminal_stream.h"

#include "frame_db/frame_db.h"
#include "varnel_base/varnel_log.h"

#include <utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Varnel::Graph {

namespace {

constexpr uint64_t kFramesPerBatch = 16000;
// A batch is also committed once it holds this much: the database sorts a
// batch's entries in memory.
constexpr std::size_t kBatchBytes = 4 << 20;
// The V2 batch loop looks at the stop flag once in this many frames, so a stop need not wait for a
// full batch.
constexpr uint64_t kBatchStopCheck = 128;
constexpr uint64_t kFramesV2PerPush = 256;
constexpr std::chrono::milliseconds kPassInterval{100};
// Names and bases are paired by index: field i is named kBaseNames[i] and receives the text for
// kBases[i]. A change to one array needs the same change in the other.
constexpr std::array<std::string_view, 5> kBaseNames{"Binary", "Decimal", "Hexadecimal", "Ascii", "AsciiHex"};
constexpr std::array<DisplayBase, 5> kBases{DisplayBase::Binary, DisplayBase::Decimal, DisplayBase::Hexadecimal,
                                            DisplayBase::Ascii, DisplayBase::AsciiHex};

// Splits the offset into whole milliseconds, added to the integer field, and a remainder for
// AddMilliseconds. At 1,000,000 samples per second, sample 2500 lies 2.5 ms after sample zero: 2
// are added to mUnixTimeMilliseconds and 0.5 is passed on.
GraphTime TimeOfSample(const SamplingConfiguration& sampling, int64_t sample)
{
    GraphTime time = sampling.mSampleZeroTime;
    if (sample == 0) {
        return time;
    }
    const double milliseconds = 1000.0 * (static_cast<double>(sample) / sampling.mSampleRate);
    // trunc rounds towards zero, so both parts keep the sign of the offset: -2.5 ms splits into -2
    // and -0.5.
    const double whole = std::trunc(milliseconds);
    time.mUnixTimeMilliseconds += static_cast<int64_t>(whole);
    return time.AddMilliseconds(milliseconds - whole);
}

// Adds one frame to the batch; a frame with invalid text is skipped with a
// warning and the batch goes on.
void AddFrame(FrameDB::FrameDB& database, FrameDB::FrameDB::BatchWriter& batch, uint64_t index,
              const FrameV2Data& frame)
{
    // Only the two text errors are handled here. Others, such as a lack of disk space, pass
    // through to StreamDatabase and end the stream.
    try {
        database.WriteFrame(batch, index, frame);
    } catch (const utf8::invalid_utf8& error) {
        VARNEL_LOG_WARN(Loggers::analyzer, "Skipping frame {} due to invalid UTF8: {}", index, error.what());
    } catch (const utf8::invalid_code_point& error) {
        VARNEL_LOG_WARN(Loggers::analyzer, "Skipping frame {} due to invalid code point: {}", index, error.what());
    }
}

// The FrameV2 form of a legacy frame: type "v1frame", the frame's time
// interval and its tabular text in each base (empty without results),
// written over `target` so that its storage is reused.
void ConvertLegacyFrame(AnalyzerResults* results, uint64_t frameIndex, const Frame& frame,
                        const SamplingConfiguration& sampling, FrameV2Data& target)
{
    target.mType.assign("v1frame");
    target.mGraphInterval = GraphInterval{TimeOfSample(sampling, frame.mStartingSampleInclusive),
                                          TimeOfSample(sampling, frame.mEndingSampleInclusive)};
    target.mData.resize(kBaseNames.size());
    std::array<std::string*, kBaseNames.size()> texts{};
    for (size_t base = 0; base < kBaseNames.size(); ++base) {
        FrameV2Field& field = target.mData[base];
        field.mName.assign(kBaseNames[base]);
        // A reused field already holds a string and keeps it; a field with another type is
        // switched to one. The pointers in `texts` lead straight into the fields, so the texts
        // need no copy afterwards.
        auto* text = std::get_if<std::string>(&field.mValue);
        if (text == nullptr) {
            text = &field.mValue.emplace<std::string>();
        }
        // Clearing matters when there are no results: the fields would otherwise keep the texts of
        // the frame converted before.
        text->clear();
        texts[base] = text;
    }
    if (results != nullptr) {
        results->ProduceTabularTexts(frameIndex, kBases, texts);
    }
}

// The frame's tabular text lines, joined by "\n".
std::string TabularText(AnalyzerResults& results, uint64_t frameIndex, DisplayBase base)
{
    // The text is gathered inside the results object, so whatever an earlier frame left there is
    // cleared first.
    results.ClearTabularText();
    results.ProduceTabularText(frameIndex, base);
    return results.GetTabularText();
}

std::string StreamErrorText(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const VarnelException*>(&error)) {
        return own->message();
    }
    return error.what();
}

} // namespace

// Starts the streams of one run. It needs a selected analyzer and non-null results, and the tasks
// keep the bare results pointer, so the results must outlive them. The database and FrameV2
// lambdas each own a `position` that starts at 0 and is carried from pass to pass.
void AnalyzerNode::StartStreams(AnalyzerResults* results)
{
    TerminalStreamContext terminal;
    terminal.mPipe = mNamedPipe.get();
    terminal.mStopRequested = &mStopRequested;
    terminal.mTabularTextMutex = &mTabularTextMutex;
    terminal.mAnalyzerName = mSelectedAnalyzer->mDescription.mName;
    terminal.mGetSamplingConfiguration = [this] { return GetSamplingConfiguration(); };
    terminal.mGetTabularText = [this](uint64_t frameIndex) {
        return GetFrameTabularText(frameIndex, DisplayBase::Ascii);
    };
    // Read once and captured, so the database stream keeps to one kind of frame for the whole run.
    const bool useFrameV2 = mDeviceCollection.GetUseFrameV2();
    // Held while the handles are assigned, so WakeStreams cannot meet a half-filled set of tasks.
    std::lock_guard lock(mStreamTasksMutex);
    mTerminalTask = StartTerminalStream(*mStreamExecutor, *results, std::move(terminal));
    mDatabaseTask = StartStream(*mStreamExecutor, "StreamDatabase", kPassInterval,
                                [this, results, useFrameV2, position = uint64_t{0}](Tasks::TaskHandle&) mutable {
                                    return StreamDatabase(*results, useFrameV2, position);
                                });
    if (mPublishFramesV2.load()) {
        mFramesV2Task = StartStream(*mStreamExecutor, "StreamFramesV2", kPassInterval,
                                    [this, results, position = uint64_t{0}](Tasks::TaskHandle&) mutable {
                                        return StreamFramesV2(*results, position);
                                    });
    }
}

void AnalyzerNode::WakeStreams()
{
    std::lock_guard lock(mStreamTasksMutex);
    mDatabaseTask.EnableTask();
    mTerminalTask.EnableTask();
    mFramesV2Task.EnableTask();
}

void AnalyzerNode::PostFramesWritten(int64_t framesWritten, bool useFrameV2)
{
    std::vector<std::string> columns;
    if (mFrameDB) {
        columns = mFrameDB->GetColumnsSeen();
    }
    // The stream does not write mState itself. It hands copies of the count and the columns to the
    // function sent to the node, which updates the state and notifies.
    SendFunctionToSelf([this, framesWritten, useFrameV2, columns = std::move(columns)] {
        mState.mFramesWritten = static_cast<uint64_t>(framesWritten);
        mState.mDataColumnsSeen = columns;
        mState.mUseFrameV2 = useFrameV2;
        NotifyStateChanged();
    });
}

void AnalyzerNode::DeclareDatabaseComplete()
{
    // The end of the stream is not proof enough, since a stop also returns End. Completion is
    // declared only if the analysis itself is complete.
    if (!AnalysisComplete()) {
        return;
    }
    mCompletedDatabaseGeneration.store(mDatabaseGeneration.load());
    SendFunctionToSelf([this] {
        mState.mCompletedDatabaseGeneration = mState.mDatabaseGeneration;
        mState.mFramesWritten = static_cast<uint64_t>(mFramesWritten.load());
        NotifyStateChanged();
    });
    mDatabaseCompleteCallbacks.InvokeCallbacks();
}

// Runs one pass and turns its exceptions into an outcome. WaitForEvent and NextPass go straight
// back to the caller. A normal end and a full disk both go on to DeclareDatabaseComplete, the
// latter after setting mDatabaseOutOfSpace. Other standard exceptions report the run as failed and
// declare nothing.
StreamStep AnalyzerNode::StreamDatabase(AnalyzerResults& results, bool useFrameV2, uint64_t& position)
{
    try {
        const StreamStep step = useFrameV2 ? StreamDatabaseV2(results, position) : StreamDatabaseV1(results, position);
        if (step != StreamStep::End) {
            return step;
        }
    } catch (const FrameDB::FrameDBNoSpaceError& error) {
        VARNEL_LOG_ERROR(Loggers::analyzer, "Analyzer database ran out of disk space: {}", error.what());
        SendFunctionToSelf([this] {
            mState.mDatabaseOutOfSpace = true;
            NotifyStateChanged();
        });
    } catch (const std::exception& error) {
        // A storage failure ends this stream, not the process.
        const std::string text = "Analyzer database stream failed: " + StreamErrorText(error);
        VARNEL_LOG_ERROR(Loggers::analyzer, "{}", text);
        ReportRunFailed(text);
        return StreamStep::End;
    }
    DeclareDatabaseComplete();
    return StreamStep::End;
}

// Writes the plug-in's own FrameV2 frames, one batch per pass while the run goes on. With 40000
// small frames waiting, a pass commits 16000 and returns NextPass; once the analysis is complete,
// the loop commits 16000, 16000 and 8000 and then ends.
StreamStep AnalyzerNode::StreamDatabaseV2(AnalyzerResults& results, uint64_t& position)
{
    const std::shared_ptr<AnalyzerDataCollection> frames = results.GetAnalyzerResultsData().GetFramesV2();
    for (;;) {
        if (mStopRequested.load()) {
            VARNEL_LOG_INFO(Loggers::analyzer, "aborting streaming to database due to analyzer shutdown");
            return StreamStep::End;
        }
        // Completion is read before the reader is taken. The other way round, a frame added in
        // between would be missed and the stream would still end as finished.
        const bool complete = AnalysisComplete();
        const AnalyzerDataCollection::Reader reader = frames->GetReader();
        // Skips frames that the collection no longer holds: with position 300 and a first index of
        // 500, writing goes on at 500. GetLastIndex serves as an exclusive end.
        position = std::max(position, reader.GetFirstIndex());
        const uint64_t end = reader.GetLastIndex();
        if (position >= end) {
            if (complete) {
                VARNEL_LOG_INFO(Loggers::analyzer, "all frames written to database");
                return StreamStep::End;
            }
            return StreamStep::WaitForEvent;
        }
        // Without a database the frames are passed over, so that the stream can still reach its
        // end.
        if (!mFrameDB) {
            position = end;
            continue;
        }
        FrameDB::FrameDB::BatchWriter batch = mFrameDB->BeginWrite();
        for (uint64_t count = 0; position < end && count < kFramesPerBatch && batch.DataSize() < kBatchBytes;) {
            AddFrame(*mFrameDB, batch, position, reader[position]);
            ++position;
            ++count;
            if (count % kBatchStopCheck == 0 && mStopRequested.load()) {
                VARNEL_LOG_INFO(Loggers::analyzer, "aborting batch to database due to analyzer shutdown");
                // Leaving here skips Commit, so the frames of this batch are not added to
                // mFramesWritten.
                return StreamStep::End;
            }
        }
        if (mStopRequested.load()) {
            VARNEL_LOG_INFO(Loggers::analyzer, "aborting batch to database due to analyzer shutdown");
            return StreamStep::End;
        }
        mFrameDB->Commit(batch);
        mFramesWrittenCallbacks.InvokeCallbacks();
        // The count is the index after the last frame handled, so it includes frames that AddFrame
        // skipped for invalid text and frames that were passed over.
        mFramesWritten.store(static_cast<int64_t>(position));
        PostFramesWritten(static_cast<int64_t>(position), true);
        if (!complete) {
            // One batch per pass while the run goes on; the rest at once.
            return StreamStep::NextPass;
        }
    }
}

// Converts legacy frames and writes them up to the end seen at the start of the pass, in as many
// batches as that takes. Frames that arrive meanwhile are left for the next pass.
StreamStep AnalyzerNode::StreamDatabaseV1(AnalyzerResults& results, uint64_t& position)
{
    const std::shared_ptr<LegacyAnalyzerDataCollection> frames = results.GetAnalyzerResultsData().GetFrames();
    if (!frames) {
        // StreamDatabase catches this and reports the run as failed.
        throw std::runtime_error("the analyzer results have no frame collection");
    }
    const SamplingConfiguration sampling = GetSamplingConfiguration();
    if (mStopRequested.load()) {
        return StreamStep::End;
    }
    // Read before the frames: complete means no frame comes after these.
    const bool complete = AnalysisComplete();
    // The answer for a pass with nothing to write: finished if the analysis is complete, otherwise
    // wait to be woken.
    const StreamStep done = complete ? StreamStep::End : StreamStep::WaitForEvent;
    const LegacyAnalyzerDataCollection::Reader reader = frames->GetReader();
    position = std::max(position, reader.GetFirstIndex());
    const uint64_t end = reader.GetLastIndex();
    if (position >= end) {
        return done;
    }
    if (!mFrameDB) {
        position = end;
        return done;
    }
    std::unique_lock text(mTabularTextMutex);
    FrameDB::FrameDB::BatchWriter batch = mFrameDB->BeginWrite();
    FrameV2Data converted;
    for (uint64_t count = 1; position < end; ++count) {
        {
            // Taken anew for each frame, so the results can be withdrawn between two frames; the
            // rest then get empty texts. The locks nest in the order mTabularTextMutex,
            // mResultsInUseMutex, mResultsMutex, and other code that takes more than one must keep
            // to it.
            std::lock_guard inUse(mResultsInUseMutex);
            ConvertLegacyFrame(ResultsForText(), position, reader[position], sampling, converted);
        }
        AddFrame(*mFrameDB, batch, position, converted);
        ++position;
        // `count` starts at 1, so the first batch closes after frame 16000. Counting from 0 would
        // close it after a single frame.
        if (count % kFramesPerBatch == 0 || batch.DataSize() >= kBatchBytes) {
            if (mStopRequested.load()) {
                return StreamStep::End;
            }
            // The text is free for the terminal while the batch is written.
            text.unlock();
            mFrameDB->Commit(batch);
            mFramesWritten.store(static_cast<int64_t>(position));
            PostFramesWritten(static_cast<int64_t>(position), false);
            text.lock();
            batch = mFrameDB->BeginWrite();
        }
    }
    text.unlock();
    // Writes what the loop left over. With exactly 16000 frames the loop has committed them all
    // and this batch is empty, yet the callbacks and the final count still follow.
    mFrameDB->Commit(batch);
    mFramesWrittenCallbacks.InvokeCallbacks();
    mFramesWritten.store(static_cast<int64_t>(end));
    PostFramesWritten(static_cast<int64_t>(end), false);
    // Frames may have arrived during the writing, so an unfinished run asks for another pass
    // instead of waiting for an event.
    return complete ? StreamStep::End : StreamStep::NextPass;
}

// Converts legacy frames only if the plug-in does not report FrameV2 itself. Otherwise there is
// nothing to convert, and the passes serve to announce completion.
StreamStep AnalyzerNode::StreamFramesV2(AnalyzerResults& results, uint64_t& position)
{
    try {
        AnalyzerResultsData& data = results.GetAnalyzerResultsData();
        const std::shared_ptr<AnalyzerDataCollection> framesV2 = data.GetFramesV2();
        const SamplingConfiguration sampling = GetSamplingConfiguration();
        const bool pluginReportsFrameV2 = mDeviceCollection.GetUseFrameV2();
        const std::shared_ptr<LegacyAnalyzerDataCollection> legacy = data.GetFrames();
        if (mStopRequested.load()) {
            return StreamStep::End;
        }
        const bool complete = AnalysisComplete();
        bool converted = false;
        if (!pluginReportsFrameV2 && legacy) {
            const LegacyAnalyzerDataCollection::Reader reader = legacy->GetReader();
            position = std::max(position, reader.GetFirstIndex());
            const uint64_t end = reader.GetLastIndex();
            if (position < end) {
                converted = true;
                std::lock_guard text(mTabularTextMutex);
                // Frames go to the collection in batches: one lock of each
                // collection, of the results and one memory report per
                // batch. The batch's frames are filled again for the next
                // one: the collection takes their fields, not their storage.
                // A stop keeps what was converted.
                const auto size = static_cast<std::size_t>(std::min(end - position, kFramesV2PerPush));
                std::vector<Frame> legacyBatch(size);
                std::vector<FrameV2Data> batch(size);
                bool stopped = false;
                while (position < end && !stopped) {
                    // All batches but the last are full: 600 waiting frames go through as 256, 256
                    // and 88. With fewer than 256 waiting, the buffers are made only as large as
                    // needed.
                    const auto count = static_cast<std::size_t>(std::min<uint64_t>(end - position, size));
                    reader.CopyFrames(position, std::span<Frame>(legacyBatch.data(), count));
                    std::size_t filled = 0;
                    {
                        std::lock_guard inUse(mResultsInUseMutex);
                        // Looked up once per batch and used only while mResultsInUseMutex is held.
                        AnalyzerResults* current = ResultsForText();
                        while (filled < count) {
                            ConvertLegacyFrame(current, position + filled, legacyBatch[filled], sampling,
                                               batch[filled]);
                            ++filled;
                            // Checked after `filled` has been raised, so the frame just converted
                            // is still pushed below.
                            if (mStopRequested.load()) {
                                stopped = true;
                                break;
                            }
                        }
                    }
                    framesV2->PushBack(std::span<FrameV2Data>(batch.data(), filled));
                    position += filled;
                }
                // A stopped pass ends without the completion callbacks, although its converted
                // frames have been pushed.
                if (stopped) {
                    return StreamStep::End;
                }
            }
        }
        if (complete) {
            // Called after the last frames were pushed, so a listener finds the collection filled.
            mFramesV2CompleteCallbacks.InvokeCallbacks();
            return StreamStep::End;
        }
        return converted ? StreamStep::NextPass : StreamStep::WaitForEvent;
    } catch (const std::exception& error) {
        // A collection that takes no more frames ends this stream, not the
        // process.
        const std::string text = "FrameV2 stream failed: " + StreamErrorText(error);
        VARNEL_LOG_ERROR(Loggers::analyzer, "{}", text);
        ReportRunFailed(text);
        return StreamStep::End;
    }
}

// mResultsMutex covers only the reading of the pointer. Callers must hold mResultsInUseMutex for
// as long as they use the result, which may be null.
AnalyzerResults* AnalyzerNode::ResultsForText()
{
    std::lock_guard lock(mResultsMutex);
    return mResults;
}

// Holds both locks until the text is made, and gives an empty string when there are no results.
std::string AnalyzerNode::GetFrameTabularText(uint64_t frameIndex, DisplayBase base)
{
    std::lock_guard inUse(mResultsInUseMutex);
    std::lock_guard lock(mResultsMutex);
    return mResults == nullptr ? std::string() : TabularText(*mResults, frameIndex, base);
}

} // namespace Varnel::Graph
