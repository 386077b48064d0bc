#pragma once

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data_collection2.h"
#include "waveform_data/waveform_data_collection.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace Varnel::Graph {

// TextCsv: a digital and an analog table. Binary: one file per channel. Its
// JSON form is the identifier; a value that names no format is refused.
VARNEL_REFLECTED_ENUM(ExportFormat, int32_t, TextCsv = 0, Binary = 1);

enum class VarnelDigitalBinaryVersion : int32_t {
    Initial = 0,     // one chunk; a gap cannot be written
    GapSupport = 1,  // chunks between gaps, each with its sample rate
    Current = 1,
};

enum class VarnelBinaryDataType : int32_t {
    Analog = 1,
    WaveformAdc = 0x100000,
};

// Writes the raw samples of a capture's digital, analog and oscilloscope
// (waveform) channels to files on a thread of its own ("Exporter"), started by
// the constructor: in CSV mode the digital table, then the analog or the
// waveform table (a CSV export of both analog and waveform channels is
// refused before anything is written: they share the analog CSV path); in
// binary mode one file per channel. Progress and the end come
// through one callback on that thread: (false, "", overall progress) while
// writing, then exactly once (true, error text or "", 1.0). A cancel deletes
// every file opened so far; an error leaves them. Every exception on the
// thread ends the export through the error path.
class Exporter {
public:
    struct DigitalChannelInfo {
        std::string mLabel;           // column header in the digital table
        std::filesystem::path mPath;  // the channel's file in binary mode
        SamplingConfiguration mSamplingConfiguration;
        DigitalDataCollection2::Reader mReader;
    };

    struct AnalogChannelInfo {
        std::string mLabel;           // column header in the analog table
        std::filesystem::path mPath;  // the channel's file in binary mode
        double mScale = 1.0;          // volts per ADC code
        double mOffset = 0.0;         // volts at code 0
        SamplingConfiguration mSamplingConfiguration;
        AnalogDataCollection::Reader mReader;
    };

    struct WaveformChannelInfo {
        std::string mLabel;           // column header in the waveform table
        std::filesystem::path mPath;  // the channel's file in binary mode
        std::shared_ptr<WaveformDataCollection::Reader> mReader;
        std::optional<uint64_t> mWaveformId;  // only this waveform when set
    };

    struct FileSettings {
        std::filesystem::path mAnalogCsvPath;   // the analog table
        std::filesystem::path mDigitalCsvPath;  // the digital table
        std::optional<uint64_t> mMaxTriggerId;  // later trigger ids are not exported
    };

    using Callback = std::function<void(bool finished, const std::string& error, double progress)>;

    // A downsample ratio below 2 exports every sample. Throws
    // std::invalid_argument for an empty callback or a format that is none of
    // ExportFormat's ("Unknown export format <value>"), and std::system_error
    // when the thread cannot start.
    // `waveformAdc`: binary waveform files carry ADC codes instead of volts.
    Exporter(GraphInterval range, ExportFormat format, bool waveformAdc,
             VarnelDigitalBinaryVersion digitalVersion, std::vector<DigitalChannelInfo>&& digital,
             std::vector<AnalogChannelInfo>&& analog, std::vector<WaveformChannelInfo>&& waveform,
             int32_t downsampleRatio, bool wallClock, GraphTime zeroTime, FileSettings&& files,
             Callback&& callback);
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;
    // Cancels a running export and waits for its files to be deleted. Not
    // from the export thread (the callback).
    ~Exporter();

    // Stops the export and returns once it has ended and its files are gone;
    // a second call returns at once. Not from the export thread.
    void Cancel();
    [[nodiscard]] bool IsRunning() const;
    // The files written (deleted ones too after a cancel; none after an
    // error). Throws std::runtime_error while the export is running.
    [[nodiscard]] std::vector<std::filesystem::path> GetExportPaths() const;

    // The digital table: a row at the range begin, one per distinct
    // transition time inside the range (channels changing at the same
    // instant share it) and one at the range end. Each channel shows "0",
    // "1", or "X" outside its data and inside gaps. Times are seconds after
    // `zeroTime` with 9 decimals, or ISO text when `wallClock` is set.
    // `progress` gets the fraction of the range written so far (for channels
    // sampled alike at the first transition row, then about every 4096th of
    // the range; otherwise at every row). Throws
    // std::invalid_argument with no channel, an empty progress function or a
    // channel without a sample rate, and std::runtime_error when a reader's
    // runs do not reach the range end.
    static void WriteDigitalDataText(std::ostream& stream,
                                     const std::vector<DigitalChannelInfo>& channels,
                                     GraphInterval range, const std::atomic<bool>& cancel,
                                     bool wallClock, GraphTime zeroTime,
                                     std::function<void(double)> progress);

