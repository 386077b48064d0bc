/*
 * Links a plug-in's analyzer to the host through the device collection passed to Init. The
 * collection owns the channel data and the stop flag; the analyzer forwards its calls there, and
 * without a collection those calls do nothing or report a missing channel. A stop request travels
 * as a flag that the channel data turns into an exception, which unwinds the plug-in's
 * WorkerThread.
 */
#include "analyzer_library/analyzer.h"

DeviceCollection::WorkerThreadExitException::WorkerThreadExitException()
    : std::runtime_error("analysis worker thread must exit")
{
}

DeviceCollection::Callbacks::~Callbacks() = default;

DeviceCollection::DeviceCollection(Callbacks* callbacks) : mCallbacks(callbacks) {}

DeviceCollection::~DeviceCollection() = default;

void DeviceCollection::SetChannelData(uint32_t channelIndex, std::unique_ptr<AnalyzerChannelData> data)
{
    // The data keeps a pointer to this collection's flag, so one RequestStop reaches every channel
    // stored here. Null data is stored too, and GetChannelData then returns null just as for an
    // unknown index.
    if (data) {
        data->SetStopFlag(&mStop);
    }
    // Replacing an entry destroys the previous data, so pointers handed out earlier for that
    // channel become invalid.
    mChannelData[channelIndex] = std::move(data);
}

void DeviceCollection::ClearChannelData()
{
    mChannelData.clear();
}

AnalyzerChannelData* DeviceCollection::GetChannelData(uint32_t channelIndex)
{
    const auto found = mChannelData.find(channelIndex);
    return found == mChannelData.end() ? nullptr : found->second.get();
}

void DeviceCollection::RequestStop()
{
    mStop.store(true, std::memory_order_release);
}

void DeviceCollection::ClearStop()
{
    mStop.store(false, std::memory_order_release);
}

void DeviceCollection::ResultsChanged(AnalyzerResults* results)
{
    if (mCallbacks != nullptr) {
        mCallbacks->ResultsChanged(results);
    }
}

void DeviceCollection::ReportProgress(uint64_t sample)
{
    if (mCallbacks != nullptr) {
        mCallbacks->ReportProgress(sample);
    }
}

Analyzer::Analyzer() = default;
Analyzer::~Analyzer() = default;

void Analyzer::Init(DeviceCollection* devices, void* /*reserved1*/, void* /*reserved2*/)
{
    mDevices = devices;
}

void Analyzer::InitialWorkerThread()
{
    try {
        // A stop requested before the start returns here without entering WorkerThread. The flag
        // stays set until ClearStop, so a new run needs that call first. Exceptions of other types
        // pass through to the caller.
        CheckIfThreadShouldExit();
        WorkerThread();
    } catch (const DeviceCollection::WorkerThreadExitException&) {
        // The normal way out of a stopped analysis.
    }
}

void Analyzer::StopWorkerThread()
{
    if (mDevices != nullptr) {
        mDevices->RequestStop();
    }
}

bool Analyzer::DoesAnalyzerUseDevice(uint64_t deviceId) const
{
    if (mSettings == nullptr) {
        return false;
    }
    for (const Channel& channel : mSettings->GetUsedChannels()) {
        if (channel.mDeviceId == deviceId) {
            return true;
        }
    }
    return false;
}

void Analyzer::SetAnalyzerResults(AnalyzerResults* results)
{
    if (mDevices != nullptr) {
        mDevices->ResultsChanged(results);
    }
}

AnalyzerChannelData* Analyzer::GetAnalyzerChannelData(const Channel& channel)
{
    // The lookup uses the channel index alone; device id and data type play no part.
    AnalyzerChannelData* data = mDevices == nullptr ? nullptr : mDevices->GetChannelData(channel.mChannelIndex);
    if (data == nullptr) {
        throw std::runtime_error("no channel data for channel " + std::to_string(channel.mChannelIndex));
    }
    return data;
}

uint32_t Analyzer::GetSampleRate() const
{
    // Gives 0 before Init, so check it before dividing by the rate.
    return mDevices == nullptr ? 0 : mDevices->GetSampleRate();
}

void Analyzer::ReportProgress(uint64_t sample)
{
    if (mDevices != nullptr) {
        mDevices->ReportProgress(sample);
    }
}

void Analyzer::CheckIfThreadShouldExit() const
{
    if (mDevices != nullptr && mDevices->StopRequested()) {
        throw DeviceCollection::WorkerThreadExitException();
    }
}
