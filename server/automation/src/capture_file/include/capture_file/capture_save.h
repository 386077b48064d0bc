#pragma once

// The App-thread stage of saving a capture: the session's state becomes the
// package contents (a SavePlan) and its data collections start writing their
// files into the save's temporary folder. The request thread then waits for
// the files (WaitForSerialization) and writes the package.

#include "capture_file/capture_package.h"

#include "automation_app/app.h"
#include "automation_app/capture_configuration.h"
#include "automation_app/capture_error.h"
#include "automation_app/capture_source.h"

#include "varnel_base/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel {
class DataCollectionManager;
} // namespace Varnel

namespace Varnel::Automation {

class AnalyzerSystem;
class HlaSystem;

// The rates of an MSO pod that saving converts samples with.
struct MsoPodConstants {
    double mAnalogSampleRate = 0.0;
    double mSmartCableSampleRateHz = 0.0;
};
// The constants of the pod with this part number; none for an unknown pod.
using MsoDeviceConstantsLookup = std::function<std::optional<MsoPodConstants>(uint32_t podPartNumber)>;
// The lookup of the MSO's pod table (GetMsoDeviceConstants): the analog and
// smart-cable rates of a known pod, none for another number, whose widths and
// rates then count as unknown (0).
[[nodiscard]] MsoDeviceConstantsLookup GetMsoDeviceConstantsLookup();

// What the App-thread stage hands the request thread. Shared ownership keeps
// the services alive if the session closes meanwhile.
struct SavePlan {
    std::shared_ptr<DataCollectionManager> mDataCollections;
    std::shared_ptr<AnalyzerSystem> mAnalyzerSystem;
    std::shared_ptr<HlaSystem> mHlaSystem;
    VnlCaptureContents mContents;
};

// The event type and pulse widths of an oscilloscope trigger: the edge or
// pulse kind's name, then, for a pulse and a `sampleRate` above 0 (samples
// per second), the condition's minimum and maximum widths in seconds; other
// members are left alone. Throws std::runtime_error "No such string" for a
// kind outside its table, std::bad_variant_access for an empty variant.
void DescribeScopeTrigger(const TriggerType& trigger, double sampleRate, ScopeTriggerDescription& description);

// The identities of an MSO capture's data sources, in source order: per scope
// channel its digital then analog use, then each probe's enabled channels.
[[nodiscard]] std::vector<ChannelIdentity> MsoChannelIdentities(const MsoCaptureSourceMetadata& metadata);

// The saved MSO settings of a live capture. Throws std::runtime_error "No such
// string" for a coupling outside AC and DC.
[[nodiscard]] MsoDeviceSettings ConvertMsoSourceMetadata(const MsoCaptureSourceMetadata& metadata,
                                                         const MsoDeviceConstantsLookup& lookup);

// The saved capture mode of a live capture, with the trigger channel, notes
// and markers that go with it.
struct SavedLiveCaptureMode {
    CaptureModeSettings mMode;
    std::optional<ChannelIdentity> mTriggerChannel;
    std::string mNotes;
    std::vector<CaptureMarker> mMarkers;
};
struct LiveCaptureFacts {
    const CaptureConfiguration& mConfiguration;
    const SourceMetadata& mSourceMetadata;
    std::span<const DataSourceDescription> mDataSources;
    // The package's channels so far.
    const std::vector<VnlChannel>& mChannels;
    // Seconds from the capture start to the found trigger.
    std::optional<double> mTriggerSeconds;
    // The saved settings of an MSO capture.
    const MsoDeviceSettings* mMsoSettings = nullptr;
    const MsoDeviceConstantsLookup& mLookup;
};
// Throws std::runtime_error "No such string" for a trigger kind outside its
// table.
[[nodiscard]] SavedLiveCaptureMode DescribeLiveCaptureMode(const LiveCaptureFacts& facts);

// Stage 1 of a save: reads the session and starts serializing its channels
// and trigger store into `directory`. Runs on the App thread and never throws.
// Errors (type 0): "Unknown capture id {}.", "The capture is still running.
// Stop it before saving.", "A save of this capture is already in progress.",
// "The session has no capture to save.".
[[nodiscard]] Result<SavePlan, CaptureError> BuildSavePlan(App::Context& context, SessionId sessionId,
                                                           const std::filesystem::path& directory,
                                                           const MsoDeviceConstantsLookup& lookup);

// Polls the manager's serialization every 5 ms until it ends. Errors (type 0):
// "The capture's data could not be {verb}." without a serialization record,
// "The capture's data could not be {verb}: {message}" when it failed. Any
// thread but the App thread.
[[nodiscard]] Result<void, CaptureError> WaitForSerialization(DataCollectionManager& dataCollections,
                                                              std::string_view verb);

} // namespace Varnel::Automation
