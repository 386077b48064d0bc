#pragma once

// What a capture needs of the capture sources: the source that attaches one
// device to a capture and routes its data into the session's collections, the
// records it reports, and the digital trigger search over recorded data.
//
// The real factories live in the capture_sources library (KavroCaptureSource,
// MsoCaptureSource, DigitalTriggerSearchTask, AddCaptureSources); the program hands them to the
// App through App::Services, tests may hand fakes instead.
// The channel identities and the capture-package metadata are plain records
// (automation_app/capture_records.h) that the capture-file reader and writer
// share.

#include "automation_app/capture_configuration.h"
#include "automation_app/capture_error.h"

#include "automation_app/capture_records.h"

#include "mso_device/records/digital_probe_configuration.h"
#include "mso_device/board/mso_device_metadata.h"
#include "mso_device/records/oscilloscope_configuration.h"
#include "session/data_source_description.h"
#include "base_device/generic_device.h"
#include "devices_manager/devices_manager.h"
#include "task_executor/dependency_injector.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Varnel {
class DataCollectionManager;
namespace Graph {
class DigitalDataCollection2;
class TriggerApi;
} // namespace Graph
namespace Tasks {
class TaskExecutor;
} // namespace Tasks
} // namespace Varnel

namespace Varnel::Automation {

using Graph::GraphTime;

// One glitch filter of a Kavro capture as the client gave it.
struct KavroGlitchFilter {
    uint32_t mChannelIndex = 0;
    double mPulseWidthSeconds = 0.0;
};

// What a source reports about the device and its settings at start.
struct KavroCaptureSourceMetadata {
    struct VoltageRange {
        double mMinimumVolts = 0.0;
        double mMaximumVolts = 0.0;
    };
    // The full-scale ranges of the device's analog calibration; empty for
    // devices without one.
    std::vector<VoltageRange> mFullScaleVoltageRanges;
    // The requested digital threshold, for devices with threshold options.
    std::optional<double> mDigitalThresholdVolts;
    std::vector<KavroGlitchFilter> mGlitchFilters;
};
// What an MSO source reports at start: the oscilloscope configuration as
// sent (sampling and trigger settings filled in by Prepare), each prepared
// probe in preparation order and the device's main-board record.
struct MsoCaptureSourceMetadata {
    struct Probe {
        // Instrument port 1 to 5 (the client's port_index + 1).
        uint8_t mPort = 1;
        // The id the device reported for the probe.
        uint8_t mInstrumentId = 0;
        DigitalProbeConfiguration mConfiguration;
    };
    OscilloscopeConfiguration mOscilloscopeConfiguration;
    std::vector<Probe> mProbes;
    std::optional<MsoDeviceMetadata> mDeviceMetadata;
};
// Index 0 Kavro, 1 MSO.
using SourceMetadata = std::variant<KavroCaptureSourceMetadata, MsoCaptureSourceMetadata>;

using TriggerChannels = std::unordered_map<DataId, std::shared_ptr<Graph::DigitalDataCollection2>>;

struct CaptureSourceStartContext {
    DataCollectionManager& mDataCollections;
    std::shared_ptr<Graph::TriggerApi> mTriggerApi;
    // Called from any thread after data was added to the collections.
    std::function<void()> mSignal;
    // Called on the source's threads with a trigger it found itself.
    std::function<void(GraphTime)> mOnTrigger;
    // Called on the source's threads with the text of a device failure.
    std::function<void(std::string)> mOnDeviceError;
    GraphTime mStartTime;
};

struct StartedCaptureSource {
    DeviceId mDeviceId;
    std::vector<DataSourceDescription> mDataSources;
    SourceMetadata mSourceMetadata;
    std::optional<DigitalTriggerConfiguration> mDigitalTrigger;
};

// Attaches one device to a capture. Called on the App thread.
class CaptureSource {
public:
    virtual ~CaptureSource();

    // Takes the handle over until Detach or destruction.
    virtual void Attach(DeviceHandle handle) = 0;
    // Drops the handle, giving the device back; nothing when none is held.
    virtual void Detach() = 0;
    [[nodiscard]] virtual Result<void, CaptureError> Prepare() = 0;
    [[nodiscard]] virtual Result<StartedCaptureSource, CaptureError> Start(CaptureSourceStartContext context) = 0;
    // Success when not capturing.
    [[nodiscard]] virtual Result<void, CaptureError> Stop() = 0;
    // Called on a capture that a user stops, just before Stop: a source
    // whose device delivers in steps hands out what it has sampled since its
    // last step, up to `until` (a timed capture's end) and never past the
    // moment of the call, and from then on nothing more. The time up to
    // which every channel of the source then holds its samples, when the
    // source knows it (a simulation that lags ends its channels earlier);
    // the capture keeps nothing after it. Nothing here.
    [[nodiscard]] virtual std::optional<GraphTime> TakeLastSamples(std::optional<GraphTime> until);
    [[nodiscard]] virtual std::vector<DataSourceDescription> GetDataSources() const = 0;
    // Bytes the source's own capture data holds.
    [[nodiscard]] virtual uint64_t GetMemoryUsageBytes() const = 0;
    // The attached device; null while detached.
    [[nodiscard]] virtual GenericDevice* GetDevice() const = 0;
    [[nodiscard]] virtual DeviceId GetDeviceId() const = 0;
};

class CaptureSourceFactory : public virtual DependencyInjectionBase {
public:
    ~CaptureSourceFactory() override;

    // The source for `device`, made from a copy of the capture's injector;
    // null when the device cannot capture.
    [[nodiscard]] virtual std::unique_ptr<CaptureSource> CreateCaptureSource(
        DependencyInjector injector, const std::shared_ptr<GenericDevice>& device) = 0;
};

// Searches recorded digital data for a trigger on an executor's task and
// reports the first one through its handler, once, on that task's thread.
// Destroying it ends the search.
class DigitalTriggerSearch {
public:
    virtual ~DigitalTriggerSearch();
    virtual void Start() = 0;
    // Ends the search on the calling thread, once its task can run no more:
    // searches whatever its channels hold that it has not yet looked at
    // (the last samples of a stopped capture) and returns the first trigger
    // found, this call's or the one it reported before; none when there is
    // none in the data. The handler is not called for a trigger this finds.
    [[nodiscard]] virtual std::optional<GraphTime> Finish() = 0;
};

class DigitalTriggerSearchFactory : public virtual DependencyInjectionBase {
public:
    ~DigitalTriggerSearchFactory() override;

    [[nodiscard]] virtual std::unique_ptr<DigitalTriggerSearch> CreateSearch(
        Tasks::TaskExecutor& executor, DigitalTriggerConfiguration configuration, TriggerChannels channels,
        GraphTime searchStart, std::function<void(GraphTime)> handler) = 0;
};

} // namespace Varnel::Automation
