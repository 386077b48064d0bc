#pragma once

// Records for the pipe tests: a numbered record with a chosen accounting size.

#include "graph_data/data.h"

#include "varnel_base/type_name.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Varnel::Graph::PipeTesting {

class NumberedRecord : public Data {
public:
    VARNEL_TYPE_NAME("Varnel::Graph::PipeTesting::NumberedRecord")
    explicit NumberedRecord(int64_t number, uint64_t sizeInBytes = 0)
        : Data(TypeName()), mNumber(number), mSizeInBytes(sizeInBytes) {}

    uint64_t SizeInBytes() const override { return mSizeInBytes; }

    int64_t mNumber;
    uint64_t mSizeInBytes;
};

inline DataPtr Numbered(int64_t number, uint64_t sizeInBytes = 0) {
    return std::make_shared<const NumberedRecord>(number, sizeInBytes);
}

// The number of a NumberedRecord, -1 for a PipeDone, -2 for anything else.
inline int64_t NumberOf(const DataPtr& record) {
    if (const auto* numbered = dynamic_cast<const NumberedRecord*>(record.get())) {
        return numbered->mNumber;
    }
    return record->GetTypeId() == PipeDone::TypeName() ? -1 : -2;
}

} // namespace Varnel::Graph::PipeTesting
