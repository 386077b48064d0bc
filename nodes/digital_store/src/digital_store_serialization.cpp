#include "digital_store/digital_store.h"

#include "digital_store/store_file.h"
#include "varnel_base/binary_archive.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

std::string Utf8(const std::filesystem::path& path)
{
    return path.string();
}

} // namespace

void WriteDigitalStoreFile(std::ostream& stream, DigitalDataCollection2& collection)
{
    VarnelBinaryOutputArchive archive(stream, BinaryFileType::Digital);
    collection.serialize(archive);
}

void ReadDigitalStoreFile(std::istream& stream, DigitalDataCollection2& collection)
{
    VarnelBinaryInputArchive archive(stream, BinaryFileType::Digital);
    collection.serialize(archive);
}

bool DigitalStore::CanStartSerialization()
{
    if (!mSerializationThread.joinable()) {
        return true;
    }
    if (mSerializationInProgress.load(std::memory_order_acquire)) {
        return false;
    }
    VARNEL_LOG_INFO(Loggers::store,
                    "DigitalStore::CanStartSerialization: joining previous serialization thread - which has completed");
    mSerializationThread.join();
    return true;
}

void DigitalStore::ClearSerializationInProgress()
{
    std::lock_guard lock(mSerializationMutex);
    mLoadInProgress.store(false, std::memory_order_release);
    mSerializationInProgress.store(false, std::memory_order_release);
}

void DigitalStore::HandleStartSerialization(const NodeActions::StartSerialization& request)
{
    std::lock_guard lock(mSerializationMutex);
    if (!CanStartSerialization()) {
        VARNEL_LOG_INFO(Loggers::store, "DigitalStore::CanStartSerialization: failed - de/serialization already in progress");
        throw std::runtime_error("DigitalStore: a save or load is already in progress");
    }
    VARNEL_LOG_INFO(Loggers::store, "DigitalStore::OnStartSerialization: Creating serialization thread");
    mSerializationInProgress.store(true);
    try {
        mSerializationThread = std::thread([this, request] { SerializeOnThread(request); });
    } catch (...) {
        mSerializationInProgress.store(false);
        throw;
    }
}

void DigitalStore::HandleStartDeserialization(const NodeActions::StartDeserialization& request)
{
    std::lock_guard lock(mSerializationMutex);
    if (!CanStartSerialization()) {
        VARNEL_LOG_WARN(Loggers::store, "DigitalStore::CanStartSerialization: failed - de/serialization already in progress");
        throw std::runtime_error("DigitalStore: a save or load is already in progress");
    }
    VARNEL_LOG_INFO(Loggers::store, "DigitalStore::OnStartDeserialization: Creating deserialization thread");
    mSerializationInProgress.store(true);
    mLoadInProgress.store(true);
    try {
        mSerializationThread = std::thread([this, request] { DeserializeOnThread(request); });
    } catch (...) {
        mLoadInProgress.store(false);
        mSerializationInProgress.store(false);
        throw;
    }
}

void DigitalStore::SerializeOnThread(const NodeActions::StartSerialization& request)
{
    const std::filesystem::path& path = request.mPath;
    const auto publish = [&](SerializationMode mode, double percent, std::string message = {}) {
        UpdateSerializationStatus({mode, percent, path, std::move(message)});
    };
    // The in-progress flag is cleared before the final status goes out, so a
    // client that sees the outcome can start the next save or load at once.
    const auto finish = [&](SerializationMode mode, std::string message = {}) {
        ClearSerializationInProgress();
        publish(mode, mode == SerializationMode::SerializationComplete ? 100 : 0, std::move(message));
    };
    try {
        VARNEL_LOG_INFO(Loggers::store, "Serializing data to file: {}", Utf8(path));
        publish(SerializationMode::Serializing, 0);
        std::optional<PercentReporter> reporter;
        const StoreFileOutcome outcome = SaveStoreFile(
            path, [this](std::ostream& stream) { WriteDigitalStoreFile(stream, *mCollection); },
            [&](int64_t written, int64_t total) {
                if (!reporter) {
                    VARNEL_LOG_INFO(Loggers::store, "DigitalStore::OnStartSerialization: Size of serialized data: {}", total);
                    reporter.emplace(total, [&](double percent) { publish(SerializationMode::Serializing, percent); });
                }
                reporter->Update(written);
            });
        if (outcome == StoreFileOutcome::NotFound) {
            VARNEL_LOG_WARN(Loggers::store, "DigitalStore::OnStartSerialization: File not found - {}", Utf8(path));
            finish(SerializationMode::SerializationErrored, "File not found");
        } else {
            VARNEL_LOG_INFO(Loggers::store, "DigitalStore::OnStartSerialization: serialization complete. file = {}",
                            Utf8(path));
            finish(SerializationMode::SerializationComplete);
        }
    } catch (const std::exception& error) {
        finish(SerializationMode::SerializationErrored, fmt::format("Serialization exception: {}", ErrorText(error)));
        VARNEL_LOG_WARN(Loggers::store,
                        "DigitalStore::OnStartSerialization: Serialization exception encountered. exception: {}; file: {}",
                        ErrorText(error), Utf8(path));
    } catch (...) {
        finish(SerializationMode::SerializationErrored, "Serialization exception: unknown error");
        VARNEL_LOG_WARN(Loggers::store, "DigitalStore::OnStartSerialization: Serialization exception encountered");
    }
}

