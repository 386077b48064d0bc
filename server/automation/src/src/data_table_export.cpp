/*
 * Exports the frames that a capture's analyzers produced as one table file. ExportDataTable first
 * waits for the protocol analyzers, then runs the high-level ones, and only then collects the
 * sources through app.Run. The collected plan shares ownership of the frame collections, so the
 * slow writing happens outside app.Run. WriteDataTableFile does the file work and needs only the
 * sources, the request and the zero time, not the session. Failures come back as an ExportError
 * that tells a bad request from a failed export.
 */
#include "data_table_export.h"

#include "analyzer_requests.h"

#include "automation_analyzer/analyzer_system.h"
#include "automation_analyzer/hla_system.h"
#include "automation_app/session.h"
#include "frame_db/frame_collections.h"
#include "session/data_collection_manager.h"
#include "varnel_base/assertions.h"
#include "varnel_base/utilities.h"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace Varnel::Automation {

namespace {

// Everything the writing step needs from the session, gathered in one visit by BuildPlan.
struct Plan {
    // Keep the frames alive for the whole export.
    std::vector<DataTableSource> mEntries;
    Graph::GraphTime mZeroTime;
};

// For requests that cannot be met as asked: an unknown id, a missing path or an analyzer without
// output. ExportFailed is for analysis, folder and file errors.
ExportError InvalidRequest(std::string message)
{
    return ExportError{ExportError::kInvalidRequest, std::move(message)};
}

ExportError ExportFailed(std::string message)
{
    return ExportError{ExportError::kExportFailed, std::move(message)};
}

// Appends one source to the plan; nullopt means success. An id given twice is added twice, as
// nothing here checks for duplicates.
std::optional<ExportError> AddAnalyzer(Plan& plan, Session& session, const AnalyzerSystem& analyzers,
                                       const HlaSystem& hlas, uint64_t id, Graph::Radix radix)
{
    const std::optional<AnalyzerDescription> description = FindAnalyzerDescription(analyzers, hlas, id);
    if (!description) {
        return InvalidRequest(fmt::format("Unknown analyzer id {}.", id));
    }
    // Stays null both when no collection has this name and when the one found is of another type,
    // as the dynamic cast then gives null. Both end in the same error below.
    std::shared_ptr<Graph::AnalyzerDataCollection> collection;
    if (auto found = session.DataCollections().Find_Analyzer(description->mCollectionName)) {
        collection = std::dynamic_pointer_cast<Graph::AnalyzerDataCollection>(found->mCollection);
    }
    if (!collection) {
        return InvalidRequest(
            fmt::format("Analyzer \"{}\" has produced no output.", Utilities::EchoedText(description->mLabel)));
    }
    plan.mEntries.push_back({{description->mLabel, radix}, std::move(collection)});
    return std::nullopt;
}

// A collection's frames as the table reads them, through one reader.
class CollectionFrames final : public DataTableFrames {
public:
    explicit CollectionFrames(const std::shared_ptr<Graph::AnalyzerDataCollection>& collection)
        : mReader(collection)
    {
    }

    uint64_t FirstIndex() const override { return mReader.GetFirstIndex(); }
    uint64_t EndIndex() const override { return mReader.GetLastIndex(); }
    const Graph::FrameV2Data& FrameAt(uint64_t index) const override { return mReader[index]; }

private:
    Graph::AnalyzerDataCollection::Reader mReader;
};

// Runs inside app.Run. Entries follow the order of the request; the first analyzer that fails ends
// the plan with its error.
Result<Plan, ExportError> BuildPlan(App::Context& context, const DataTableExportRequest& request)
{
    Session* session = context.FindSession(request.mCaptureId);
    if (session == nullptr) {
        return InvalidRequest(fmt::format("Unknown capture id {}.", request.mCaptureId));
    }
    Plan plan;
    plan.mZeroTime = session->CaptureZeroTime();
    // Shared ownership keeps both systems alive while their descriptions are read.
    const std::shared_ptr<AnalyzerSystem> analyzers = session->ShareAnalyzerSystem();
    const std::shared_ptr<HlaSystem> hlas = session->ShareHlaSystem();
    // A request that names analyzers gets just those, each with its own radix. An empty list means
    // every analyzer of the capture, shown as Ascii.
    if (!request.mAnalyzers.empty()) {
        for (const DataTableExportRequest::Analyzer& analyzer : request.mAnalyzers) {
            if (auto error = AddAnalyzer(plan, *session, *analyzers, *hlas, analyzer.mAnalyzerId,
                                         ToFrameRadix(analyzer.mRadix))) {
                return std::move(*error);
            }
        }
        return plan;
    }
    // The protocol analyzers first, then the high-level ones, each in id order.
    std::vector<AnalyzerDescription> descriptions = analyzers->DescribeAnalyzers();
    for (AnalyzerDescription& description : hlas->DescribeHlas()) {
        descriptions.push_back(std::move(description));
    }
    // An analyzer without output is not skipped here: its error ends the whole export, as it does
    // for a named one.
    for (const AnalyzerDescription& description : descriptions) {
        if (auto error = AddAnalyzer(plan, *session, *analyzers, *hlas, description.mId, Graph::Radix::Ascii)) {
            return std::move(*error);
        }
    }
    if (plan.mEntries.empty()) {
        return InvalidRequest("Exporting the data table requires at least one analyzer.");
    }
    return plan;
}

} // namespace

