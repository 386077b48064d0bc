#include "analyzer_node/terminal_stream.h"

#include "analyzer_node/text_formatters.h"

#include "frame_db/frame_search.h"
#include "named_pipe/named_pipe.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace Varnel::Graph {

namespace {

constexpr std::chrono::milliseconds kConnectRetryInterval{15};
constexpr std::chrono::milliseconds kPassWait{50};
constexpr uint64_t kFramesPerPass = 10000;
constexpr std::size_t kPipeBackPressureBytes = 4096;

class TerminalStreamRun {
public:
    TerminalStreamRun(AnalyzerResults& results, const TerminalStreamContext& context)
        : mResults(results), mContext(context), mPipe(*context.mPipe)
    {
    }

    void Run()
    {
        std::shared_ptr<LegacyAnalyzerDataCollection> frames = mResults.GetAnalyzerResultsData().GetFrames();
        if (!WaitForReader()) {
            return;
        }
        VARNEL_LOG_INFO(Loggers::analyzer, "named pipe connected");
        mFormatter = CreateAnalyzerFormatter(mContext.mAnalyzerName);
        mSampleRate = SampleRate();

        uint64_t position = 0;
        while (!StopRequested()) {
            WaitForPass();
            if (StopRequested()) {
                return;
            }
            if (!frames) {
                // Results that had no sampling configuration yet get their
                // collection later.
                frames = mResults.GetAnalyzerResultsData().GetFrames();
                if (!frames) {
                    continue;
                }
            }
            WritePass(frames, position);
        }
    }

private:
    [[nodiscard]] bool StopRequested() const { return mContext.mStopRequested->load(); }

    // Waits up to `timeout` for the wake condition; true when stopping.
    bool WaitForWake(std::chrono::steady_clock::duration timeout)
    {
        std::unique_lock lock(*mContext.mWakeMutex);
        return mContext.mWakeCondition->wait_for(lock, timeout, [this] { return StopRequested(); });
    }

    bool WaitForReader()
    {
        while (!StopRequested()) {
            if (mPipe.TryConnect()) {
                return true;
            }
            WaitForWake(kConnectRetryInterval);
        }
        return false;
    }

    void WaitForPass() { WaitForWake(kPassWait); }

    double SampleRate() const
    {
        if (mContext.mGetSamplingConfiguration) {
            return mContext.mGetSamplingConfiguration().mSampleRate;
        }
        const auto sampling = mResults.GetAnalyzerResultsData().GetSamplingConfiguration();
        if (!sampling) {
            throw std::runtime_error("CreateChannelData had not already cached the sampling configuration when "
                                     "GetSamplingConfiguration was called");
        }
        return sampling->mSampleRate;
    }

    std::string FrameText(const LegacyFrameReader& reader, uint64_t index)
    {
        if (mFormatter) {
            return mFormatter->Format(reader[index], mSampleRate);
        }
        if (mContext.mGetTabularText) {
            return mContext.mGetTabularText(index);
        }
        mResults.ProduceTabularText(index, DisplayBase::Ascii);
        return mResults.GetTabularText();
    }

    // Writes the frames from `position` to the end the collection holds now.
    void WritePass(const std::shared_ptr<LegacyAnalyzerDataCollection>& frames, uint64_t& position)
    {
        std::unique_lock tabular(*mContext.mTabularTextMutex);
        const LegacyFrameReader reader(frames);
        position = std::max(position, reader.GetFirstIndex());
        const uint64_t end = reader.GetLastIndex();
        uint64_t count = 0;
        while (position < end) {
            while (position < end && !StopRequested()) {
                if (++count > kFramesPerPass || mPipe.GetQueuedByteCount() > kPipeBackPressureBytes) {
                    break;
                }
                mPipe.Write(FrameText(reader, position));
                ++position;
            }
            tabular.unlock();
            while (!StopRequested() && !mPipe.Flush(-1)) {
                std::this_thread::yield();
            }
            if (count > kFramesPerPass) {
                return;
            }
            tabular.lock();
            if (StopRequested()) {
                return;
            }
        }
    }

    AnalyzerResults& mResults;
    const TerminalStreamContext& mContext;
    NamedPipe& mPipe;
    std::unique_ptr<AnalyzerFormatter> mFormatter;
    double mSampleRate = 0.0;
};

} // namespace

void StreamTerminal(AnalyzerResults& results, const TerminalStreamContext& context)
{
    if (context.mPipe == nullptr) {
        return;
    }
    Utilities::SetCurrentThreadName("StreamTerminal::" + context.mAnalyzerId);
    try {
        TerminalStreamRun(results, context).Run();
    } catch (const std::exception& error) {
        VARNEL_LOG_WARN(Loggers::analyzer, "StreamTerminal exception: {}", error.what());
    }
}

} // namespace Varnel::Graph
