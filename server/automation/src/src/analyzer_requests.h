#pragma once

// The pieces of the AddAnalyzer and RemoveAnalyzer bodies that need no
// server: the request's settings as the analyzer system's settings map, and
// an oscilloscope (MSO) channel of a request as the data id of its recorded
// digital data.

#include "automation_analyzer/analyzer_records.h"
#include "automation_analyzer/analyzer_system.h"
#include "automation_analyzer/hla_system.h"
#include "automation_app/app.h"
#include "automation_app/capture_source.h"
#include "session/data_source_description.h"
#include "varnel_base/ids.h"
#include "varnel_base/result.h"

#include <varnel/grpc/varnel.pb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Varnel::Automation {

// Where the digital channels of a recorded MSO capture come from: which of
// the four scope channels were recorded as digital signals, then each
// digital-probe port in recorded order with its enabled channels.
struct MsoChannelLayout {
    struct ProbePort {
        uint8_t mNumber = 0;  // the instrument port, 1 to 5
        std::array<bool, 4> mEnabled{};
    };

    std::array<bool, 4> mScopeChannelsDigital{};
    std::vector<ProbePort> mPorts;
};

[[nodiscard]] MsoChannelLayout MsoChannelLayoutOf(const MsoCaptureSourceMetadata& metadata);

// The request's channel as an identity; the error text is the refusal
// without the setting's name. Scope and probe indexes above 3 and probe ports
// above 4 are not in any capture.
[[nodiscard]] Result<ChannelIdentity, std::string> MsoChannelIdentity(const ::varnel::automation::MsoChannel& channel);

// The data id of a digital channel: for a loaded capture "loaded-" and the
// identity's text when such a digital source exists; for a recorded one the
// source at the channel's position among the digital sources.
[[nodiscard]] Result<DataId, std::string> ResolveMsoChannelDataId(const ChannelIdentity& identity,
                                                                  const MsoChannelLayout& layout,
                                                                  std::span<const DataSourceDescription> sources,
                                                                  bool recordedHere);

// On the App thread (one hop): the request's MSO channel of the capture.
[[nodiscard]] Result<DataId, std::string> ResolveMsoAnalyzerChannel(App& app, SessionId id,
                                                                     const ::varnel::automation::MsoChannel& channel);

using MsoChannelResolver = std::function<Result<DataId, std::string>(const ::varnel::automation::MsoChannel&)>;

// One map entry per request setting, read in ascending name order; the error
// is the refusal text of the first setting that has no value or names an MSO
// channel that cannot be resolved.
[[nodiscard]] Result<AnalyzerSettingsMap, std::string> ToAnalyzerSettings(
    const google::protobuf::Map<std::string, ::varnel::automation::AnalyzerSettingValue>& settings,
    const MsoChannelResolver& resolveMsoChannel);

// On the App thread: the session's systems, empty when there is no session.
[[nodiscard]] std::shared_ptr<AnalyzerSystem> SessionAnalyzers(App& app, SessionId id);
[[nodiscard]] std::shared_ptr<HlaSystem> SessionHlas(App& app, SessionId id);

// Both systems of a session, taken in one App-thread hop so that a capture
// closed meanwhile leaves neither; both empty when there is no session.
struct SessionAnalysis {
    std::shared_ptr<AnalyzerSystem> mAnalyzers;
    std::shared_ptr<HlaSystem> mHlas;
};
[[nodiscard]] SessionAnalysis SessionAnalysisOf(App& app, SessionId id);

} // namespace Varnel::Automation