// A number that matches none of the three cases becomes Ascii instead of an error.
Graph::Radix ToFrameRadix(int32_t dataTableRadix)
{
    switch (static_cast<DataTableRadix>(dataTableRadix)) {
    case DataTableRadix::Binary:
        return Graph::Radix::Binary;
    case DataTableRadix::Decimal:
        return Graph::Radix::Decimal;
    case DataTableRadix::Hexadecimal:
        return Graph::Radix::Hexadecimal;
    default:
        return Graph::Radix::Ascii;
    }
}

Result<void, ExportError> CreateParentFolders(const std::filesystem::path& filePath)
{
    const std::filesystem::path parent = filePath.parent_path();
    // A bare name such as "table.csv" has no parent and needs no folder, while "out/a/table.csv"
    // creates both "out" and "out/a". Folders that already exist are fine.
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            return ExportFailed(
                fmt::format("Could not create \"{}\": {}", Utilities::EchoedText(parent.string()), error.message()));
        }
    }
    return {};
}

Result<void, ExportError> ExportDataTable(App& app, const DataTableExportRequest& request)
{
    VARNEL_ASSERT(!app.IsOnAppThread(), "ExportDataTable waits for analysis; call it off the App thread");
    if (request.mFilePath.empty()) {
        return InvalidRequest("A filepath is required.");
    }
    // Fetched before the plan is built, because the analysis must be complete before its
    // collections are read.
    const auto [analyzers, hlas] = SessionAnalysisOf(app, request.mCaptureId);
    if (!analyzers || !hlas) {
        return InvalidRequest(fmt::format("Unknown capture id {}.", request.mCaptureId));
    }
    if (auto waited = analyzers->WaitForAnalyzer(std::nullopt); !waited.HasValue()) {
        return ExportFailed(waited.Error().mMessage);
    }
    // The high-level analyzers run here, on this thread, over the frames the
    // protocol analyzers have finished.
    if (auto ran = hlas->RunHighLevelAnalyzers(std::nullopt); !ran.HasValue()) {
        return ExportFailed(ran.Error().mMessage);
    }
    // BuildPlan looks the capture up again, so one that was closed during the wait is reported as
    // an unknown id.
    Result<Plan, ExportError> planned =
        app.Run([&](App::Context& context) { return BuildPlan(context, request); });
    if (!planned.HasValue()) {
        return planned.Error();
    }
    // This local holds the shared collections until the file is written.
    const Plan plan = std::move(planned).Value();
    return WriteDataTableFile(plan.mEntries, request, plan.mZeroTime);
}

Result<void, ExportError> WriteDataTableFile(const std::vector<DataTableSource>& sources,
                                             const DataTableExportRequest& request, const Graph::GraphTime& zeroTime)
{
    // The readers keep the collections' frames for the whole export.
    std::vector<DataTableEntry> entries;
    // Held by pointer so that each object keeps its address when the vector grows; tableSources
    // points at these objects.
    std::vector<std::unique_ptr<CollectionFrames>> frames;
    std::vector<const DataTableFrames*> tableSources;
    for (const DataTableSource& source : sources) {
        // Entries and tableSources are filled in step, so the same index in both means the same
        // source.
        entries.push_back(source.mEntry);
        tableSources.push_back(frames.emplace_back(std::make_unique<CollectionFrames>(source.mCollection)).get());
    }
    // The scan runs over all sources before the file is opened, and WriteDataTable takes its
    // result.
    const DataTableScan scan = ScanDataTableFrames(tableSources);

    if (auto created = CreateParentFolders(request.mFilePath); !created.HasValue()) {
        return created.Error();
    }
    // An existing file is emptied. Binary mode keeps line endings exactly as WriteDataTable writes
    // them.
    std::ofstream file(request.mFilePath, std::ios::binary | std::ios::trunc);
    const std::string unwritable =
        fmt::format("Could not write \"{}\".", Utilities::EchoedText(request.mFilePath.string()));
    if (!file.good()) {
        return ExportFailed(unwritable);
    }
    WriteDataTable(file, entries, tableSources, scan, request.mExportColumns, request.mFilter, zeroTime,
                   request.mIso8601Timestamp);
    // Pushes buffered data out so that a late failure, such as a full disk, shows in the check
    // below; the stream's destructor would not report it.
    file.flush();
    if (!file.good()) {
        return ExportFailed(unwritable);
    }
    return {};
}

} // namespace Varnel::Automation
