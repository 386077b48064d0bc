#pragma once

// The state records the two sample stores publish (DigitalStoreState2,
// AnalogStoreState2) and the status of a store's last save or load that they
// carry. Built on a store's mailbox thread, then shared read-only.

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"
#include "varnel_base/reflected_enum.h"
#include "varnel_base/serialize_data.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Varnel::Graph {

// JSON: the enumerator's name. Unknown names read as std::runtime_error
// "No such value"; values outside 0..5 write as "No such string".
VARNEL_REFLECTED_ENUM(SerializationMode, int32_t, Serializing = 0, SerializationComplete = 1,
                      Deserializing = 2, DeserializationComplete = 3, SerializationErrored = 4,
                      DeserializationErrored = 5);

struct SerializationStatus {
    SerializationMode mode = SerializationMode::Serializing;  // "/mode"
    double percentComplete = 0.0;                             // "/percentComplete", whole percents
    std::filesystem::path filepath;                           // "/filepath", as the request gave it
    std::string errorMessage;                                 // "/errorMessage", empty unless errored

    [[nodiscard]] bool operator==(const SerializationStatus&) const = default;
};

// The fields both store states share. A store publishes a full record once its
// collection has a sampling configuration; before that only a record holding
// a failed load's status (BuildStoreState).
struct StoreStateFields {
    GraphInterval mProcessedInterval;                          // "/processedInterval"
    bool mWriteAllowed = false;                                // "/writeAllowed"
    SamplingConfiguration mSamplingConfiguration;              // "/samplingConfiguration"
    std::optional<SerializationStatus> mSerializationStatus;   // "/serializationStatus", absent when empty
};

class DigitalStoreState2 : public ConvertableObject, public StoreStateFields {
public:
    static TypeId TypeName();
    DigitalStoreState2();
    ~DigitalStoreState2() override;
};

class AnalogStoreState2 : public ConvertableObject, public StoreStateFields {
public:
    static TypeId TypeName();
    AnalogStoreState2();
    ~AnalogStoreState2() override;
};

// The rule both stores follow: a full record when `ready` (the interval is
// asked for only then), a status-only record when the store is not ready but
// has a status (a failed save or load, or one that ended without making the
// store ready), else none.
template <typename State>
[[nodiscard]] std::shared_ptr<const ConvertableObject> BuildStoreState(
    bool ready, const std::function<GraphInterval()>& processedInterval, bool writeAllowed,
    const SamplingConfiguration& samplingConfiguration,
    const std::optional<SerializationStatus>& status)
{
    if (ready) {
        auto state = std::make_shared<State>();
        state->mProcessedInterval = processedInterval();
        state->mWriteAllowed = writeAllowed;
        state->mSamplingConfiguration = samplingConfiguration;
        state->mSerializationStatus = status;
        return state;
    }
    if (status) {
        auto state = std::make_shared<State>();
        state->mSerializationStatus = status;
        return state;
    }
    return nullptr;
}

} // namespace Varnel::Graph

namespace Varnel {
template <>
void Serialize<Graph::SerializationStatus>(Graph::SerializationStatus& target, SerializeData& data);
template <>
void Serialize<Graph::DigitalStoreState2>(Graph::DigitalStoreState2& target, SerializeData& data);
template <>
void Serialize<Graph::AnalogStoreState2>(Graph::AnalogStoreState2& target, SerializeData& data);
} // namespace Varnel
