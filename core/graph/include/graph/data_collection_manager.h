#pragma once

// What the graph engine reads of a session's data-collection manager: a
// provider in the dependency injector whose state snapshot the subscription
// manager reports. The session's DataCollectionManager implements it.

#include "task_executor/dependency_injector.h"

#include "varnel_base/convertable_object.h"
#include "varnel_base/graph_time.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Varnel {

struct DataCollectionSerializationStatus {
    int32_t mId = 0;
    double mProgress = 0.0;
    std::optional<std::string> mErrorMessage;

    bool operator==(const DataCollectionSerializationStatus&) const = default;
};

// A snapshot of the manager. Equal only when every member is equal.
class DataCollectionManagerState : public ConvertableObject {
public:
    static TypeId TypeName();
    DataCollectionManagerState();
    ~DataCollectionManagerState() override;
    DataCollectionManagerState(const DataCollectionManagerState&) = default;
    DataCollectionManagerState& operator=(const DataCollectionManagerState&) = default;
    DataCollectionManagerState(DataCollectionManagerState&&) noexcept = default;
    DataCollectionManagerState& operator=(DataCollectionManagerState&&) noexcept = default;

    bool operator==(const DataCollectionManagerState& other) const;

    // Time covered by each collection, by data id.
    std::map<std::string, Graph::GraphInterval> mDataIntervals;
    std::map<std::string, Graph::GraphInterval> mWaveformIdIntervals;
    std::optional<DataCollectionSerializationStatus> mSerializationStatus;
};

class DataCollectionManager : public virtual DependencyInjectionBase {
public:
    ~DataCollectionManager() override;
    // A snapshot taken under the manager's own lock; any thread; does not throw.
    [[nodiscard]] virtual DataCollectionManagerState GetState() = 0;
};

} // namespace Varnel
