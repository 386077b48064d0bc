#pragma once

// A frame collection for tests: frames with explicit start and end times.

#include "session/analyzer_frame_collection.h"

#include <memory>
#include <utility>
#include <vector>

namespace Varnel::Graph::Testing {

class TestFrameCollection : public AnalyzerFrameCollection {
public:
    static inline const GraphTime kTimeZero{1'700'000'000'000, 0.0};

    explicit TestFrameCollection(ReleaseCallback onRelease = {})
        : AnalyzerFrameCollection(std::move(onRelease)) {}

    // Frame i spans [i, i + 1) seconds after kTimeZero.
    static std::shared_ptr<TestFrameCollection> MakeConsecutive(int count,
                                                                ReleaseCallback onRelease = {}) {
        auto frames = std::make_shared<TestFrameCollection>(std::move(onRelease));
        for (int i = 0; i < count; ++i) {
            frames->Push(kTimeZero + static_cast<double>(i), kTimeZero + static_cast<double>(i + 1));
        }
        return frames;
    }

    void Push(GraphTime start, GraphTime end) {
        mFrames.emplace_back(start, end);
        AddFrames(1, 64);
    }

    GraphTime GetFrameStartTime(uint64_t index) const override { return mFrames.at(index).first; }
    GraphTime GetFrameEndTime(uint64_t index) const override { return mFrames.at(index).second; }

private:
    std::vector<std::pair<GraphTime, GraphTime>> mFrames;
};

} // namespace Varnel::Graph::Testing
