#pragma once

// The export node ("Varnel::Graph::ExportNode"): exports raw captured data to
// files on request. It has no pipes. An ExportActions::ExportData action names
// the channels by the DataId of the session's collections; the node resolves
// them, fixes the time range and hands everything to an Exporter, which
// writes the files on its own thread. One export runs at a time.
//
// Threads: the action, GetState and every function the export posts back run
// on the node's mailbox thread, which alone touches the published state. The
// exporter's thread only posts functions to the mailbox. Each posted function
// carries the serial number of its export and does nothing once a newer
// export has started, or once the node is being destroyed, so a late post of
// an older export never changes the state of a newer one.
//
// States: Idle (new, or after an export's final post) -> Exporting (an action
// is accepted) -> Idle with progress 1.0 and the export's error text (empty
// after success or cancel). A refused action changes nothing.

#include "export_node/export_node_messages.h"
#include "export_node/exporter.h"

#include "kernel/convenience_kernel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Varnel {
class DataCollectionManager;
}

namespace Varnel::Graph {

class ExportNode : public ConvenienceKernel {
public:
    static TypeId TypeName();
    // The state's converter, then the action's.
    [[nodiscard]] static std::vector<std::unique_ptr<Converter>> GetConverters();

    ExportNode();
    // Cancels a running export (its files are deleted) and waits for its
    // thread; functions it posted and that have not run yet do nothing.
    ~ExportNode() override;

    // Throws VarnelException "Unable to obtain desired interface" when the
    // injector holds no DataCollectionManager. Declares no ports.
    KernelConfiguration Initialize(DependencyInjector injector, Configuration configuration) override;
    // A copy of the published state.
    std::shared_ptr<const ConvertableObject> GetState() override;

    // Starts an export, or refuses the action with a std::runtime_error
    // carrying the reason ("Cannot start export while export in progress",
    // "At least 1 channel must be specified for export", an unknown or not
    // ready channel, an unknown trigger, or "Failed to export: there is no
    // available data to export" for an empty range or when no channel is
    // left to export). Errors of the export itself arrive later in the
    // state's errorMessage.
    void HandleExportDataAction(const ExportActions::ExportData& action);

private:
    // Runs on the exporter's thread; `alive` is the weak copy of mAlive taken
    // when the export started.
    void OnExportProgress(const std::weak_ptr<const bool>& alive, uint64_t serial, bool finished,
                          const std::string& error, double progress);
    // Posts `update` to the mailbox; it runs only while `alive` holds and
    // export `serial` is still the newest one.
    void PostStateUpdate(const std::weak_ptr<const bool>& alive, uint64_t serial,
                         std::function<void(ExportNodeState&)> update);

    std::shared_ptr<DataCollectionManager> mDataCollectionManager;
    std::atomic<double> mLastReportedProgress{0.0};
    ExportNodeState mState;
    // Serial number of the newest accepted export; mailbox thread only.
    uint64_t mExportSerial = 0;
    // Expires when destruction begins; posted functions hold a weak copy.
    std::shared_ptr<const bool> mAlive = std::make_shared<const bool>(true);
    std::unique_ptr<Exporter> mExporter;
};

} // namespace Varnel::Graph
