/*
 * Writes the text of decoded frames to a named pipe in short passes. A pass connects the pipe if
 * needed, flushes what is still queued, fetches the frame collection and then writes new frames,
 * returning early when a stage cannot go on yet. The stream object keeps its place between passes,
 * so the next one resumes there. The tabular text mutex is held while frames are formatted and
 * released around flushes of the pipe.
 */
#include "analyzer_node/terminal_stream.h"

#include "analyzer_node/stream_passes.h"
#include "analyzer_node/text_formatters.h"

#include "frame_db/frame_search.h"
#include "named_pipe/named_pipe.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Varnel::Graph {

namespace {

constexpr std::chrono::milliseconds kPassInterval{50};
// Bounds one pass so that the mutex is released regularly. With 25,000 frames waiting, passes
// write 10,000, 10,000 and 5,000; a following pass that finds none waits for an event.
constexpr uint64_t kFramesPerPass = 10000;
constexpr std::size_t kPipeBackPressureBytes = 4096;

class TerminalStream {
public:
    TerminalStream(AnalyzerResults& results, TerminalStreamContext context)
        : mResults(results), mContext(std::move(context)), mPipe(*mContext.mPipe)
    {
    }

    StreamStep Pass(Tasks::TaskHandle& task)
    {
        if (StopRequested()) {
            return StreamStep::End;
        }
        if (!mConnected) {
            if (!mPipe.TryConnect()) {
                return WaitForPipe(task);
            }
            mConnected = true;
            VARNEL_LOG_INFO(Loggers::analyzer, "named pipe connected");
            // Made once per stream, since formatters may carry state from one frame to the next.
            mFormatter = CreateAnalyzerFormatter(mContext.mAnalyzerName);
            mSampleRate = SampleRate();
        }
        // Bytes left over from the previous pass go out before new frames are queued.
        if (!FlushWithoutWaiting()) {
            return WaitForPipe(task);
        }
        if (!mFrames) {
            // Results that had no sampling configuration yet get their
            // collection later.
            mFrames = mResults.GetAnalyzerResultsData().GetFrames();
            if (!mFrames) {
                return StreamStep::WaitForEvent;
            }
        }
        return WritePass(task);
    }

private:
    [[nodiscard]] bool StopRequested() const { return mContext.mStopRequested->load(); }

    double SampleRate() const
    {
        if (mContext.mGetSamplingConfiguration) {
            return mContext.mGetSamplingConfiguration().mSampleRate;
        }
        const auto sampling = mResults.GetAnalyzerResultsData().GetSamplingConfiguration();
        if (!sampling) {
            // The throw reaches the handler in StartTerminalStream, which ends the stream.
            throw std::runtime_error("CreateChannelData had not already cached the sampling configuration when "
                                     "GetSamplingConfiguration was called");
        }
        return sampling->mSampleRate;
    }

    std::string FrameText(const LegacyFrameReader& reader, uint64_t index)
    {
        // A formatter for the analyzer comes first, then the context's callback, then the results'
        // own text. The last stores its text in the results object before it is read, so callers
        // hold the tabular text mutex.
        if (mFormatter) {
            return mFormatter->Format(reader[index], mSampleRate);
        }
        if (mContext.mGetTabularText) {
            return mContext.mGetTabularText(index);
        }
        mResults.ProduceTabularText(index, DisplayBase::Ascii);
        return mResults.GetTabularText();
    }

    // The pipe enables the task once trying again can succeed.
    StreamStep WaitForPipe(Tasks::TaskHandle& task)
    {
        // The pipe may become ready before this pass has returned. That enable is not lost,
        // because StartStream disables the task before the pass and not after it.
        mPipe.NotifyWhenReady([task]() mutable { task.EnableTask(); });
        return StreamStep::WaitForEvent;
    }

    // True once every queued byte is with the system; false while the
    // connection takes no more.
    bool FlushWithoutWaiting()
    {
        for (;;) {
            if (mPipe.Flush(0)) {
                return true;
            }
            // A failed flush with no write pending is tried again at once; only a pending write
            // makes the caller wait.
            if (mPipe.IsWritePending()) {
                return false;
            }
        }
    }

    // Writes frames from mPosition on, up to the end the collection holds now.
    StreamStep WritePass(Tasks::TaskHandle& task)
    {
        std::unique_lock tabular(*mContext.mTabularTextMutex);
        const LegacyFrameReader reader(mFrames);
        // Moves forward if the collection now starts later than the place reached, and never back,
        // so no frame is written twice.
        mPosition = std::max(mPosition, reader.GetFirstIndex());
        const uint64_t end = reader.GetLastIndex();
        uint64_t count = 0;
        while (mPosition < end && count < kFramesPerPass) {
            if (StopRequested()) {
                return StreamStep::End;
            }
            if (mPipe.GetQueuedByteCount() > kPipeBackPressureBytes) {
                // Others can use the tabular text while the pipe is flushed. The lock object knows
                // it is released, so returning from here is fine.
                tabular.unlock();
                if (!FlushWithoutWaiting()) {
                    return WaitForPipe(task);
                }
                tabular.lock();
                // The stop flag and the queue are tested again, since both may have changed while
                // the lock was free.
                continue;
            }
            mPipe.Write(FrameText(reader, mPosition));
            ++mPosition;
            ++count;
        }
        tabular.unlock();
        if (!FlushWithoutWaiting()) {
            return WaitForPipe(task);
        }
        // More frames may follow those just written: look again one interval
        // later instead of waiting to be told.
        return count > 0 ? StreamStep::NextPass : StreamStep::WaitForEvent;
    }

    AnalyzerResults& mResults;
    // Must stay declared before mPipe, which is initialized from the pipe held in here.
    const TerminalStreamContext mContext;
    NamedPipe& mPipe;
    bool mConnected = false;
    std::shared_ptr<LegacyAnalyzerDataCollection> mFrames;
    uint64_t mPosition = 0;
    std::unique_ptr<AnalyzerFormatter> mFormatter;
    double mSampleRate = 0.0;
};

} // namespace

Tasks::TaskHandle StartTerminalStream(Tasks::TaskExecutor& executor, AnalyzerResults& results,
                                      TerminalStreamContext context)
{
    if (context.mPipe == nullptr) {
        // Without a pipe no task is created and the caller gets an empty handle.
        return {};
    }
    // Shared because std::function needs a copyable callable and the stream, with its unique_ptr,
    // cannot be copied. The task's callable keeps it alive; the results are held by reference only
    // and must outlive the task.
    auto stream = std::make_shared<TerminalStream>(results, std::move(context));
    return StartStream(executor, "StreamTerminal", kPassInterval, [stream](Tasks::TaskHandle& task) {
        try {
            return stream->Pass(task);
        } catch (const std::exception& error) {
            VARNEL_LOG_WARN(Loggers::analyzer, "StreamTerminal exception: {}", error.what());
            return StreamStep::End;
        }
    });
}

} // namespace Varnel::Graph
