// StartCapture, StopCapture, WaitCapture and CloseCapture.

#include "service_impl.h"

#include "capture_duration.h"
#include "device_listing.h"
#include "error_status.h"
#include "kavro_capture_checks.h"
#include "mso_capture_checks.h"

#include "analytics/analytics_properties.h"
#include "automation_app/capture_system.h"
#include "automation_app/session.h"
#include "capture_sources/kavro_capture_source.h"
#include "capture_sources/mso_capture_source.h"
#include "session/data_collection_manager.h"
#include "varnel_base/device_type.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Varnel::Automation {

namespace {

constexpr uint64_t kBytesPerMegabyte = 1048576;
// Bounds how long a cancelled WaitCapture can go unnoticed, about 20 ms. It does not delay a
// finished capture, because wait_for returns as soon as the future is ready.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

bool Contains(const google::protobuf::RepeatedField<uint32_t>& list, uint32_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Turns away NaN and both infinities as well as negative numbers; zero passes, which the optional
// values rely on.
bool IsFiniteNonNegative(double value) { return std::isfinite(value) && value >= 0.0; }

// Pulse widths are optional (0 leaves a bound out); a given one is finite and
// positive, and a given minimum is not above a given maximum.
grpc::Status CheckPulseWidths(const api::DigitalTriggerCaptureMode& mode)
{
    const double minimum = mode.min_pulse_width_seconds();
    const double maximum = mode.max_pulse_width_seconds();
    if (!IsFiniteNonNegative(minimum) || !IsFiniteNonNegative(maximum)) {
        return InvalidRequestStatus("Pulse widths must be finite and non-negative.");
    }
    // Compared only when both bounds are given. A minimum of 0.002 with a maximum of 0.001 is
    // refused, while 0.002 with 0 passes as a pulse without an upper bound. Equal bounds pass too.
    if (minimum > 0.0 && maximum > 0.0 && minimum > maximum) {
        return InvalidRequestStatus("The minimum pulse width must not exceed the maximum pulse width.");
    }
    return grpc::Status::OK;
}

// The checks that need only the request. Fills the mode, the trim and the
// buffer size of `configuration`; the trigger itself is built once the
// device's data sources are known.
grpc::Status CheckKavroRequestShape(const api::StartCaptureRequest& request, CaptureConfiguration& configuration)
{
    const api::CaptureConfiguration& capture = request.capture_configuration();
    const auto& digital = request.kavro_device_configuration().kavro_channels().digital_channels();
    // The count is widened to 64 bits before the multiplication: 4096 megabytes make 4294967296
    // bytes, which no longer fits in 32 bits. The largest 32-bit count stays below 2^52 bytes, so
    // the product cannot overflow.
    configuration.mBufferSizeBytes = capture.buffer_size_megabytes() == 0
                                         ? CaptureConfiguration::kDefaultBufferSizeBytes
                                         : uint64_t{capture.buffer_size_megabytes()} * kBytesPerMegabyte;
    double trim = 0.0;
    switch (capture.capture_mode_case()) {
    case api::CaptureConfiguration::kDigitalCaptureMode: {
        const api::DigitalTriggerCaptureMode& mode = capture.digital_capture_mode();
        // Compares only with the channels listed in the request. Whether the device has the
        // channel is found out later, in BuildDigitalTrigger.
        if (!Contains(digital, mode.trigger_channel_index())) {
            return InvalidRequestStatus(fmt::format("Trigger channel {} is not an enabled digital channel.",
                                                    mode.trigger_channel_index()));
        }
        for (const api::DigitalTriggerLinkedChannel& linked : mode.linked_channels()) {
            if (!Contains(digital, linked.channel_index())) {
                return InvalidRequestStatus(fmt::format(
                    "Trigger linked channel {} is not an enabled digital channel.", linked.channel_index()));
            }
            if (linked.state() == api::DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_UNSPECIFIED) {
                return InvalidRequestStatus(
                    fmt::format("Trigger linked channel {} requires a state.", linked.channel_index()));
            }
        }
        if (mode.trigger_type() == api::DIGITAL_TRIGGER_TYPE_UNSPECIFIED) {
            return InvalidRequestStatus("A digital trigger type is required.");
        }
        // A protobuf enum field can carry a number the schema does not define. BuildDigitalTrigger
        // treats whatever is not an edge as a pulse, so unknown numbers must be stopped here.
        if (!api::DigitalTriggerType_IsValid(mode.trigger_type())) {
            return InvalidRequestStatus(fmt::format("Unknown digital trigger type {}.", mode.trigger_type()));
        }
        if (grpc::Status widths = CheckPulseWidths(mode); !widths.ok()) {
            return widths;
        }
        if (!IsFiniteNonNegative(mode.after_trigger_seconds())) {
            return InvalidRequestStatus("Post-trigger duration must be finite and non-negative.");
        }
        // Only the post-trigger time is set now; StartKavroSession fills mTrigger in this same
        // object after it has read the device's data sources.
        DigitalTriggerCaptureMode triggerMode;
        triggerMode.mAfterTriggerSeconds = mode.after_trigger_seconds();
        configuration.mCaptureMode = std::move(triggerMode);
        trim = mode.trim_data_seconds();
        break;
    }
    case api::CaptureConfiguration::kTimedCaptureMode: {
        const api::TimedCaptureMode& mode = capture.timed_capture_mode();
        // Written as a negated comparison so that NaN is refused too: NaN <= 0.0 is false and
        // would let it through.
        if (!(mode.duration_seconds() > 0.0)) {
            return InvalidRequestStatus("Capture duration must be greater than zero.");
        }
        configuration.mCaptureMode = TimedCaptureMode{mode.duration_seconds()};
        trim = mode.trim_data_seconds();
        break;
    }
    case api::CaptureConfiguration::kManualCaptureMode:
        configuration.mCaptureMode = ManualCaptureMode{};
        trim = capture.manual_capture_mode().trim_data_seconds();
        break;
    // A request without a capture mode runs as a manual capture, with the trim left at 0.
    default: configuration.mCaptureMode = ManualCaptureMode{}; break;
    }
    // One check after the switch covers the trim of whichever mode was chosen.
    if (!IsFiniteNonNegative(trim)) {
        return InvalidRequestStatus("Capture trim duration must be finite and non-negative.");
    }
    configuration.mTrimDurationSeconds = trim;
    return grpc::Status::OK;
}

// The trigger of a digital-trigger capture over the device's recorded
// channels; invalid-request errors name a channel the device does not record.
Result<DigitalTriggerConfiguration, CaptureError> BuildDigitalTrigger(
    const api::DigitalTriggerCaptureMode& mode, const std::vector<DataSourceDescription>& sources)
{
    DigitalTriggerConfiguration trigger;
    trigger.mEnabled = true;
    // Translates the request's channel number into the device's data source id, which is what the
    // trigger refers to.
    std::optional<DataId> source = FindDigitalDataSource(sources, mode.trigger_channel_index());
    if (!source) {
        return CaptureError{CaptureError::kInvalidRequest,
                            fmt::format("Trigger channel {} is not available on this device.",
                                        mode.trigger_channel_index())};
    }
    trigger.mChannelSource = *source;
    for (const api::DigitalTriggerLinkedChannel& linked : mode.linked_channels()) {
        std::optional<DataId> linkedSource = FindDigitalDataSource(sources, linked.channel_index());
        if (!linkedSource) {
            return CaptureError{CaptureError::kInvalidRequest,
                                fmt::format("Trigger linked channel {} is not available on this device.",
                                            linked.channel_index())};
        }
        // The flag is true for a linked channel that must be high. The unspecified state was
        // refused in CheckKavroRequestShape.
        trigger.mChannelConditions.push_back(DigitalTriggerChannelCondition{
            *linkedSource, linked.state() == api::DIGITAL_TRIGGER_LINKED_CHANNEL_STATE_HIGH});
    }
    switch (mode.trigger_type()) {
    case api::DIGITAL_TRIGGER_TYPE_RISING: trigger.mType = DigitalTriggerType_Edge{DigitalTriggerType_Edge::DigitalEdgeType::Rising}; break;
    case api::DIGITAL_TRIGGER_TYPE_FALLING:
        trigger.mType = DigitalTriggerType_Edge{DigitalTriggerType_Edge::DigitalEdgeType::Falling};
        break;
    // The pulse types end up here. This branch depends on CheckKavroRequestShape having refused
    // the unspecified type and unknown numbers, which would otherwise be taken for a negative
    // pulse.
    default: {
        DigitalTriggerType_Pulse pulse;
        pulse.mPulseType = mode.trigger_type() == api::DIGITAL_TRIGGER_TYPE_PULSE_HIGH
                               ? DigitalTriggerType_Pulse::DigitalPulseType::PositivePulse
                               : DigitalTriggerType_Pulse::DigitalPulseType::NegativePulse;
        // A bound of 0 is not copied, so it stays as the pulse type initialises it. With a minimum
        // of 0.001 and a maximum of 0, only the minimum is assigned.
        if (mode.min_pulse_width_seconds() > 0.0) {
            pulse.mMinPulseWidthSeconds = mode.min_pulse_width_seconds();
        }
        if (mode.max_pulse_width_seconds() > 0.0) {
            pulse.mMaxPulseWidthSeconds = mode.max_pulse_width_seconds();
        }
        trigger.mType = pulse;
        break;
    }
    }
    trigger.mMode = DigitalTriggerMode::OneShot;
    trigger.mHoldoffSeconds = 0.0;
    // A trigger that lists its own channel as a condition, or one channel
    // twice, cannot be searched for.
    auto checked = CheckDigitalTriggerConfiguration(trigger);
    // The check reports plain text, which is wrapped as an invalid request because the conditions
    // come from the caller.
    if (!checked.HasValue()) {
        return CaptureError{CaptureError::kInvalidRequest, checked.Error()};
    }
    return trigger;
}

// Adds and acquires the device, builds the trigger, configures the Kavro
// capture source and starts the session. App thread.
Result<void, CaptureError> StartKavroSession(Session& session, uint64_t deviceId, CaptureConfiguration& configuration,
                                             const api::CaptureConfiguration& capture,
                                             const KavroCaptureSource::Configuration& sourceConfiguration)
{
    // The early returns below undo nothing themselves. StartKavroCapture closes the session on an
    // error, and that is what gives up a device added or acquired here.
    CaptureSystem* system = session.GetCaptureSystem();
    if (system == nullptr) {
        return CaptureError{CaptureError::kDeviceError, "Device does not support capturing."};
    }
    if (auto added = system->AddDevice(deviceId); !added.HasValue()) {
        return added.Error();
    }
    // Comes before the trigger is built, so the data sources are read from a system that has added
    // and acquired its device.
    if (auto acquired = system->Acquire(); !acquired.HasValue()) {
        return acquired.Error();
    }
    // The same test made CheckKavroRequestShape store a DigitalTriggerCaptureMode, so the std::get
    // below finds that alternative and does not throw. Only mTrigger is assigned, which keeps the
    // post-trigger time set earlier.
    if (capture.capture_mode_case() == api::CaptureConfiguration::kDigitalCaptureMode) {
        auto trigger = BuildDigitalTrigger(capture.digital_capture_mode(), system->GetDataSources());
        if (!trigger.HasValue()) {
            return trigger.Error();
        }
        std::get<DigitalTriggerCaptureMode>(configuration.mCaptureMode).mTrigger = std::move(trigger).Value();
    }
    // The cast gives null both when there is no source for the device and when it is of another
    // kind, so one check covers both.
    auto* source = dynamic_cast<KavroCaptureSource*>(system->GetCaptureSource(deviceId));
    if (source == nullptr) {
        return CaptureError{CaptureError::kDeviceError, "Device does not support Kavro captures."};
    }
    // The source has to hold its settings before the session starts, hence the start as the last
    // step.
    if (auto configured = source->Configure(sourceConfiguration); !configured.HasValue()) {
        return configured.Error();
    }
    return session.Start(configuration);
}

// Finds the device, runs the device checks on a copy of its settings and
// starts a session on it. On a failed set-up the session is closed again.
grpc::Status StartKavroCapture(App::Context& context, const api::StartCaptureRequest& request,
                               CaptureConfiguration configuration, api::StartCaptureReply& reply,
                               CallAnalytics& analytics)
{
    // One snapshot of the list serves both the selection and the error text, so the ids named in
    // an error are the ones the selection saw.
    const std::vector<DeviceListEntry> devices = context.ListDevices();
    const std::string& requestedText = request.device_id();
    // Builds the answer for an id that leads to no device. With two devices the list reads like
    // "1A2B, 3C4D"; with none it is empty. The caller's text goes through EchoedText before it is
    // put into the message.
    auto unknownId = [&] {
        std::string ids;
        for (const DeviceListEntry& device : devices) {
            if (!ids.empty()) {
                ids += ", ";
            }
            ids += FormatDeviceId(device.mDeviceId.mDeviceId);
        }
        return MissingDeviceStatus(fmt::format("Unknown device id \"{}\". Available device ids: {}",
                                               Utilities::EchoedText(requestedText), ids));
    };
    // Stays empty when the request names no device, which leaves the choice to
    // SelectCaptureDevice.
    std::optional<uint64_t> requestedId;
    if (!requestedText.empty()) {
        requestedId = ParseDeviceId(requestedText);
        // Text that is not a device id is answered like an id that matches no device, so the
        // caller gets the list of usable ids in both cases.
        if (!requestedId) {
            return unknownId();
        }
    }
    auto selected = SelectCaptureDevice(devices, requestedId);
    if (!selected.HasValue()) {
        // The list of ids is given only if the caller named a device; otherwise there is no id to
        // quote and the selection's own error is passed on.
        if (selected.Error().mType == CaptureError::kMissingDevice && requestedId) {
            return unknownId();
        }
        return ToStatus(selected.Error());
    }
    const uint64_t deviceId = selected.Value();
    auto settingsResult = context.GetCaptureDeviceSettings(deviceId);
    if (!settingsResult.HasValue()) {
        if (settingsResult.Error().mType == CaptureError::kMissingDevice) {
            return unknownId();
        }
        return ToStatus(settingsResult.Error());
    }

    DeviceSettings settings = std::move(settingsResult).Value();
    // Recorded before the device checks, so a request they refuse still tells which device it was
    // for.
    Analytics::AddDeviceProperties(analytics.properties, deviceId, EnumToString(settings.GetDeviceType()),
                                   !requestedText.empty());
    // Both are filled by the helpers below, SelectDigitalThreshold and BuildGlitchFilters, and
    // then travel with the settings into the source configuration.
    std::optional<double> ioVoltage;
    std::unordered_map<uint32_t, int64_t> glitchSamples;
    const api::KavroDeviceConfiguration& kavro = request.kavro_device_configuration();
    // The helpers from here on work on the same `settings`, so each sees what the earlier ones
    // left there: device type first, then channels, sample rate, threshold and glitch filters.
    // Keep this order when adding a step. The first failure ends the call, and since the session
    // does not exist yet there is nothing to close.
    if (auto status = CheckKavroDeviceType(settings); !status.ok()) {
        return status;
    }
    if (auto status = ApplyKavroChannels(settings, kavro.kavro_channels()); !status.ok()) {
        return status;
    }
    if (auto status = SelectKavroSampleRate(settings, kavro); !status.ok()) {
        return status;
    }
    if (auto status = SelectDigitalThreshold(settings, ioVoltage,
                                             kavro.digital_threshold_volts());
        !status.ok()) {
        return status;
    }
    if (auto status = BuildGlitchFilters(settings, kavro, glitchSamples); !status.ok()) {
        return status;
    }
    // Keeps the filters as the request states them, in seconds and in request order, next to the
    // sample counts in glitchSamples.
    std::vector<KavroGlitchFilter> glitchFilters;
    for (const api::GlitchFilterEntry& entry : kavro.glitch_filters()) {
        glitchFilters.push_back(KavroGlitchFilter{entry.channel_index(), entry.pulse_width_seconds()});
    }
    // Settings, filters and sample counts are moved out here and must not be read afterwards.
    const KavroCaptureSource::Configuration sourceConfiguration{std::move(settings), ioVoltage,
                                                                std::move(glitchFilters), std::move(glitchSamples)};

    // Created only after every check on the settings has passed. From here on, each failing path
    // has to close the session.
    auto created = context.CreateSession();
    if (!created.HasValue()) {
        return ToStatus(created.Error());
    }
    const SessionId id = created.Value();
    Session* session = context.FindSession(id);
    // Starts out as an error, so a session that cannot be found takes the same failure path below
    // without a branch of its own.
    Result<void, CaptureError> started = MakeUnknownCaptureIdError(id);
    try {
        if (session != nullptr) {
            started = StartKavroSession(*session, deviceId, configuration, request.capture_configuration(),
                                        sourceConfiguration);
        }
    } catch (...) {
        // No half-started session (or held device) is left behind.
        (void)context.CloseSession(id);
        // The same exception goes on to the caller; this handler only cleans up.
        throw;
    }
    if (!started.HasValue()) {
        (void)context.CloseSession(id);
        return ToStatus(started.Error());
    }
    // The id is handed out only for a session that has started, so the caller never receives one
    // that was closed again.
    reply.mutable_capture_info()->set_capture_id(id);
    return grpc::Status::OK;
}

// Adds the device, configures its MSO capture source and starts the
// session, which acquires the device. App thread.
Result<void, CaptureError> StartMsoSession(Session& session, uint64_t deviceId, const MsoCaptureRequest& converted)
{
    CaptureSystem* system = session.GetCaptureSystem();
    if (system == nullptr) {
        return CaptureError{CaptureError::kDeviceError, "Device does not support capturing."};
    }
    // The device is added before its capture source is looked up. As in the Kavro variant, an
    // early return leaves the clean-up to the caller, here BeginMsoCapture.
    if (auto added = system->AddDevice(deviceId); !added.HasValue()) {
        return added.Error();
    }
    // Null for a missing source as well as for one that is not an MSO source.
    auto* source = dynamic_cast<MsoCaptureSource*>(system->GetCaptureSource(deviceId));
    if (source == nullptr) {
        return CaptureError{CaptureError::kDeviceError, "Device does not support MSO captures."};
    }
    if (auto configured = source->Configure(converted.mSource); !configured.HasValue()) {
        return configured.Error();
    }
    return session.Start(converted.mCapture);
}

// Chooses the MSO, creates a session and starts the capture on it. A session
// whose start fails, by an error or an exception, is closed again. App thread.
grpc::Status BeginMsoCapture(App::Context& context, const api::StartCaptureRequest& request,
                             const MsoCaptureRequest& converted, api::StartCaptureReply& reply,
                             CallAnalytics& analytics)
{
    const std::vector<DeviceListEntry> devices = context.ListDevices();
    const std::string& requestedText = request.device_id();
    std::optional<uint64_t> requestedId;
    if (!requestedText.empty()) {
        // StartMsoCapture parsed the same text but passed over a failure, so this is where a
        // malformed id gets its answer.
        requestedId = ParseDeviceId(requestedText);
        if (!requestedId) {
            return MissingDeviceStatus(fmt::format("Unknown device id \"{}\".", Utilities::EchoedText(requestedText)));
        }
    }
    auto selected = SelectCaptureDevice(devices, requestedId);
    if (!selected.HasValue()) {
        return ToStatus(selected.Error());
    }
    const uint64_t deviceId = selected.Value();
    // SelectCaptureDevice returns only the id, so the entry is looked up again to learn the device
    // type.
    const auto entry = std::find_if(devices.begin(), devices.end(), [deviceId](const DeviceListEntry& device) {
        return device.mDeviceId.mDeviceId == deviceId;
    });
    // The end test must come first, as the iterator may be dereferenced only if an entry was
    // found.
    if (entry == devices.end() || entry->mDeviceId.mDeviceType != DeviceType::Mso) {
        return InvalidRequestStatus("MsoDeviceConfiguration requires a Kavro MSO device.");
    }
    // Placed after the type check, so a request refused for naming another kind of device records
    // no device properties.
    Analytics::AddDeviceProperties(analytics.properties, deviceId, DeviceTypeToString(entry->mDeviceId.mDeviceType),
                                   !requestedText.empty());

    auto created = context.CreateSession();
    if (!created.HasValue()) {
        return ToStatus(created.Error());
    }
    const SessionId id = created.Value();
    Session* session = context.FindSession(id);
    // An error until the start replaces it, which covers a session that cannot be found.
    Result<void, CaptureError> started = MakeUnknownCaptureIdError(id);
    try {
        if (session != nullptr) {
            started = StartMsoSession(*session, deviceId, converted);
        }
    } catch (...) {
        // No half-started session (or held device) is left behind.
        (void)context.CloseSession(id);
        throw;
    }
    if (!started.HasValue()) {
        (void)context.CloseSession(id);
        return ToStatus(started.Error());
    }
    reply.mutable_capture_info()->set_capture_id(id);
    return grpc::Status::OK;
}

// Checks and converts the request, waits for the devices to settle, the MSO
// to be ready and its probes to appear, then starts on the App thread.
// Request thread (or inline on the App thread).
grpc::Status StartMsoCapture(App& app, const api::StartCaptureRequest& request, api::StartCaptureReply& reply,
                             CallAnalytics& analytics)
{
    MsoCaptureRequest converted;
    // Converting first lets a malformed request fail at once, without waiting for any device.
    if (grpc::Status status = ConvertMsoCaptureRequest(request, converted); !status.ok()) {
        return status;
    }
    app.WaitForDevicesReady();
    // Empty both for a request without an id and for an id that does not parse; the condition
    // below tells the two apart, and only the first goes on to the waits.
    const std::optional<uint64_t> deviceId =
        request.device_id().empty() ? std::nullopt : ParseDeviceId(request.device_id());
    // An id that does not parse is reported on the App thread.
    if (request.device_id().empty() || deviceId) {
        app.WaitForMsoInitialization(deviceId);
        // Collects the ports of the digital probes the request configures, so the wait is for
        // those ports. Without digital probes the list is empty.
        std::vector<uint8_t> ports;
        for (const MsoProbeSettings& probe : converted.mSource.mDigitalProbes) {
            ports.push_back(probe.mPortNumber);
        }
        app.WaitForMsoProbePorts(deviceId, ports);
    }
    // Capturing by reference works because Run hands back the task's result, so the request, the
    // reply and the converted settings outlive the task.
    return app.Run([&](App::Context& context) { return BeginMsoCapture(context, request, converted, reply, analytics); });
}

} // namespace

grpc::Status AutomationServer::ServiceImpl::DoStartCapture(grpc::ServerContext*, const api::StartCaptureRequest* request,
                                                           api::StartCaptureReply* reply, CallAnalytics& analytics)
{
    // MSO requests leave here. The presence checks and the properties recorded below concern Kavro
    // requests only.
    if (request->has_mso_device_configuration()) {
        return StartMsoCapture(mApp, *request, *reply, analytics);
    }
    if (!request->has_kavro_device_configuration()) {
        return InvalidRequestStatus("Missing kavro device configuration.");
    }
    // Tests only that the channels message is present; an empty one passes and is left to the
    // later checks.
    if (!request->kavro_device_configuration().has_kavro_channels()) {
        return InvalidRequestStatus("Missing enabled kavro channels.");
    }
    CaptureConfiguration configuration;
    const uint32_t megabytes = request->capture_configuration().buffer_size_megabytes();
    // Recorded before the shape check, so refused settings are reported too. A size of 0 is
    // replaced by the default, converted from bytes back to megabytes, so the property shows the
    // size the capture would use.
    Analytics::AddKavroDeviceConfigurationProperties(analytics.properties, request->kavro_device_configuration());
    Analytics::AddCaptureConfigurationProperties(analytics.properties, request->capture_configuration(),
                                      megabytes == 0 ? CaptureConfiguration::kDefaultBufferSizeBytes / kBytesPerMegabyte
                                                     : megabytes);
    if (auto status = CheckKavroRequestShape(*request, configuration); !status.ok()) {
        return status;
    }
    // Waits before the App task is run, because that task takes its device list once and chooses
    // from it.
    mApp.WaitForDevicesReady();
    return mApp.Run([&](App::Context& context) {
        // Moves the configuration into the start, so it must not be used after Run returns.
        return StartKavroCapture(context, *request, std::move(configuration), *reply, analytics);
    });
}

grpc::Status AutomationServer::ServiceImpl::DoStopCapture(grpc::ServerContext*, const api::StopCaptureRequest* request,
                                                          api::StopCaptureReply*, CallAnalytics& analytics)
{
    const SessionId id = request->capture_id();
    // Lookup, stop and outcome share one App task, so the session pointer is used only on the App
    // thread and is not kept between tasks.
    Outcome outcome = mApp.Run([id](App::Context& context) -> Outcome {
        Session* session = context.FindSession(id);
        if (session == nullptr) {
            return MakeUnknownCaptureIdError(id);
        }
        // A stop that is refused returns its own error, and the outcome is not asked for.
        if (Outcome stopped = session->Stop(); !stopped.HasValue()) {
            return stopped;
        }
        // Stopping may succeed although the capture itself failed; the call then answers with the
        // capture's error.
        return session->StopOutcome();
    });
    if (!outcome.HasValue()) {
        return ToStatus(outcome.Error());
    }
    // Runs as a second App task. If the session was closed in between, no duration is added and
    // the call still succeeds.
    AddSessionCaptureDuration(mApp, id, analytics);
    return grpc::Status::OK;
}

grpc::Status AutomationServer::ServiceImpl::DoWaitCapture(grpc::ServerContext* context, const api::WaitCaptureRequest* request,
                                                          api::WaitCaptureReply*, CallAnalytics& analytics)
{
    const SessionId id = request->capture_id();
    // The task only registers the wait and returns the future. Waiting inside it would block the
    // App thread, which is the one that fulfils the promise, and the wait would never end.
    auto registered = mApp.Run([id](App::Context& appContext) -> Result<std::future<Outcome>, CaptureError> {
        Session* session = appContext.FindSession(id);
        if (session == nullptr) {
            return MakeUnknownCaptureIdError(id);
        }
        return session->RegisterWait();
    });
    if (!registered.HasValue()) {
        return ToStatus(registered.Error());
    }
    std::future<Outcome> done = std::move(registered).Value();
    // The promise is fulfilled on the App thread; this thread only waits, in
    // slices, so that a client that gives up is noticed.
    while (done.wait_for(kWaitSlice) != std::future_status::ready) {
        // Without a server context there is no cancellation to look for, and the loop runs until
        // the capture is done.
        if (context != nullptr && context->IsCancelled()) {
            // Only this wait is given up: the future is dropped, and nothing here stops the
            // capture or closes its session.
            return grpc::Status(grpc::StatusCode::CANCELLED, "WaitCapture cancelled by client.");
        }
    }
    // The future is ready, so this does not block. It can be called only once, as get() leaves the
    // future without a result.
    Outcome outcome = done.get();
    if (!outcome.HasValue()) {
        return ToStatus(outcome.Error());
    }
    // Reached only for a capture that ended without an error, so failed and cancelled waits record
    // no duration.
    AddSessionCaptureDuration(mApp, id, analytics);
    return grpc::Status::OK;
}

grpc::Status AutomationServer::ServiceImpl::DoCloseCapture(grpc::ServerContext*, const api::CloseCaptureRequest* request,
                                                           api::CloseCaptureReply*, CallAnalytics&)
{
    const SessionId id = request->capture_id();
    // Lookup and closing are both left to CloseSession, whose error becomes the answer. No
    // duration is recorded for this call.
    Outcome closed = mApp.Run([id](App::Context& context) { return context.CloseSession(id); });
    if (!closed.HasValue()) {
        return ToStatus(closed.Error());
    }
    return grpc::Status::OK;
}

} // namespace Varnel::Automation
