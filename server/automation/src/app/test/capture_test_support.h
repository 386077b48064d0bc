#pragma once

// A scripted capture source and the fixture of the capture system and session
// tests: an App with three fake simulated devices and a factory that gives
// every device a FakeCaptureSource driven by its FakeSourceScript.

#include "automation_app/app.h"
#include "automation_app/capture_source.h"
#include "automation_app/session.h"

#include "app_test_support.h"

#include "analog_data/analog_data_collection.h"
#include "digital_data/digital_data.h"
#include "digital_data/digital_data_collection2.h"
#include "session/data_collection_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::Automation::Testing {

// What a FakeCaptureSource answers and what it saw. Touched on the App
// thread, and by the test between App-thread calls.
struct FakeSourceScript {
    std::optional<CaptureError> mPrepareError;
    std::optional<CaptureError> mStartError;
    std::optional<CaptureError> mStopError;
    bool mThrowOnStart = false;
    std::vector<DataSourceDescription> mDataSources;
    // Analog sources recorded as oscilloscope waveforms, as an MSO does.
    bool mAnalogAsWaveforms = false;
    // The source reports itself as an MSO's, whose channels catch up with
    // the data that fills the buffer.
    bool mMso = false;
    uint64_t mMemoryBytes = 0;
    std::optional<DigitalTriggerConfiguration> mReportedTrigger;

    int mPrepares = 0;
    int mStarts = 0;
    int mStops = 0;
    // TakeLastSamples calls while capturing (before the stop).
    int mLastSampleTakes = 0;
    // The bound of the last TakeLastSamples call.
    std::optional<GraphTime> mLastSampleTakeUntil;
    // What TakeLastSamples answers.
    std::optional<GraphTime> mLastSamplesEnd;
    // Called by TakeLastSamples while capturing: the last samples a source
    // hands out at the stop.
    std::function<void()> mOnTakeLastSamples;
    // Called by Stop while capturing: data a source writes only as it stops.
    std::function<void()> mOnStop;
    bool mCapturing = false;
    std::optional<DeviceHandle> mHandle;
    DataCollectionManager* mCollections = nullptr;
    std::shared_ptr<Graph::TriggerApi> mTriggerApi;
    std::function<void()> mSignal;
    std::function<void(GraphTime)> mOnTrigger;
    std::function<void(std::string)> mOnDeviceError;
    GraphTime mStartTime;
};

class FakeCaptureSource : public CaptureSource {
public:
    FakeCaptureSource(DeviceId id, std::shared_ptr<FakeSourceScript> script)
        : mId(id)
        , mScript(std::move(script))
    {
    }
    ~FakeCaptureSource() override { mScript->mHandle.reset(); }

