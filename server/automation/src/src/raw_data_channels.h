#pragma once

// How the channel selection of a raw-export request becomes the channels of
// the export. Each rule reads only the capture's data-source list (and, for
// live MSO captures, what the capture recorded), so it runs anywhere; the
// handlers call them on the App thread. Every error is type 0. Channels are
// kept once, at their first mention.

#include "raw_data_export.h"

#include "varnel_base/device_type.h"

#include <varnel/grpc/varnel.pb.h>

#include <span>
#include <vector>

namespace Varnel::Automation {

using RawDataExportChannels = Result<std::vector<RawDataExportChannel>, ExportError>;

// Digital channel n is the n-th digital source, analog n the n-th analog one;
// digital channels come first. Errors: "Integer channel selections address
// Kavro devices. Use mso_channels for MSO captures." (any index on an MSO
// capture), "The capture does not contain digital channel {}.", "The capture
// does not contain analog channel {}.".
[[nodiscard]] RawDataExportChannels ResolveKavroExportChannels(std::span<const DataSourceDescription> sources,
                                                               DeviceType deviceType,
                                                               const ::varnel::automation::KavroChannels& selection);

// A live MSO capture. Errors: "The capture does not contain scope analog
// channel {}.", "... scope digital channel {}.", "... a digital probe on
// port_index {}.", "... digital-probe channel {} on port_index {}.", "An MSO
// export channel requires a scope or digital-probe channel.".
[[nodiscard]] RawDataExportChannels ResolveMsoLiveExportChannels(std::span<const DataSourceDescription> sources,
                                                                 const MsoRecordedChannels& recorded,
                                                                 const ::varnel::automation::MsoChannels& selection);

// An MSO capture loaded from a file, whose data ids are "loaded-" and the
// identity's id text. Errors: "An MSO export channel is malformed.", "The
// capture does not contain channel {}.".
[[nodiscard]] RawDataExportChannels ResolveMsoLoadedExportChannels(
    std::span<const DataSourceDescription> sources, const ::varnel::automation::MsoChannels& selection);

// On the App thread: the channels a request selects from capture `captureId`
// through the rule for its selection; without a selection (both null) the
// list is empty, which exports every channel. Errors: "Capture Id "{}" does not exist.", "MSO
// channels were selected for a non-MSO capture.", and those of the rules.
[[nodiscard]] RawDataExportChannels ResolveRawDataExportChannels(App::Context& context, SessionId captureId,
                                                                 const ::varnel::automation::KavroChannels* kavro,
                                                                 const ::varnel::automation::MsoChannels* mso);

} // namespace Varnel::Automation
