#include "rendering/bubble_generation.h"

#include "rendering/render_geometry.h"
#include "varnel_base/varnel_log.h"

#include <cmath>
#include <optional>

namespace Varnel::Graph {

PixelInterval PixelRangeForInterval(const GraphInterval& interval, int64_t widthPx,
                                    const RenderConfig& config) {
    return PixelRangeForInterval(interval, widthPx, config.mInterval);
}

namespace Detail {

namespace {

// Frames first..last merged so far, spanning [begin, end].
struct OpenRun {
    uint64_t mFirst = 0;
    uint64_t mLast = 0;
    GraphTime mBegin;
    GraphTime mEnd;
};

} // namespace

void GenerateBubbles(const RenderConfig& config, uint64_t firstFrame, uint64_t lastFrame,
                     const BubbleEmitFn& emit, const FrameIntervalFn& frameInterval,
                     const FindFramesFn& findFrames) {
    const double stepSeconds =
        static_cast<double>(config.mMaxPixelsBetweenMergeableFrames) * config.mSecondsPerPx;
    const double maxWidthSeconds =
        static_cast<double>(config.mMaxPixelWidthForMergeableFrames) * config.mSecondsPerPx;
    if (!std::isfinite(stepSeconds) || stepSeconds <= 0.0) {
        VARNEL_LOG_WARN(Loggers::rendering,
                        "GenerateBubbles: window step of {} s is not positive; no bubbles",
                        stepSeconds);
        return;
    }

    GraphTime cursor = frameInterval(firstFrame).mBegin;
    const GraphTime stop = frameInterval(lastFrame).mEnd;
    std::optional<OpenRun> run;

    const auto emitRun = [&] {
        if (run) {
            emit(run->mFirst, run->mLast, GraphInterval{run->mBegin, run->mEnd});
            run.reset();
        }
    };
    const auto openRunAt = [&](uint64_t frame) {
        if (!run) {
            run = OpenRun{frame, frame, frameInterval(frame).mBegin, GraphTime{}};
        }
    };

    while (cursor < stop) {
        GraphTime windowEnd = cursor.AddMilliseconds(stepSeconds * 1000.0);
        if (stop < windowEnd) {
            windowEnd = stop;
        }
        uint64_t first = 0;
        uint64_t last = 0;
        if (!findFrames(GraphInterval{cursor, windowEnd}, first, last)) {
            emitRun();
            cursor = windowEnd;
            continue;
        }
        const GraphInterval lastInterval = frameInterval(last);
        const double width = lastInterval.mEnd - lastInterval.mBegin;
        if (width > maxWidthSeconds) {
            if (last != first) {
                openRunAt(first);
                run->mLast = last - 1;
                run->mEnd = frameInterval(last - 1).mEnd;
            }
            emitRun();
            emit(last, last, lastInterval);
        } else {
            openRunAt(first);
            run->mLast = last;
            run->mEnd = lastInterval.mEnd;
        }
        if (!(cursor < lastInterval.mEnd)) {
            VARNEL_LOG_WARN(Loggers::rendering,
                            "GenerateBubbles: frame {} ends at or before the walk's position; "
                            "walk ended",
                            last);
            break;
        }
        cursor = lastInterval.mEnd;
    }
    emitRun();
}

} // namespace Detail
} // namespace Varnel::Graph