void DigitalStore::DeserializeOnThread(const NodeActions::StartDeserialization& request)
{
    const std::filesystem::path& path = request.mPath;
    const auto publish = [&](SerializationMode mode, double percent, std::string message = {}) {
        UpdateSerializationStatus({mode, percent, path, std::move(message)});
    };
    // The in-progress flag is cleared before the final status goes out, so a
    // client that sees the outcome can start the next save or load at once.
    const auto finish = [&](SerializationMode mode, std::string message = {}) {
        ClearSerializationInProgress();
        publish(mode, mode == SerializationMode::SerializationComplete ? 100 : 0, std::move(message));
    };
    try {
        VARNEL_LOG_INFO(Loggers::store, "Deserializing data from file: {}", Utf8(path));
        publish(SerializationMode::Deserializing, 0);
        std::optional<PercentReporter> reporter;
        const StoreFileOutcome outcome = LoadStoreFile(
            path, [this](std::istream& stream) { ReadDigitalStoreFile(stream, *mCollection); },
            [&](int64_t read, int64_t total) {
                if (!reporter) {
                    reporter.emplace(total, [&](double percent) { publish(SerializationMode::Deserializing, percent); });
                }
                reporter->Update(read);
            });
        if (outcome == StoreFileOutcome::NotFound) {
            VARNEL_LOG_WARN(Loggers::store, "DigitalStore::OnStartDeserialization: File not found - {}", Utf8(path));
            finish(SerializationMode::DeserializationErrored, "File not found");
        } else if (outcome == StoreFileOutcome::Empty) {
            VARNEL_LOG_WARN(Loggers::store, "DigitalStore::OnStartDeserialization: File is empty - {}", Utf8(path));
            finish(SerializationMode::DeserializationErrored, "File is empty");
        } else {
            // The completion function clears the in-progress flag on the mailbox.
            SendFunctionToSelf([this, path] { FinishDeserialization(path); });
            return;
        }
    } catch (const std::exception& error) {
        finish(SerializationMode::DeserializationErrored, fmt::format("Deserialization exception: {}", ErrorText(error)));
        VARNEL_LOG_WARN(Loggers::store,
                        "DigitalStore::OnStartDeserialization: Deserialization exception encountered. exception: {}; file: {}",
                        ErrorText(error), Utf8(path));
    } catch (...) {
        finish(SerializationMode::DeserializationErrored, "Deserialization exception: unknown error");
        VARNEL_LOG_WARN(Loggers::store,
                        "DigitalStore::OnStartDeserialization: Deserialization exception encountered. unknown error. file: {}",
                        Utf8(path));
    }
}

void DigitalStore::FinishDeserialization(const std::filesystem::path& path)
{
    // A body without a sampling configuration leaves the store not ready.
    if (mCollection->IsReady()) {
        ApplySamplingConfiguration(*mCollection->GetReader().GetSamplingConfiguration());
    }
    UpdateSerializationStatus({SerializationMode::DeserializationComplete, 100, path, {}});
    ClearSerializationInProgress();
    mApiManager->NotifyNewData();
    mWriteAllowed = false;
    mApiManager->NotifyDone();
    NotifyStateChanged();
}

} // namespace Varnel::Graph
