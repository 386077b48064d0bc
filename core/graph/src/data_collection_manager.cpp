/*
 * Gives the data-collection state its type name and the equality by which the subscription poll
 * notices that it changed.
 */
#include "graph/data_collection_manager.h"

namespace Varnel {

TypeId DataCollectionManagerState::TypeName()
{
    // Static, because the TypeId handed out is its address.
    static const std::string name = "Varnel::DataCollectionManagerState";
    return &name;
}

DataCollectionManagerState::DataCollectionManagerState() : ConvertableObject(TypeName()) {}

DataCollectionManagerState::~DataCollectionManagerState() = default;

// A field added to the state must be compared here too, or its changes go unreported.
bool DataCollectionManagerState::operator==(const DataCollectionManagerState& other) const
{
    return mDataIntervals == other.mDataIntervals && mWaveformIdIntervals == other.mWaveformIdIntervals &&
           mSerializationStatus == other.mSerializationStatus;
}

DataCollectionManager::~DataCollectionManager() = default;

} // namespace Varnel
