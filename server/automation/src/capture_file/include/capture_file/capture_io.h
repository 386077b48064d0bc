#pragma once

// SaveCaptureFile and LoadCaptureFile: a session's capture to a capture
// package and back. Both run on a request thread (never the App thread) and
// reach the App's sessions only through App::Run; every failure is a
// CaptureError of type 0 whose message goes to the client.

#include "capture_file/capture_package.h"
#include "capture_file/capture_save.h"

#include "automation_app/app.h"
#include "automation_app/capture_error.h"

#include "graph_messages/serialization_target.h"
#include "varnel_base/result.h"

#include <filesystem>
#include <utility>
#include <vector>

namespace Varnel::Automation {

// Writes the stopped capture of the session to `target`. The session is not
// changed. A second save of a capture whose data are still being written is
// refused ("A save of this capture is already in progress."); the save's
// temporary folder is removed only after its data files are written.
[[nodiscard]] Result<void, CaptureError> SaveCaptureFile(App& app, SessionId sessionId,
                                                         const std::filesystem::path& target,
                                                         const MsoDeviceConstantsLookup& lookup = GetMsoDeviceConstantsLookup());

// Opens a package (format versions 4 to 22) as a new session holding a stopped
// capture whose analyzers are added again. A failed load leaves no session.
// Saved high-level analyzers do not run (no Python is loaded from a path a
// package names): each is logged as omitted and kept, so a later save of the
// session writes it back.
[[nodiscard]] Result<SessionId, CaptureError> LoadCaptureFile(App& app, const std::filesystem::path& path);

// The channels a loaded package presents.
struct RestoredChannels {
    std::vector<DataSourceDescription> mDataSources;
    std::vector<DataId> mEnabledDataIds;
    std::vector<SerializationTarget> mTargets;
    std::vector<std::pair<DataId, ChannelIdentity>> mIdentities;
};
// Every channel of the device type's counts (digital first, then analog), at
// least up to the highest index in the package; only the package's channels
// have data ("loaded-digital-3"). The trigger store is read back too.
[[nodiscard]] RestoredChannels RestoreKavroChannels(const VnlCapturePackage& package);
// One source per package channel ("loaded-scope-analog-0", "loaded-probe-1-2")
// and the trigger store when the package has one.
[[nodiscard]] RestoredChannels RestoreMsoChannels(const VnlCapturePackage& package);

// The configuration a saved analyzer is added again with. In an MSO capture
// a channel setting's number names a loaded channel: 0 to 3 the scope's
// digital channels, 4 x port + line a probe line ("loaded-probe-1-1" for 5);
// Kavro captures keep their channel numbers.
[[nodiscard]] AnalyzerConfiguration LoadedAnalyzerConfiguration(const PersistedAnalyzer& saved, bool mso);

} // namespace Varnel::Automation
