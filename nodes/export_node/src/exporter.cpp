#include "export_node/exporter.h"

#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace Varnel::Graph {

namespace {

// An export failure whose text goes to the owner as it is.
class ExportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the format writes one file per channel, false for the tables.
bool WritesFilePerChannel(ExportFormat format)
{
    switch (format) {
    case ExportFormat::TextCsv:
        return false;
    case ExportFormat::Binary:
        return true;
    }
    throw std::invalid_argument(fmt::format("Unknown export format {}", static_cast<int32_t>(format)));
}

} // namespace

Exporter::Exporter(GraphInterval range, ExportFormat format, bool waveformAdc,
                   VarnelDigitalBinaryVersion digitalVersion,
                   std::vector<DigitalChannelInfo>&& digital,
                   std::vector<AnalogChannelInfo>&& analog,
                   std::vector<WaveformChannelInfo>&& waveform, int32_t downsampleRatio,
                   bool wallClock, GraphTime zeroTime, FileSettings&& files, Callback&& callback)
    : mRange(range),
      mFormat(format),
      mWaveformAdc(waveformAdc),
      mDigitalChannels(std::move(digital)),
      mAnalogChannels(std::move(analog)),
      mWaveformChannels(std::move(waveform)),
      mDigitalVersion(digitalVersion),
      mDownsampleRatio(downsampleRatio < 2 ? 1 : downsampleRatio),
      mWallClock(wallClock),
      mZeroTime(zeroTime),
      mCallback(std::move(callback)),
      mFiles(std::move(files))
{
    if (!mCallback) {
        throw std::invalid_argument("Exporter requires a callback");
    }
    (void)WritesFilePerChannel(format);  // refuses an unknown format before anything starts
    mThread = std::thread([this] { RunExportOnThread(); });
}

Exporter::~Exporter()
{
    mCancel.store(true);
    if (mThread.joinable()) {
        mThread.join();
    }
}

void Exporter::Cancel()
{
    mCancel.store(true);
    if (mThread.joinable()) {
        mThread.join();
    }
}

bool Exporter::IsRunning() const
{
    return mDone.load() != 1;
}

std::vector<std::filesystem::path> Exporter::GetExportPaths() const
{
    if (mDone.load() != 1) {
        throw std::runtime_error("export paths not available while export is still running");
    }
    return mExportPaths;
}

void Exporter::RunExportOnThread()
{
    Utilities::SetCurrentThreadName("Exporter");
    VARNEL_LOG_DEBUG(Loggers::node, "Starting export thread");
    try {
        RunSteps();
    } catch (const std::exception& error) {
        FinishWithError(error.what());
        return;
    } catch (...) {
        FinishWithError("Exporter failed with an unknown error");
        return;
    }

    if (mCancel.load(std::memory_order_acquire)) {
        VARNEL_LOG_INFO(Loggers::node, "Exporter was canceled, deleting files");
        for (const std::filesystem::path& path : mOpenedPaths) {
            std::error_code error;
            std::filesystem::remove(path, error);
            if (error) {
                VARNEL_LOG_ERROR(Loggers::node, "Error while deleting {}", path.string());
            }
        }
    }
    VARNEL_LOG_DEBUG(Loggers::node, "Done with export");
    mExportPaths = mOpenedPaths;
    mDone.store(1);
    try {
        mCallback(true, std::string(), 1.0);
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::node, "Export callback failed: {}", error.what());
    } catch (...) {
        VARNEL_LOG_ERROR(Loggers::node, "Export callback failed");
    }
}

