#pragma once

// The capture source of the Kavro logic analyzers. It keeps the settings the
// request handling validated, checks at start that the device is ready,
// builds the capture's processing pipeline (raw transfers split per channel,
// glitch-filtered and written into the session's collections on the shared
// task executor), registers on the driver's data and error callbacks and
// starts sampling. Stop switches the driver off, removes the callbacks, ends
// the pipeline and blocks until every buffer received has been written.
//
// Every operation runs on the App thread; the data handler runs on the
// driver's read threads and only queues the buffer in the root processor.

#include "automation_app/capture_source.h"

#include "data_processing/kavro_processing_pipeline.h"
#include "graph_data/callback_provider.h"
#include "kavro_interface/device_settings.h"
#include "task_executor/dependency_injector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Varnel {
class LogicAnalyzerDevice;
} // namespace Varnel

namespace Varnel::Automation {

class KavroCaptureSource : public CaptureSource {
public:
    struct Configuration {
        DeviceSettings mDeviceSettings;
        // Volts of the chosen threshold option, for devices that have them.
        std::optional<double> mDigitalThresholdVolts;
        std::vector<KavroGlitchFilter> mGlitchFilters;
        // Digital channel -> maximum glitch width in samples (at least 1).
        std::unordered_map<uint32_t, int64_t> mMaxGlitchWidths;
    };

    KavroCaptureSource(std::shared_ptr<DependencyInjector> injector, DeviceId deviceId);
    // Stops a running capture and gives the device back.
    ~KavroCaptureSource() override;
    KavroCaptureSource(const KavroCaptureSource&) = delete;
    KavroCaptureSource& operator=(const KavroCaptureSource&) = delete;

    // Replaces the settings for the next start; refused while capturing.
    [[nodiscard]] Result<void, CaptureError> Configure(Configuration configuration);

    // Asserts: not attached yet, a LogicAnalyzerDevice with this source's id.
    void Attach(DeviceHandle handle) override;
    // Asserts not capturing. The configuration survives.
    void Detach() override;
    // Asserts attached.
    [[nodiscard]] Result<void, CaptureError> Prepare() override;
    [[nodiscard]] Result<StartedCaptureSource, CaptureError> Start(CaptureSourceStartContext context) override;
    [[nodiscard]] Result<void, CaptureError> Stop() override;
    [[nodiscard]] std::vector<DataSourceDescription> GetDataSources() const override;
    // Bytes received and not yet written into the collections.
    [[nodiscard]] uint64_t GetMemoryUsageBytes() const override;
    [[nodiscard]] GenericDevice* GetDevice() const override;
    [[nodiscard]] DeviceId GetDeviceId() const override;

    [[nodiscard]] bool IsCapturing() const { return mCapturing; }

private:
    std::shared_ptr<DependencyInjector> mInjector;
    DeviceId mDeviceId;
    std::optional<DeviceHandle> mHandle;
    LogicAnalyzerDevice* mDevice = nullptr;
    std::optional<Configuration> mConfiguration;
    std::optional<DeviceSettings> mActiveSettings;
    ProcessorPipelineWithGroup mPipeline;
    std::vector<Graph::RegistrationHandle> mRegistrations;
    bool mCapturing = false;
};

} // namespace Varnel::Automation