    // The analog table: one row per `downsampleRatio` samples (a ratio below
    // 1 counts as 1) from the range begin, at the first channel's sample
    // times, until any channel runs out; each channel's volts (code x scale +
    // offset) with 3 decimals. Times as in the digital table. Throws
    // std::invalid_argument for an empty progress function or a channel
    // without a sample rate.
    static void WriteAnalogDataText(std::ostream& stream,
                                    const std::vector<AnalogChannelInfo>& channels,
                                    GraphInterval range, int64_t downsampleRatio,
                                    const std::atomic<bool>& cancel, bool wallClock,
                                    GraphTime zeroTime, std::function<void(double)> progress);

    // A digital channel file: "<VARNEL>", version, type 0, (version 1: the
    // chunk count), then per stretch of data between gaps its level, (version
    // 1: sample rate), begin and end time, transition count and transition
    // times, all in seconds after `zeroTime`. Counts and end times are
    // written as 0 and patched by seeking back, also after a cancel. Edges
    // that keep the level are not transitions and are not written. Throws
    // std::runtime_error "Exporter does not support gaps in legacy mode" for
    // a gap in a version 0 file, std::invalid_argument for an empty progress
    // function or a channel without a sample rate.
    static void WriteDigitalDataBinary(std::ostream& stream, VarnelDigitalBinaryVersion version,
                                       const DigitalChannelInfo& channel, GraphInterval range,
                                       GraphTime zeroTime, const std::atomic<bool>& cancel,
                                       std::function<void(double)> progress);

    // An analog channel file: "<VARNEL>", version 0, type 1, begin time,
    // integer sample rate, ratio, sample count, then the volts of every
    // ratio-th sample of the range as float32. The range is clipped to the
    // stored samples, so the count always matches what follows (0 for no
    // sample). Throws std::invalid_argument for an empty progress function
    // or a channel without a sample rate.
    static void WriteAnalogDataBinary(std::ostream& stream, const AnalogChannelInfo& channel,
                                      GraphInterval range, GraphTime zeroTime,
                                      int64_t downsampleRatio, const std::atomic<bool>& cancel,
                                      std::function<void(double)> progress);

    // A waveform file: "<VARNEL>", version 1, `type` (volts or ADC codes),
    // the waveform count (patched by seeking back, also after a cancel), then
    // per waveform of the range (or only `mWaveformId`; those after the first
    // whose trigger id exceeds `maxTriggerId` end the file): begin and
    // trigger time in seconds after `zeroTime`, sample rate, ratio, (ADC
    // codes: scale, offset, lowest and highest code of its first chunk),
    // sample count, then every ratio-th sample of the waveform within the
    // range. A cancel is seen between waveforms, so every record is whole.
    // Throws std::invalid_argument for an empty progress function or reader.
    static void WriteWaveformDataBinary(std::ostream& stream, const WaveformChannelInfo& channel,
                                        GraphInterval range, GraphTime zeroTime,
                                        int64_t downsampleRatio, VarnelBinaryDataType type,
                                        std::optional<uint64_t> maxTriggerId,
                                        const std::atomic<bool>& cancel,
                                        std::function<void(double)> progress);

    // The waveform table: per chunk, in (waveform id, chunk index) order over
    // all channels, one row per ratio-th sample (the stride runs on across
    // the chunks of one waveform): seconds from the chunk's trigger point and
    // the time, both with 12 decimals, then each channel's volts with 6
    // decimals, or an empty cell for a channel without that chunk. Chunks
    // whose channels hold different sample intervals, or whose overlap with
    // the range holds no whole sample, are left out. Ends once a channel has
    // no chunk left. Throws std::invalid_argument for an empty progress
    // function or reader.
    static void WriteWaveformDataText(std::ostream& stream,
                                      std::span<const WaveformChannelInfo> channels,
                                      GraphInterval range, int64_t downsampleRatio,
                                      const std::atomic<bool>& cancel, bool wallClock,
                                      GraphTime zeroTime, std::optional<uint64_t> maxTriggerId,
                                      std::function<void(double)> progress);

private:
    void RunExportOnThread();
    void RunSteps();
    void FinishWithError(const std::string& message);
    // Creates missing parent folders, opens (truncating) and records the file.
    void OpenFile(std::ofstream& file, const std::filesystem::path& path, bool text);
    void CloseFile(std::ofstream& file, const char* failure);
    void Progress(double fraction, int filesDone, int filesTotal);

    GraphInterval mRange;
    ExportFormat mFormat;
    bool mWaveformAdc;
    std::vector<DigitalChannelInfo> mDigitalChannels;
    std::vector<AnalogChannelInfo> mAnalogChannels;
    std::vector<WaveformChannelInfo> mWaveformChannels;
    VarnelDigitalBinaryVersion mDigitalVersion;
    int32_t mDownsampleRatio;
    bool mWallClock;
    GraphTime mZeroTime;
    Callback mCallback;
    std::atomic<bool> mCancel{false};
    std::atomic<int32_t> mDone{0};
    std::vector<std::filesystem::path> mOpenedPaths;  // export thread only
    std::vector<std::filesystem::path> mExportPaths;  // set before mDone
    FileSettings mFiles;
    std::thread mThread;  // last: starts once everything above is set
};

} // namespace Varnel::Graph
