#include "analog_store/analog_store.h"

#include "digital_store/store_file.h"
#include "varnel_base/binary_archive.h"
#include "varnel_base/utilities.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <stdexcept>

namespace Varnel::Graph {

void WriteAnalogStoreFile(std::ostream& stream, AnalogDataCollection& collection)
{
    VarnelBinaryOutputArchive archive(stream, BinaryFileType::Analog);
    collection.serialize(archive);
}

void ReadAnalogStoreFile(std::istream& stream, AnalogDataCollection& collection)
{
    VarnelBinaryInputArchive archive(stream, BinaryFileType::Analog);
    collection.serialize(archive);
}

bool AnalogStore::CanStartSerialization()
{
    if (!mSerializationThread.joinable()) {
        return true;
    }
    if (mSerializationInProgress.load(std::memory_order_acquire)) {
        return false;
    }
    VARNEL_LOG_INFO(Loggers::main,
                    "AnalogStore::CanStartSerialization: joining previous serialization thread - which has completed");
    mSerializationThread.join();
    return true;
}

void AnalogStore::ClearSerializationInProgress()
{
    std::lock_guard lock(mSerializationMutex);
    mLoadInProgress.store(false, std::memory_order_release);
    mSerializationInProgress.store(false, std::memory_order_release);
}

void AnalogStore::HandleStartSerialization(const NodeActions::StartSerialization& request)
{
    std::lock_guard lock(mSerializationMutex);
    if (!CanStartSerialization()) {
        VARNEL_LOG_INFO(Loggers::main, "AnalogStore::CanStartSerialization: failed - de/serialization already in progress");
        throw std::runtime_error("AnalogStore: a save or load is already in progress");
    }
    VARNEL_LOG_INFO(Loggers::main, "AnalogStore::OnStartSerialization: Creating serialization thread");
    mSerializationInProgress.store(true);
    try {
        mSerializationThread = std::thread([this, request] {
            Utilities::SetCurrentThreadName("AnalogSerializer");
            SerializeOnThread(request);
        });
    } catch (...) {
        mSerializationInProgress.store(false);
        throw;
    }
}

void AnalogStore::HandleStartDeserialization(const NodeActions::StartDeserialization& request)
{
    std::lock_guard lock(mSerializationMutex);
    if (!CanStartSerialization()) {
        VARNEL_LOG_INFO(Loggers::main, "AnalogStore::OnStartDeserialization: failed - de/serialization already in progress");
        throw std::runtime_error("AnalogStore: a save or load is already in progress");
    }
    VARNEL_LOG_INFO(Loggers::main, "AnalogStore::OnStartDeserialization: Creating deserialization thread");
    mSerializationInProgress.store(true);
    mLoadInProgress.store(true);
    try {
        mSerializationThread = std::thread([this, request] {
            Utilities::SetCurrentThreadName("AnalogDeserializer");
            DeserializeOnThread(request);
        });
    } catch (...) {
        mLoadInProgress.store(false);
        mSerializationInProgress.store(false);
        throw;
    }
}

void AnalogStore::SerializeOnThread(const NodeActions::StartSerialization& request)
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
        publish(SerializationMode::Serializing, 0);
        std::optional<PercentReporter> reporter;
        const StoreFileOutcome outcome = SaveStoreFile(
            path, [this](std::ostream& stream) { WriteAnalogStoreFile(stream, *mDataCollection); },
            [&](int64_t written, int64_t total) {
                if (!reporter) {
                    reporter.emplace(total, [&](double percent) { publish(SerializationMode::Serializing, percent); });
                }
                reporter->Update(written);
            });
        if (outcome == StoreFileOutcome::NotFound) {
            VARNEL_LOG_INFO(Loggers::main, "AnalogStore::OnStartSerialization: File not found - {}", path.string());
            finish(SerializationMode::SerializationErrored, "File not found");
        } else {
            finish(SerializationMode::SerializationComplete);
        }
    } catch (const std::exception& error) {
        finish(SerializationMode::SerializationErrored, fmt::format("Serialization exception: {}", ErrorText(error)));
        VARNEL_LOG_INFO(Loggers::main,
                        "AnalogStore::OnStartSerialization: Serialization exception encountered. exception: {}; file: {}",
                        ErrorText(error), path.string());
    } catch (...) {
        finish(SerializationMode::SerializationErrored, "Serialization exception: unknown error");
        VARNEL_LOG_INFO(Loggers::main, "AnalogStore::OnStartSerialization: Serialization exception encountered");
    }
}

void AnalogStore::DeserializeOnThread(const NodeActions::StartDeserialization& request)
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
        publish(SerializationMode::Deserializing, 0);
        std::optional<PercentReporter> reporter;
        const StoreFileOutcome outcome = LoadStoreFile(
            path, [this](std::istream& stream) { ReadAnalogStoreFile(stream, *mDataCollection); },
            [&](int64_t read, int64_t total) {
                if (!reporter) {
                    reporter.emplace(total, [&](double percent) { publish(SerializationMode::Deserializing, percent); });
                }
                reporter->Update(read);
            });
        if (outcome == StoreFileOutcome::NotFound) {
            VARNEL_LOG_INFO(Loggers::main, "AnalogStore::OnStartDeserialization: File not found - {}", path.string());
            finish(SerializationMode::DeserializationErrored, "File not found");
        } else if (outcome == StoreFileOutcome::Empty) {
            VARNEL_LOG_INFO(Loggers::main, "AnalogStore::OnStartDeserialization: File is empty - {}", path.string());
            finish(SerializationMode::DeserializationErrored, "File is empty");
        } else {
            // A body without a sampling configuration leaves the store not ready.
            const bool ready = mDataCollection->IsReady();
            const SamplingConfiguration configuration = mDataCollection->GetSamplingConfiguration();
            SendFunctionToSelf([this, ready, configuration] {
                if (ready) {
                    mSamplingConfiguration = configuration;
                    mDataCollection->SetSamplingConfiguration(configuration);
                    for (const StoreActions::SetDiscardData& held : std::exchange(mHeldDiscards, {})) {
                        ApplyDiscard(held);
                    }
                }
                NotifyStateChanged();
                mDataAddedCallbacks->InvokeCallbacks();
            });
            // The gate closes and the load ends on the mailbox, so no record
            // queued during the load slips in between; then the outcome.
            SendFunctionToSelf([this] {
                mWriteAllowed = false;
                NotifyStateChanged();
                ClearSerializationInProgress();
            });
            publish(SerializationMode::DeserializationComplete, 100);
            return;
        }
    } catch (const std::exception& error) {
        finish(SerializationMode::DeserializationErrored, fmt::format("Deserialization exception: {}", ErrorText(error)));
        VARNEL_LOG_INFO(Loggers::main,
                        "AnalogStore::OnStartDeserialization: Deserialization exception encountered. exception: {}; file: {}",
                        ErrorText(error), path.string());
    } catch (...) {
        finish(SerializationMode::DeserializationErrored, "Deserialization exception: unknown error");
        VARNEL_LOG_INFO(Loggers::main,
                        "AnalogStore::OnStartDeserialization: Deserialization exception encountered. unknown error. file: {}",
                        path.string());
    }
}

} // namespace Varnel::Graph