void Exporter::RunSteps()
{
    VARNEL_LOG_DEBUG(Loggers::node, "Exporting {} digital readers, {} analog readers, and {} waveform readers",
                     mDigitalChannels.size(), mAnalogChannels.size(), mWaveformChannels.size());
    const bool binary = WritesFilePerChannel(mFormat);
    const int filesTotal =
        binary ? static_cast<int>(mDigitalChannels.size() + mAnalogChannels.size() +
                                  mWaveformChannels.size())
               : static_cast<int>(!mDigitalChannels.empty()) +
                     static_cast<int>(!mAnalogChannels.empty()) +
                     static_cast<int>(!mWaveformChannels.empty());
    int filesDone = 0;
    const auto progress = [this, &filesDone, filesTotal](double fraction) {
        Progress(fraction, filesDone, filesTotal);
    };
    const auto cancelled = [this] { return mCancel.load(std::memory_order_acquire); };

    constexpr const char* kDigitalFailure = "Failed while exporting digital data";
    constexpr const char* kAnalogFailure = "Failed while writing to analog.csv";

    if (!binary && !mAnalogChannels.empty() && !mWaveformChannels.empty()) {
        // Both tables would go to the one analog CSV path.
        throw ExportFailure("A CSV export cannot hold both analog and waveform channels");
    }

    if (!mDigitalChannels.empty() && !cancelled()) {
        if (binary) {
            for (const DigitalChannelInfo& channel : mDigitalChannels) {
                std::ofstream file;
                OpenFile(file, channel.mPath, false);
                WriteDigitalDataBinary(file, mDigitalVersion, channel, mRange, mZeroTime, mCancel,
                                       progress);
                CloseFile(file, kDigitalFailure);
                ++filesDone;
            }
        } else {
            std::ofstream file;
            OpenFile(file, mFiles.mDigitalCsvPath, true);
            WriteDigitalDataText(file, mDigitalChannels, mRange, mCancel, mWallClock, mZeroTime,
                                 progress);
            CloseFile(file, kDigitalFailure);
            ++filesDone;
        }
    }

    if (!mAnalogChannels.empty() && !cancelled()) {
        if (binary) {
            for (const AnalogChannelInfo& channel : mAnalogChannels) {
                std::ofstream file;
                OpenFile(file, channel.mPath, false);
                WriteAnalogDataBinary(file, channel, mRange, mZeroTime, mDownsampleRatio, mCancel,
                                      progress);
                CloseFile(file, kAnalogFailure);
                ++filesDone;
            }
        } else {
            std::ofstream file;
            OpenFile(file, mFiles.mAnalogCsvPath, true);
            WriteAnalogDataText(file, mAnalogChannels, mRange, mDownsampleRatio, mCancel,
                                mWallClock, mZeroTime, progress);
            CloseFile(file, kAnalogFailure);
            ++filesDone;
        }
    }

    if (!mWaveformChannels.empty() && !cancelled()) {
        if (binary) {
            const VarnelBinaryDataType type =
                mWaveformAdc ? VarnelBinaryDataType::WaveformAdc : VarnelBinaryDataType::Analog;
            for (const WaveformChannelInfo& channel : mWaveformChannels) {
                std::ofstream file;
                OpenFile(file, channel.mPath, false);
                WriteWaveformDataBinary(file, channel, mRange, mZeroTime, mDownsampleRatio, type,
                                        mFiles.mMaxTriggerId, mCancel, progress);
                CloseFile(file, kAnalogFailure);
                ++filesDone;
            }
        } else {
            std::ofstream file;
            OpenFile(file, mFiles.mAnalogCsvPath, true);
            WriteWaveformDataText(file, mWaveformChannels, mRange, mDownsampleRatio, mCancel,
                                  mWallClock, mZeroTime, mFiles.mMaxTriggerId, progress);
            CloseFile(file, kAnalogFailure);
            ++filesDone;
        }
    }
}

void Exporter::FinishWithError(const std::string& message)
{
    VARNEL_LOG_ERROR(Loggers::node, "Exporter error: {}", message);
    mDone.store(1);
    try {
        mCallback(true, message, 1.0);
    } catch (const std::exception& error) {
        VARNEL_LOG_ERROR(Loggers::node, "Export callback failed: {}", error.what());
    } catch (...) {
        VARNEL_LOG_ERROR(Loggers::node, "Export callback failed");
    }
}

void Exporter::OpenFile(std::ofstream& file, const std::filesystem::path& path, bool text)
{
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        const bool exists = std::filesystem::exists(parent, error);
        if (!error && !exists) {
            std::filesystem::create_directories(parent, error);
        }
        if (error) {
            throw ExportFailure("Failed to create directory " + parent.string() + ": " +
                                error.message());
        }
    }
    VARNEL_LOG_DEBUG(Loggers::node, "Opening '{}' for export", path.string());
    file.open(path, text ? std::ios::out | std::ios::trunc
                         : std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        throw ExportFailure("Failed while trying to open file");
    }
    mOpenedPaths.push_back(path);
}

void Exporter::CloseFile(std::ofstream& file, const char* failure)
{
    const bool written = file.good();
    file.close();
    if (!written || file.fail()) {
        throw ExportFailure(failure);
    }
}

void Exporter::Progress(double fraction, int filesDone, int filesTotal)
{
    const double overall =
        (std::clamp(fraction, 0.0, 1.0) + static_cast<double>(filesDone)) / filesTotal;
    mCallback(false, std::string(), overall);
}

} // namespace Varnel::Graph
