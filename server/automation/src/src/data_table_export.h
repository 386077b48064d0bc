#pragma once

// The data table export behind ExportDataTableCsv: waits for the capture's
// analyses, fixes on the App thread which analyzers take part, then reads
// their frames and writes one CSV table on the calling thread.

#include "data_table_layout.h"
#include "error_status.h"

#include "automation_app/app.h"
#include "frame_db/frame_collections.h"
#include "varnel_base/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Automation {

// The radix of a request, numbered apart from Graph::Radix.
enum class DataTableRadix : int32_t { Binary = 0, Decimal = 1, Hexadecimal = 2, Ascii = 3 };

[[nodiscard]] Graph::Radix ToFrameRadix(int32_t dataTableRadix);

struct DataTableExportRequest {
    struct Analyzer {
        uint64_t mAnalyzerId = 0;
        int32_t mRadix = static_cast<int32_t>(DataTableRadix::Ascii);
    };

    SessionId mCaptureId = 0;
    std::filesystem::path mFilePath;
    std::vector<Analyzer> mAnalyzers;  // empty: every analyzer, in Ascii
    bool mIso8601Timestamp = false;
    std::vector<std::string> mExportColumns;
    std::optional<DataTableFilter> mFilter;
};

// One analyzer of a table and its frames.
struct DataTableSource {
    DataTableEntry mEntry;
    std::shared_ptr<Graph::AnalyzerDataCollection> mCollection;
};

// Writes the table of the sources' frames (in source order for equal
// starts) to the request's file, with its columns, filter and time form;
// the request's capture and analyzers are not looked at.
[[nodiscard]] Result<void, ExportError> WriteDataTableFile(const std::vector<DataTableSource>& sources,
                                                           const DataTableExportRequest& request,
                                                           const Graph::GraphTime& zeroTime);

// Off the App thread only (a fatal assertion otherwise): blocks until every
// analyzer of the capture has finished and the file is written.
[[nodiscard]] Result<void, ExportError> ExportDataTable(App& app, const DataTableExportRequest& request);

// Creates the folders above `filePath` that are missing; an export-failed
// error names the folder that could not be created.
[[nodiscard]] Result<void, ExportError> CreateParentFolders(const std::filesystem::path& filePath);

} // namespace Varnel::Automation
