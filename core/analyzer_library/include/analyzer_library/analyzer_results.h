#pragma once

// What an analyzer produces. AnalyzerResults is the plug-in's base class: the
// plug-in appends frames in analysis order and markers, and implements the
// text generators. AnalyzerResultsData is the host's side of one results
// object: the frame collections, the sampling configuration and the host's
// callbacks.
//
// Threads: the plug-in adds frames on the analysis thread; the host reads the
// collections through registered readers from any thread and calls the text
// producers from one thread at a time. Callbacks are never called while a
// frame collection's mutex is held, and never after DisconnectCallbacks has
// returned (a callback running on another thread is waited for; a callback
// may itself call DisconnectCallbacks).

#include "analyzer_library/analyzer_types.h"

#include "frame_db/frame_collections.h"
#include "varnel_base/graph_time.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

class AnalyzerResultsData {
public:
    AnalyzerResultsData();
    ~AnalyzerResultsData();
    AnalyzerResultsData(const AnalyzerResultsData&) = delete;
    AnalyzerResultsData& operator=(const AnalyzerResultsData&) = delete;

    // Null until SetSamplingConfiguration: frames added before are kept and
    // moved into the collection then.
    [[nodiscard]] std::shared_ptr<Varnel::Graph::LegacyAnalyzerDataCollection> GetFrames() const;
    [[nodiscard]] std::shared_ptr<Varnel::Graph::AnalyzerDataCollection> GetFramesV2() const;
    // Throws std::invalid_argument for a rate that is not positive and finite.
    void SetSamplingConfiguration(const Varnel::Graph::SamplingConfiguration& sampling);
    [[nodiscard]] std::optional<Varnel::Graph::SamplingConfiguration> GetSamplingConfiguration() const;

    // The bytes reported to the memory callback so far (bytes added since
    // the last ReportPendingMemory are not counted yet).
    [[nodiscard]] int64_t GetMemoryBytes() const { return mMemoryBytes.load(std::memory_order_acquire); }

    void SetMemoryChangeCallback(std::function<void(int64_t delta)> callback);
    void SetAddMarkerChannelCallback(std::function<void(const Channel&)> callback);
    void SetDestroyCallback(std::function<void()> callback);
    void SetReportProgressCallback(std::function<void(int64_t sample)> callback);
    // Told the export's progress as a fraction, 1.0 at the end.
    void SetExportProgressCallback(std::function<void(double fraction)> callback);
    void DisconnectCallbacks();

    // Release the frames ending before / starting at or after the sample.
    void DiscardFramesOlderThan(uint64_t sample);
    void DiscardFramesNewerThan(uint64_t sample);

    void SetExportThreadMustExit();
    void ClearExportThreadMustExit();
    [[nodiscard]] bool ExportThreadMustExit() const { return mExportMustExit.load(std::memory_order_acquire); }

    // Library side, used by AnalyzerResults.
    void AppendFrame(const Frame& frame);
    void AppendFrameV2(const Varnel::Graph::FrameV2Data& frame);
    [[nodiscard]] uint64_t GetFrameCount() const;
    // Throws std::out_of_range for an index not held.
    [[nodiscard]] Frame GetFrame(uint64_t index) const;
    void AddMemory(int64_t delta);
    // Counts bytes to report with the next ReportPendingMemory (or at once
    // when enough have gathered): frames and markers come one by one.
    void AddPendingMemory(int64_t delta);
    void ReportPendingMemory();
    // The last frame's ending sample; empty before the first frame.
    [[nodiscard]] std::optional<int64_t> GetLastFrameEnd() const;
    // Tells the marker channel callback about a channel once per callback
    // set (channels 0 to 63; others every time).
    void NotifyMarkerChannel(const Channel& channel);
    void NotifyProgress(int64_t sample);
    void NotifyExportProgress(double fraction);
    void NotifyDestroyed();

private:
    struct Callbacks {
        std::function<void(int64_t)> mMemoryChange;
        std::function<void(const Channel&)> mAddMarkerChannel;
        std::function<void()> mDestroy;
        std::function<void(int64_t)> mReportProgress;
        std::function<void(double)> mExportProgress;
    };

    // Guards mFrames, mPendingFrames and mSampling (never held while a
    // collection is called back or a host callback runs).
    mutable std::mutex mFramesMutex;
    std::shared_ptr<Varnel::Graph::LegacyAnalyzerDataCollection> mFrames;
    // mFrames once set (it never changes then): frames are pushed without
    // taking mFramesMutex.
    std::atomic<Varnel::Graph::LegacyAnalyzerDataCollection*> mFramesSet{nullptr};
    // Frames appended, and the last one's ending sample (valid when the
    // count is not 0); written by the analysis thread.
    std::atomic<uint64_t> mFrameCount{0};
    std::atomic<int64_t> mLastFrameEnd{0};
    std::vector<Frame> mPendingFrames;
    std::optional<Varnel::Graph::SamplingConfiguration> mSampling;
    std::shared_ptr<Varnel::Graph::AnalyzerDataCollection> mFramesV2;

    // Held while a callback runs, so DisconnectCallbacks waits for it;
    // recursive because a callback may disconnect.
    std::recursive_mutex mCallbacksMutex;
    Callbacks mCallbacks;

    std::atomic<int64_t> mMemoryBytes{0};
    std::atomic<int64_t> mPendingMemoryBytes{0};
    // Channels 0 to 63 the marker channel callback was told about.
    std::atomic<uint64_t> mMarkerChannelsNotified{0};
    std::atomic<bool> mExportMustExit{false};
};

