#include "data_table_export.h"

#include "analyzer_requests.h"

#include "automation_app/analyzer_systems.h"
#include "automation_app/session.h"
#include "frame_db/frame_collections.h"
#include "session/data_collection_manager.h"
#include "varnel_base/assertions.h"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

namespace Varnel::Automation {

namespace {

struct PlanEntry {
    DataTableEntry mEntry;
    // Keeps the frames alive for the whole export.
    std::shared_ptr<Graph::AnalyzerDataCollection> mCollection;
};

struct Plan {
    std::vector<PlanEntry> mEntries;
    Graph::GraphTime mZeroTime;
};

ExportError InvalidRequest(std::string message)
{
    return ExportError{ExportError::kInvalidRequest, std::move(message)};
}

ExportError ExportFailed(std::string message)
{
    return ExportError{ExportError::kExportFailed, std::move(message)};
}

std::optional<ExportError> AddAnalyzer(Plan& plan, Session& session, AnalyzerSystem& analyzers, uint64_t id,
                                       Graph::Radix radix)
{
    // TODO(HLA wave): look the id up among the high-level analyzers
    // too once HlaSystem lists them; the stand-in holds none that run.
    const std::optional<AnalyzerDescription> description = analyzers.DescribeAnalyzer(id);
    if (!description) {
        return InvalidRequest(fmt::format("Unknown analyzer id {}.", id));
    }
    std::shared_ptr<Graph::AnalyzerDataCollection> collection;
    if (auto found = session.DataCollections().Find_Analyzer(description->mCollectionName)) {
        collection = std::dynamic_pointer_cast<Graph::AnalyzerDataCollection>(found->mCollection);
    }
    if (!collection) {
        return InvalidRequest(fmt::format("Analyzer \"{}\" has produced no output.", description->mLabel));
    }
    plan.mEntries.push_back({{description->mLabel, radix}, std::move(collection)});
    return std::nullopt;
}

Result<Plan, ExportError> BuildPlan(App::Context& context, const DataTableExportRequest& request)
{
    Session* session = context.FindSession(request.mCaptureId);
    if (session == nullptr) {
        return InvalidRequest(fmt::format("Unknown capture id {}.", request.mCaptureId));
    }
    Plan plan;
    plan.mZeroTime = session->CaptureZeroTime();
    const std::shared_ptr<AnalyzerSystem> analyzers = session->ShareAnalyzerSystem();
    if (!request.mAnalyzers.empty()) {
        for (const DataTableExportRequest::Analyzer& analyzer : request.mAnalyzers) {
            if (auto error = AddAnalyzer(plan, *session, *analyzers, analyzer.mAnalyzerId,
                                         ToFrameRadix(analyzer.mRadix))) {
                return std::move(*error);
            }
        }
        return plan;
    }
    for (const AnalyzerDescription& description : analyzers->DescribeAnalyzers()) {
        if (auto error = AddAnalyzer(plan, *session, *analyzers, description.mId, Graph::Radix::Ascii)) {
            return std::move(*error);
        }
    }
    if (plan.mEntries.empty()) {
        return InvalidRequest("Exporting the data table requires at least one analyzer.");
    }
    return plan;
}

} // namespace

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

Result<void, ExportError> ExportDataTable(App& app, const DataTableExportRequest& request)
{
    VARNEL_ASSERT(!app.IsOnAppThread(), "ExportDataTable waits for analysis; call it off the App thread");
    if (request.mFilePath.empty()) {
        return InvalidRequest("A filepath is required.");
    }
    const std::shared_ptr<AnalyzerSystem> analyzers = SessionAnalyzers(app, request.mCaptureId);
    if (!analyzers) {
        return InvalidRequest(fmt::format("Unknown capture id {}.", request.mCaptureId));
    }
    if (auto waited = analyzers->WaitForAnalyzer(std::nullopt); !waited.HasValue()) {
        return ExportFailed(waited.Error().mMessage);
    }
    // TODO(HLA wave): wait for the high-level analyzers through
    // HlaSystem::WaitForHighLevelAnalyzers once the real system lands.
    Result<Plan, ExportError> planned =
        app.Run([&](App::Context& context) { return BuildPlan(context, request); });
    if (!planned.HasValue()) {
        return planned.Error();
    }
    Plan plan = std::move(planned).Value();

    std::vector<DataTableEntry> entries;
    std::vector<DataTableRow> rows;
    std::vector<std::string> fieldNames;
    for (std::size_t i = 0; i < plan.mEntries.size(); ++i) {
        entries.push_back(plan.mEntries[i].mEntry);
        const Graph::AnalyzerDataCollection::Reader reader = plan.mEntries[i].mCollection->GetReader();
        for (uint64_t index = reader.GetFirstIndex(); index < reader.GetLastIndex(); ++index) {
            DataTableRow row{i, index, reader[index]};
            AddFieldNames(fieldNames, row.mFrame);
            rows.push_back(std::move(row));
        }
    }

    const std::filesystem::path parent = request.mFilePath.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            return ExportFailed(fmt::format("Could not create \"{}\": {}", parent.string(), error.message()));
        }
    }
    std::ofstream file(request.mFilePath, std::ios::binary | std::ios::trunc);
    const std::string unwritable = fmt::format("Could not write \"{}\".", request.mFilePath.string());
    if (!file.good()) {
        return ExportFailed(unwritable);
    }
    WriteDataTable(file, entries, rows, fieldNames, request.mExportColumns, request.mFilter, plan.mZeroTime,
                   request.mIso8601Timestamp);
    file.flush();
    if (!file.good()) {
        return ExportFailed(unwritable);
    }
    return {};
}

} // namespace Varnel::Automation
