/*
 * Opens analyzer plug-ins as shared libraries and publishes the outcome. A load request scans the
 * given paths, and each candidate file ends up either as a name with its open library or as a
 * failure with a reason. Names and libraries are appended in pairs, so the same index in both
 * lists means the same plug-in. The new set replaces the previous one as a whole, and the state
 * and the answer report the same lists.
 */
#include "analyzer_node/analyzer_node.h"

#include "varnel_base/varnel_exception.h"
#include "varnel_base/varnel_log.h"

#include <exception>
#include <stdexcept>
#include <system_error>

namespace Varnel::Graph {

namespace fs = std::filesystem;

AnalyzerNode::LoadedPlugin::LoadedPlugin(const fs::path& path) : mLibrary(std::make_shared<DynamicLibrary>(path))
{
    // The three entry points are checked together before the first one is called. A throw from
    // here destroys mLibrary, the only reference to the library object at that time.
    mGetName = reinterpret_cast<GetAnalyzerNameFunction>(mLibrary->GetSymbol("GetAnalyzerName"));
    mCreate = reinterpret_cast<CreateAnalyzerFunction>(mLibrary->GetSymbol("CreateAnalyzer"));
    mDestroy = reinterpret_cast<DestroyAnalyzerFunction>(mLibrary->GetSymbol("DestroyAnalyzer"));
    if (mGetName == nullptr || mCreate == nullptr || mDestroy == nullptr) {
        throw std::runtime_error("Loaded library does not have required functions");
    }
    const char* name = mGetName();
    if (name == nullptr) {
        throw std::runtime_error("Loaded library did not return a valid analyzer name");
    }
    mName = name;
}

namespace {

// Follows symbolic links; absence is not an error.
fs::file_status StatusOf(const fs::path& path)
{
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    // A missing path may set the error code too, so the type decides: it is returned as not_found,
    // and only other failures throw.
    if (error && status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("status", path, error);
    }
    return status;
}

void TryPluginFile(const fs::path& path, AnalyzerNode::PluginScanResult& result)
{
    const std::string extension = path.extension().string();
    // Files with another extension are passed over without a failure entry, so a folder may hold
    // other files.
    if (!HasSharedLibraryExtension(extension.c_str(), extension.size())) {
        return;
    }
    try {
        AnalyzerNode::LoadedPlugin plugin(path);
        // The first plug-in with a name wins: if two files both answer "SPI", the second becomes a
        // failure and its library is let go when plugin leaves the scope.
        for (const auto& name : result.mNames) {
            if (name.mName == plugin.mName) {
                throw std::runtime_error("Analyzer name \"" + plugin.mName + "\" already exists");
            }
        }
        // The name is copied before the move below empties plugin.
        result.mNames.push_back(LegacyAnalyzer::AnalyzerPlugin{plugin.mName});
        result.mPlugins.push_back(std::move(plugin));
    } catch (const VarnelException& error) {
        // The message alone: a stack trace is no text for a client.
        result.mFailures.push_back({path.string(), error.message()});
    } catch (const std::exception& error) {
        result.mFailures.push_back({path.string(), error.what()});
    } catch (...) {
        // A plug-in that throws something else must not end the scan.
        result.mFailures.push_back({path.string(), "unknown error"});
    }
}

} // namespace

AnalyzerNode::PluginScanResult AnalyzerNode::LoadAnalyzersFrom(const std::vector<fs::path>& paths)
{
    PluginScanResult result;
    for (const fs::path& path : paths) {
        const fs::file_status status = StatusOf(path);
        if (status.type() == fs::file_type::not_found) {
            result.mFailures.push_back({path.string(), "Path does not exist"});
            continue;
        }
        if (!fs::is_directory(status)) {
            TryPluginFile(path, result);
            continue;
        }
        try {
            std::error_code error;
            fs::directory_iterator entry(path, error);
            if (error) {
                throw fs::filesystem_error("directory_iterator::directory_iterator", path, error);
            }
            for (const fs::directory_iterator end; entry != end;) {
                const fs::path entryPath = entry->path();
                // Subfolders are skipped, so a scan goes one level deep.
                if (!fs::is_directory(StatusOf(entryPath))) {
                    TryPluginFile(entryPath, result);
                }
                entry.increment(error);
                if (error) {
                    throw fs::filesystem_error("directory_iterator::operator++", path, error);
                }
            }
        } catch (const fs::filesystem_error& error) {
            // Plug-ins found before the error stay in the result, and the loop goes on with the
            // next path.
            VARNEL_LOG_INFO(Loggers::analyzer, "Received FS error while loading analyzers: {} {}",
                            error.code().message(), error.what());
        }
    }
    return result;
}

std::shared_ptr<const LegacyAnalyzerActions::LoadAnalyzersResult> AnalyzerNode::HandleLoadAnalyzers(
    const LegacyAnalyzerActions::LoadAnalyzers& request)
{
    RefuseWhileRunning("LoadAnalyzers");
    PluginScanResult scan = LoadAnalyzersFrom(request.mPaths);
    // Swapped only after the scan has returned, so a scan that throws leaves the loaded plug-ins
    // as they were.
    std::swap(mLoadedPlugins, scan.mPlugins);
    // The previous plug-ins go here; a selected analyzer keeps its own
    // library alive.
    scan.mPlugins.clear();
    // Copied here because the lists are moved into the answer further down.
    mState.mAvailableAnalyzerPlugins = scan.mNames;
    mState.mFailedAnalyzerPlugins = scan.mFailures;
    NotifyStateChanged();

    auto result = std::make_shared<LegacyAnalyzerActions::LoadAnalyzersResult>();
    result->mAnalyzerPlugins = std::move(scan.mNames);
    result->mFailedAnalyzerPlugins = std::move(scan.mFailures);
    return result;
}

} // namespace Varnel::Graph