namespace Detail {
// Marks the calling thread as the export thread (export files are then
// written by it). Call first on that thread.
void SetExportFlag();
[[nodiscard]] bool IsExportThread();
} // namespace Detail

class AnalyzerResults {
public:
    AnalyzerResults();
    // Calls the host's destroy callback first.
    virtual ~AnalyzerResults();
    AnalyzerResults(const AnalyzerResults&) = delete;
    AnalyzerResults& operator=(const AnalyzerResults&) = delete;

    // Plug-in generators: fill result strings / tabular text for one frame,
    // or write the export file.
    virtual void GenerateBubbleText(uint64_t frameIndex, const Channel& channel, DisplayBase base) = 0;
    virtual void GenerateExportFile(const std::string& file, DisplayBase base, uint32_t exportIndex) = 0;
    virtual void GenerateFrameTabularText(uint64_t frameIndex, DisplayBase base) = 0;

    // Plug-in side.
    uint64_t AddFrame(const Frame& frame);
    void AddFrameV2(const Varnel::Graph::FrameV2Data& frame);
    // Reports the memory of the frames and markers added since the last
    // commit, and the end of the last frame as progress.
    void CommitResults();
    void AddMarker(uint64_t sample, MarkerType type, const Channel& channel);
    void AddChannelBubblesWillAppearOn(const Channel& channel);
    void AddResultString(const std::string& text);
    void AddTabularText(const std::string& text);
    // Reports completed / total as the export's progress (nothing for a
    // total of 0); true when the export must stop.
    [[nodiscard]] bool UpdateExportProgressAndCheckForCancel(uint64_t completed, uint64_t total);

    // Host side.
    [[nodiscard]] AnalyzerResultsData& GetAnalyzerResultsData() { return mData; }
    [[nodiscard]] uint64_t GetNumFrames() const;
    [[nodiscard]] Frame GetFrame(uint64_t index) const;
    [[nodiscard]] bool DoBubblesAppearOnChannel(const Channel& channel) const;
    // Markers of the channel with samples in [first, last]; false when none.
    [[nodiscard]] bool GetMarkersInRange(const Channel& channel, uint64_t first, uint64_t last,
                                         uint64_t& firstIndex, uint64_t& lastIndex) const;
    [[nodiscard]] Marker GetMarker(const Channel& channel, uint64_t index) const;
    void ClearResultStrings();
    void ProduceResultStrings(uint64_t frameIndex, const Channel& channel, DisplayBase base);
    [[nodiscard]] std::vector<std::string> GetResultStrings() const;
    void ClearTabularText();
    void ProduceTabularText(uint64_t frameIndex, DisplayBase base);
    [[nodiscard]] std::string GetTabularText() const;
    // The tabular text of one frame in each of `bases`, into the string of
    // `texts` at the same position (as ProduceTabularText then
    // GetTabularText would give; each string's storage is reused). The
    // plug-in's reads of that frame on this thread during the call come from
    // one copy. Requires bases.size() == texts.size().
    void ProduceTabularTexts(uint64_t frameIndex, std::span<const DisplayBase> bases,
                             std::span<std::string* const> texts);
    void ProduceExportFile(const std::string& file, DisplayBase base, uint32_t exportIndex);
    // The tabular text of a frame, for text searches.
    [[nodiscard]] std::string GetSearchData(uint64_t frameIndex, DisplayBase base);

private:
    // The markers of one channel in sample order, kept in chunks that never
    // move: adding a marker never copies the ones before it. Chunks come from
    // a store the lists of the process share, which keeps freed chunks (up to
    // a bound) for the next run instead of mapping fresh memory.
    class MarkerList {
    public:
        MarkerList() = default;
        MarkerList(const MarkerList&) = delete;
        MarkerList& operator=(const MarkerList&) = delete;
        ~MarkerList();

        // After the markers of the same sample.
        void Insert(const Marker& marker);
        [[nodiscard]] uint64_t Size() const { return mSize; }
        [[nodiscard]] const Marker& operator[](uint64_t index) const;
        // The first index whose sample is not below / above `sample`.
        [[nodiscard]] uint64_t LowerBound(uint64_t sample) const;
        [[nodiscard]] uint64_t UpperBound(uint64_t sample) const;

    private:
        static constexpr uint64_t kChunkMarkers = 8192;
        // Chunks are raw memory: a marker is written before it is read.
        struct ChunkFree {
            void operator()(Marker* chunk) const;
        };
        using Chunk = std::unique_ptr<Marker[], ChunkFree>;

        Marker& At(uint64_t index);

        std::vector<Chunk> mChunks;
        uint64_t mSize = 0;
    };

    AnalyzerResultsData mData;
    // Guards the marker and bubble tables; the text buffers are used by one
    // thread at a time.
    mutable std::mutex mMarkersMutex;
    std::map<uint32_t, MarkerList> mMarkers;  // by channel index
    // The list markers were last added to (map nodes never move).
    MarkerList* mLastMarkers = nullptr;
    uint32_t mLastMarkerChannel = 0;
    std::vector<Channel> mBubbleChannels;
    std::vector<std::string> mResultStrings;
    std::string mTabularText;
    // The thread in ProduceTabularTexts (none outside it); only that thread
    // touches the frame copy below.
    std::atomic<std::thread::id> mTextFrameThread{};
    mutable uint64_t mTextFrameIndex = 0;
    mutable std::optional<Frame> mTextFrame;
};
