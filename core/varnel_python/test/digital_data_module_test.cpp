/*
 * Checks the Python segments that ToPython makes over a reader of one-bit digital samples. Record
 * packs runs of equal level into bytes and MakeChannel joins five records into a 3000-sample
 * channel, which the tests read through a shared reader. One test passes the whole channel to a
 * Python script and reports the strings it returns; the others check reader ownership and the
 * handling of bad input.
 */
#include "varnel_python/conversions.h"
#include "varnel_python/digital_data_module.h"

#include "varnel_python_testing/python_test_support.h"

#include "digital_data/digital_data.h"
#include "varnel_base/assertions.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

using Graph::DigitalDataCollection2;
using Graph::SampleInterval;

// A record of runs (length, level) packed eight samples a byte, first sample
// in bit 7; every length is a multiple of 8.
Graph::DigitalData Record(const std::vector<std::pair<int64_t, int>>& runs, uint8_t flags = 0)
{
    std::vector<uint8_t> packed;
    for (const auto& [length, level] : runs) {
        // All eight bits of a byte share one level, so 104 samples become 13 bytes. The division
        // drops any remainder: a length of 100 would give 12 bytes and lose four samples.
        packed.insert(packed.end(), static_cast<size_t>(length / 8), level != 0 ? 0xFF : 0x00);
    }
    Graph::DigitalData record(packed, 1, 1);
    record.SetFlags(flags);
    return record;
}

// The channel described at the top of python/digital_data_cases.py.
std::shared_ptr<DigitalDataCollection2> MakeChannel()
{
    auto collection =
        std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    auto writer = collection->GetWriter();
    writer.SetSamplingConfiguration({1000.0, Graph::GraphTime(0, 0.0)});
    // The five records hold 1600, 104, 496, 200 and 600 samples. The level is high in [800, 1000),
    // [1104, 1496), [1600, 1704), [2000, 2200) and [2400, 3000). Changing a length moves
    // everything after it, including the positions the tests use.
    writer.PushBack(Record({{800, 0}, {200, 1}, {104, 0}, {392, 1}, {104, 0}}));
    writer.PushBack(Record({{104, 1}}, 1));
    writer.PushBack(Record({{296, 0}, {200, 1}}));
    writer.PushBack(Record({{200, 0}}, 1));
    writer.PushBack(Record({{600, 1}}));
    return collection;
}

template <typename Body> void InSpace(Body&& body)
{
    ModuleSpace space = StartedManager().CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    space.Enter(&error, [&](ModuleSpace::Active& active) { body(active); });
    ASSERT_FALSE(error) << error->value;
}

TEST(DigitalDataModuleTest, PythonCases)
{
    auto collection = MakeChannel();
    auto reader = std::make_shared<DigitalDataCollection2::Reader>(collection->GetReader());
    // Stops early if the records no longer add up to 3000, because the script is written for this
    // layout.
    ASSERT_EQ(reader->GetSampleInterval().mEnd, 3000);
    InSpace([&](ModuleSpace::Active& active) {
        py::object whole = ToPython(reader, reader->GetSampleInterval());
        py::module_ cases = active.LoadModule(std::filesystem::path(VARNEL_TEST_PYTHON_DIR) /
                                              "digital_data_cases.py");
        for (const auto& failure : cases.attr("run")(whole).cast<std::vector<std::string>>()) {
            ADD_FAILURE() << failure;
        }
    });
}

// Segments and iterators keep the reader: they stay readable after the
// caller and the collection let go of it.
TEST(DigitalDataModuleTest, SegmentsKeepTheirReader)
{
    auto collection = MakeChannel();
    auto reader = std::make_shared<DigitalDataCollection2::Reader>(collection->GetReader());
    std::weak_ptr<DigitalDataCollection2::Reader> watch = reader;
    InSpace([&](ModuleSpace::Active&) {
        // Moving the pointer leaves the test without a share, so from here on only Python objects
        // can keep the reader alive.
        py::object segment = ToPython(std::move(reader), SampleInterval{1000, 2000});
        py::object iterator = segment.attr("__iter__")();
        segment = py::none();
        EXPECT_FALSE(watch.expired());
        py::object first = iterator.attr("__next__")();
        // Element 1 of the item is the level: sample 1000 opens the low run [1000, 1104), so it
        // must be false.
        EXPECT_FALSE(first.cast<py::tuple>()[1].cast<bool>());
        iterator = py::none();
        // `first` still exists at this point, so an item must not hold the reader either.
        EXPECT_TRUE(watch.expired());
    });
}

// Both checks come before any Python object is made.
TEST(DigitalDataModuleDeathTest, ConversionChecksItsInputs)
{
    auto collection = MakeChannel();
    auto reader = std::make_shared<DigitalDataCollection2::Reader>(collection->GetReader());
    // One interval ends a sample past 3000, the other begins a sample before 0.
    for (SampleInterval outside : {SampleInterval{0, 3001}, SampleInterval{-1, 10}}) {
        EXPECT_DEATH(
            {
                SetAssertionCallback([](const AssertionInfo& info) { std::cerr << info.text; });
                (void)ToPython(reader, outside);
            },
            "Assert: reader->GetSampleInterval\\(\\)\\.Contains");
    }
    // This collection gets neither a sampling configuration nor records. Even an empty interval
    // then ends in a C++ exception, not in an assertion.
    auto unconfigured =
        std::make_shared<DigitalDataCollection2>(DigitalDataCollection2::DefaultConfiguration());
    auto emptyReader = std::make_shared<DigitalDataCollection2::Reader>(unconfigured->GetReader());
    EXPECT_THROW((void)ToPython(emptyReader, SampleInterval{0, 0}), std::bad_optional_access);
}

} // namespace
} // namespace Varnel::Python