    void Attach(DeviceHandle handle) override
    {
        EXPECT_FALSE(mScript->mHandle.has_value());
        mScript->mHandle = std::move(handle);
    }
    void Detach() override
    {
        EXPECT_FALSE(mScript->mCapturing);
        mScript->mHandle.reset();
    }
    Result<void, CaptureError> Prepare() override
    {
        ++mScript->mPrepares;
        if (mScript->mPrepareError) {
            return *mScript->mPrepareError;
        }
        return {};
    }
    Result<StartedCaptureSource, CaptureError> Start(CaptureSourceStartContext context) override
    {
        ++mScript->mStarts;
        if (mScript->mThrowOnStart) {
            throw std::runtime_error("source exploded");
        }
        if (mScript->mStartError) {
            return *mScript->mStartError;
        }
        for (const DataSourceDescription& source : mScript->mDataSources) {
            if (source.mType == DataSourceType::Digital) {
                (void)context.mDataCollections.FindOrCreate_Digital(source.mDataId);
            } else if (mScript->mAnalogAsWaveforms) {
                (void)context.mDataCollections.FindOrCreate_Waveform(source.mDataId);
            } else {
                (void)context.mDataCollections.FindOrCreate_Analog(source.mDataId);
            }
        }
        if (mScript->mMso) {
            context.mDataCollections.SetCatchUpToFill(true);
        }
        mScript->mCapturing = true;
        mScript->mCollections = &context.mDataCollections;
        mScript->mTriggerApi = context.mTriggerApi;
        mScript->mSignal = std::move(context.mSignal);
        mScript->mOnTrigger = std::move(context.mOnTrigger);
        mScript->mOnDeviceError = std::move(context.mOnDeviceError);
        mScript->mStartTime = context.mStartTime;
        SourceMetadata metadata = KavroCaptureSourceMetadata{};
        if (mScript->mMso) {
            metadata = MsoCaptureSourceMetadata{};
        }
        return StartedCaptureSource{mId, mScript->mDataSources, std::move(metadata), mScript->mReportedTrigger};
    }
    std::optional<GraphTime> TakeLastSamples(std::optional<GraphTime> until) override
    {
        if (mScript->mCapturing) {
            ++mScript->mLastSampleTakes;
            mScript->mLastSampleTakeUntil = until;
            if (mScript->mOnTakeLastSamples) {
                mScript->mOnTakeLastSamples();
            }
        }
        return mScript->mLastSamplesEnd;
    }
    Result<void, CaptureError> Stop() override
    {
        ++mScript->mStops;
        if (mScript->mCapturing && mScript->mOnStop) {
            mScript->mOnStop();
        }
        mScript->mCapturing = false;
        if (mScript->mStopError) {
            return *mScript->mStopError;
        }
        return {};
    }
    std::vector<DataSourceDescription> GetDataSources() const override { return mScript->mDataSources; }
    uint64_t GetMemoryUsageBytes() const override { return mScript->mMemoryBytes; }
    GenericDevice* GetDevice() const override
    {
        return mScript->mHandle ? mScript->mHandle->device().get() : nullptr;
    }
    DeviceId GetDeviceId() const override { return mId; }

private:
    DeviceId mId;
    std::shared_ptr<FakeSourceScript> mScript;
};

// One script per device number, made on first use; devices in
// mUnsupported get no source.
class FakeCaptureSourceFactory : public CaptureSourceFactory {
public:
    std::unique_ptr<CaptureSource> CreateCaptureSource(DependencyInjector,
                                                       const std::shared_ptr<GenericDevice>& device) override
    {
        const DeviceId id = device->GetDeviceId();
        if (mUnsupported.count(id.mDeviceId) != 0) {
            return nullptr;
        }
        return std::make_unique<FakeCaptureSource>(id, Script(id.mDeviceId));
    }

    std::shared_ptr<FakeSourceScript> Script(uint64_t deviceNumber)
    {
        auto& script = mScripts[deviceNumber];
        if (!script) {
            script = std::make_shared<FakeSourceScript>();
        }
        return script;
    }

    std::set<uint64_t> mUnsupported;

private:
    std::map<uint64_t, std::shared_ptr<FakeSourceScript>> mScripts;
};

inline constexpr uint64_t kKavro8 = 1000003;
inline constexpr uint64_t kKavroPro8 = 1000004;
inline constexpr uint64_t kKavroPro16 = 1000001;

class CaptureFixture : public ::testing::Test {
protected:
    CaptureFixture()
    {
        DependencyInjector injector = mApp->GetInjector();
        injector.Add(mSources);
    }

    template <typename F>
    auto OnApp(F&& work)
    {
        return mApp->Run(std::forward<F>(work));
    }

    std::shared_ptr<TestDriverFactory> mDrivers;
    std::shared_ptr<FakeCaptureSourceFactory> mSources = std::make_shared<FakeCaptureSourceFactory>();
    std::unique_ptr<App> mApp = std::make_unique<App>(App::Options{false, 5, true, {}}, FakeDeviceServices(&mDrivers));
};

// Appends `bytes` bytes (8 samples each) of alternating levels to a digital
// collection; the first call sets the sampling configuration.
inline void AppendDigital(Graph::DigitalDataCollection2& collection, std::size_t bytes, double rate,
                          GraphTime zero, bool first)
{
    auto writer = collection.GetWriter();
    if (first) {
        writer.SetSamplingConfiguration({rate, zero});
    }
    std::vector<uint8_t> packed(bytes, 0xF0);
    writer.PushBack(Graph::DigitalData(packed, 1, 1));
    writer.FlushPendingData();
}

} // namespace Varnel::Automation::Testing
