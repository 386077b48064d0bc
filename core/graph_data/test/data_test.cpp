/*
 * Checks the type name and byte size that data records report through their common base. One table
 * drives the check over default-made records; two more tests show that a copy keeps its type name
 * and that the size of a calibration record does not grow with its contents.
 */
#include "graph_data/calibration_data.h"
#include "graph_data/data.h"
#include "graph_data/owned_span.h"
#include "graph_data/sampling_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

struct RecordCase {
    std::string mName;
    // A factory stands here instead of a finished record because the table is filled from an
    // initializer list, which copies its elements, and a unique_ptr cannot be copied.
    std::function<std::unique_ptr<Data>()> mMake;
    TypeId mTypeName;
    std::string mExpectedTypeName;
    uint64_t mExpectedSize;
};

std::vector<RecordCase> RecordCases() {
    return {
        {"PipeDone", [] { return std::make_unique<PipeDone>(); }, PipeDone::TypeName(), "PipeDone",
         0},
        {"SamplingConfigurationData", [] { return std::make_unique<SamplingConfigurationData>(); },
         SamplingConfigurationData::TypeName(), "Varnel::Graph::SamplingConfigurationData", 64},
        {"DisaggregatorSettingsData", [] { return std::make_unique<DisaggregatorSettingsData>(); },
         DisaggregatorSettingsData::TypeName(), "Varnel::Graph::DisaggregatorSettingsData", 1224},
        {"CalibrationData", [] { return std::make_unique<CalibrationData>(); },
         CalibrationData::TypeName(), "Varnel::Graph::CalibrationData", 112},
        {"empty OwnedSpan<uint8_t>", [] { return std::make_unique<OwnedSpan<uint8_t>>(); },
         OwnedSpan<uint8_t>::TypeName(), "Varnel::Graph::OwnedSpan<uint8_t>", 0},
    };
}

// Every instance carries its class's static name, and the accounting sizes
// are the fixed values the pipes and mailboxes add up.
TEST(DataTest, DefaultRecordsCarryTheirClassNameAndSize) {
    for (const RecordCase& recordCase : RecordCases()) {
        SCOPED_TRACE(recordCase.mName);
        const std::unique_ptr<Data> record = recordCase.mMake();
        EXPECT_EQ(record->GetTypeId(), recordCase.mTypeName);
        // The identifier is compared above with the class's own, so a wrong name shared by class
        // and instance would pass there. The literal text catches it.
        EXPECT_EQ(TypeNameOrEmpty(record->GetTypeId()), recordCase.mExpectedTypeName);
        EXPECT_EQ(record->SizeInBytes(), recordCase.mExpectedSize);
    }
}

TEST(DataTest, CopiesKeepTheTypeName) {
    SamplingConfigurationData original(SamplingConfiguration{1e6, GraphTime(5, 0.5)});
    const SamplingConfigurationData copy = original;
    EXPECT_EQ(copy.GetTypeId(), SamplingConfigurationData::TypeName());
    EXPECT_EQ(copy.mSamplingConfiguration, original.mSamplingConfiguration);
}

// The size is an estimate of the record itself: heap contents are not counted.
TEST(DataTest, CalibrationSizeIgnoresItsContents) {
    CalibrationData data;
    data.mCalibration.mFullScaleVoltageRanges.resize(1000);
    data.mCalibration.mCalibrationSets[1e6].resize(1000);
    // With 1000 entries in each of two containers the result is still 112, the figure the table
    // above expects for a default record.
    EXPECT_EQ(data.SizeInBytes(), 112u);
}

} // namespace
} // namespace Varnel::Graph
