/*
 * Fixes the ownership rules of a typed view over memory that somebody else allocated. A release
 * function runs once, when the last owner goes; moving a record passes that duty on, and an empty
 * span has no such duty. The release functions here only count calls or note the pointer, because
 * the buffers live on the stack, and the counts are read after the reset or scope end that
 * destroys the record.
 */
#include "graph_data/owned_span.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

template <typename T>
std::string NameOf() {
    return *OwnedSpan<T>::TypeName();
}

TEST(OwnedSpanTest, TypeNamesSpellTheElementType) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {NameOf<int8_t>(), "Varnel::Graph::OwnedSpan<int8_t>"},
        {NameOf<uint8_t>(), "Varnel::Graph::OwnedSpan<uint8_t>"},
        {NameOf<int16_t>(), "Varnel::Graph::OwnedSpan<int16_t>"},
        {NameOf<uint16_t>(), "Varnel::Graph::OwnedSpan<uint16_t>"},
        {NameOf<int32_t>(), "Varnel::Graph::OwnedSpan<int32_t>"},
        {NameOf<uint32_t>(), "Varnel::Graph::OwnedSpan<uint32_t>"},
        {NameOf<float>(), "Varnel::Graph::OwnedSpan<float>"},
        {NameOf<double>(), "Varnel::Graph::OwnedSpan<double>"},
        {NameOf<int64_t>(), "Varnel::Graph::OwnedSpan<int64_t>"},
        {NameOf<uint64_t>(), "Varnel::Graph::OwnedSpan<uint64_t>"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
    const OwnedSpan<uint8_t> instance;
    EXPECT_EQ(instance.GetTypeId(), OwnedSpan<uint8_t>::TypeName());
}

TEST(OwnedSpanTest, WrapsForeignMemoryAndReleasesItOnceWithTheLastReference) {
    uint8_t buffer[20] = {};
    int releases = 0;
    uint8_t* releasedPointer = nullptr;
    auto record = std::make_shared<const OwnedSpan<uint8_t>>(buffer, sizeof(buffer), [&](uint8_t* p) {
        ++releases;
        releasedPointer = p;
    });
    EXPECT_EQ(record->GetSpan().data(), buffer);
    EXPECT_EQ(record->SizeInBytes(), 20u);

    // A second reference, held through the base type. Dropping the first must release nothing, and
    // dropping this one must still reach the span's own cleanup.
    std::shared_ptr<const Data> shared = record;
    record.reset();
    EXPECT_EQ(releases, 0);
    shared.reset();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(releasedPointer, buffer);
}

TEST(OwnedSpanTest, SizeCountsBytesForWiderElements) {
    uint32_t words[4] = {};
    // The length is in elements, so 4 elements of 4 bytes make 16 bytes. A null release function
    // is accepted even with real memory behind the span.
    const OwnedSpan<uint32_t> span(words, 4, nullptr);
    EXPECT_EQ(span.SizeInBytes(), 16u);
}

TEST(OwnedSpanTest, EmptySpanNeverCallsRelease) {
    int releases = 0;
    {
        // The inner scope destroys the span before the count is checked; the release function is
        // supplied but must stay unused.
        const OwnedSpan<uint8_t> empty(nullptr, 0, [&](uint8_t*) { ++releases; });
    }
    EXPECT_EQ(releases, 0);
}

// The vector's storage is handed over as it is, not copied; moving the record
// moves the ownership with it.
TEST(OwnedSpanTest, VectorIsWrappedWithoutCopyingAndFreedWithTheRecord) {
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    const uint8_t* storage = bytes.data();
    auto record = std::make_unique<OwnedSpan<uint8_t>>(std::move(bytes));
    EXPECT_EQ(record->GetSpan().data(), storage);
    EXPECT_EQ(record->SizeInBytes(), 5u);
    EXPECT_EQ(record->GetSpan()[4], 5);

    OwnedSpan<uint8_t> moved(std::move(*record));
    EXPECT_EQ(moved.GetSpan().data(), storage);
    EXPECT_TRUE(record->GetSpan().empty());
    record.reset();  // the moved-from record releases nothing
    // Read after the source record is destroyed, so the storage must belong to the new record by
    // now.
    EXPECT_EQ(moved.GetSpan()[0], 1);
}

TEST(OwnedSpanTest, MovedFromRecordDoesNotReleaseAgain) {
    uint8_t buffer[4] = {};
    int releases = 0;
    {
        OwnedSpan<uint8_t> original(buffer, 4, [&](uint8_t*) { ++releases; });
        // Both records are destroyed at the closing brace, this one first and then the original,
        // yet the count must be 1 and not 2.
        OwnedSpan<uint8_t> moved(std::move(original));
        EXPECT_EQ(moved.GetTypeId(), OwnedSpan<uint8_t>::TypeName());
    }
    EXPECT_EQ(releases, 1);
}

} // namespace
} // namespace Varnel::Graph
