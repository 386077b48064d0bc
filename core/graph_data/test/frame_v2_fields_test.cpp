#include "graph_data/frame_v2_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Graph {
namespace {

// Texts longer than the small-string room, so that a field owns heap memory
// and a leak or double free shows under the sanitizers.
FrameV2Field MakeField(int i)
{
    return {"field name long enough for the heap " + std::to_string(i),
            "field text long enough for the heap " + std::to_string(i)};
}

std::vector<FrameV2Field> MakeFields(int count)
{
    std::vector<FrameV2Field> fields;
    for (int i = 0; i < count; ++i) {
        fields.push_back(MakeField(i));
    }
    return fields;
}

// Raw memory a test lends to a list, as a frame page does.
struct LentMemory {
    explicit LentMemory(std::size_t count)
        : mBytes(std::make_unique<std::byte[]>(count * sizeof(FrameV2Field))), mCount(count)
    {
    }
    [[nodiscard]] FrameV2Field* Fields() const { return reinterpret_cast<FrameV2Field*>(mBytes.get()); }
    [[nodiscard]] bool Holds(const FrameV2Field* field) const { return field >= Fields() && field < Fields() + mCount; }

    std::unique_ptr<std::byte[]> mBytes;
    std::size_t mCount;
};

enum class Storage { InPlace, Heap, Lent };

struct StorageCase {
    const char* mName;
    Storage mStorage;
    int mCount;
};

const StorageCase kStorageCases[] = {
    {"empty in place", Storage::InPlace, 0}, {"one in place", Storage::InPlace, 1},
    {"full in place", Storage::InPlace, 2},  {"heap", Storage::Heap, 5},
    {"lent, two", Storage::Lent, 2},         {"lent, five", Storage::Lent, 5},
};

// Fills `list` with `count` fields in the case's storage; `lent` must
// outlive the list.
void Fill(FrameV2Fields& list, const StorageCase& test, LentMemory& lent)
{
    if (test.mStorage == Storage::Lent) {
        ASSERT_TRUE(list.UseLentStorage(lent.Fields(), lent.mCount));
    }
    for (const FrameV2Field& field : MakeFields(test.mCount)) {
        list.push_back(field);
    }
    if (test.mStorage == Storage::Lent) {
        ASSERT_TRUE(test.mCount == 0 || lent.Holds(list.data()));
    }
}

// Copies and moves keep every field in order, whatever the source's
// storage; a moved-from list is empty; lent memory is never handed to
// another list (its owner frees it).
TEST(FrameV2FieldsTest, CopiesAndMovesKeepTheFieldsAndNeverTakeLentMemory)
{
    for (const StorageCase& test : kStorageCases) {
        SCOPED_TRACE(test.mName);
        LentMemory lent(5);
        const std::vector<FrameV2Field> expected = MakeFields(test.mCount);
        FrameV2Fields source;
        Fill(source, test, lent);

        const FrameV2Fields copy(source);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), expected.begin(), expected.end()));
        EXPECT_TRUE(copy.empty() || !lent.Holds(copy.data()));
        FrameV2Fields assigned{MakeField(7)};
        assigned = source;
        EXPECT_EQ(assigned, copy);

        FrameV2Fields moved(std::move(source));
        EXPECT_EQ(moved, copy);
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(moved.empty() || !lent.Holds(moved.data()));

        Fill(source, test, lent);
        FrameV2Fields moveAssigned{MakeField(7), MakeField(8), MakeField(9)};
        moveAssigned = std::move(source);
        EXPECT_EQ(moveAssigned, copy);
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(moveAssigned.empty() || !lent.Holds(moveAssigned.data()));
    }
}

// A list filled again after clear() keeps its storage: the frame streams
// rebuild the same frames batch after batch without allocating.
TEST(FrameV2FieldsTest, ClearAndResizeKeepTheStorage)
{
    FrameV2Fields list;
    list.resize(5);
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4], FrameV2Field{});
    const FrameV2Field* storage = list.data();
    const std::size_t capacity = list.capacity();
    list.clear();
    EXPECT_TRUE(list.empty());
    list.resize(5);
    list.resize(3);
    for (const FrameV2Field& field : MakeFields(2)) {
        list.push_back(field);
    }
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(list.data(), storage);
    EXPECT_EQ(list.capacity(), capacity);
    EXPECT_EQ(list.HeapBytes(), capacity * sizeof(FrameV2Field));
}

// Growing past lent memory moves the fields to the list's own heap array;
// the lent slots are left destroyed, and the list frees only its own array.
TEST(FrameV2FieldsTest, GrowingPastLentMemoryMovesToTheHeap)
{
    LentMemory lent(3);
    FrameV2Fields list;
    ASSERT_TRUE(list.UseLentStorage(lent.Fields(), lent.mCount));
    EXPECT_EQ(list.capacity(), 3u);
    EXPECT_EQ(list.HeapBytes(), 0u);
    const std::vector<FrameV2Field> expected = MakeFields(4);
    for (const FrameV2Field& field : expected) {
        list.push_back(field);
    }
    EXPECT_FALSE(lent.Holds(list.data()));
    EXPECT_GT(list.HeapBytes(), 0u);
    EXPECT_TRUE(std::equal(list.begin(), list.end(), expected.begin(), expected.end()));
}

TEST(FrameV2FieldsTest, LentMemoryIsTakenOnlyByAnEmptyListWithoutAHeapArray)
{
    LentMemory lent(4);
    FrameV2Fields holding{MakeField(0)};
    EXPECT_FALSE(holding.UseLentStorage(lent.Fields(), lent.mCount));
    FrameV2Fields heap;
    heap.reserve(3);
    EXPECT_FALSE(heap.UseLentStorage(lent.Fields(), lent.mCount));
    FrameV2Fields empty;
    EXPECT_TRUE(empty.UseLentStorage(lent.Fields(), lent.mCount));
    EXPECT_EQ(empty.capacity(), 4u);
}

// A field of the list itself, pushed while the list grows, is copied before
// its storage moves.
TEST(FrameV2FieldsTest, PushingAFieldOfTheListItselfSurvivesGrowth)
{
    for (int count : {2, 4}) {
        SCOPED_TRACE(count);
        FrameV2Fields list;
        for (const FrameV2Field& field : MakeFields(count)) {
            list.push_back(field);
        }
        ASSERT_EQ(list.size(), list.capacity());
        list.push_back(list.front());
        EXPECT_EQ(list.back(), MakeField(0));
        FrameV2Fields moving = list;
        moving.push_back(std::move(moving[1]));
        EXPECT_EQ(moving.back(), MakeField(1));
    }
}

TEST(FrameV2FieldsTest, AtRefusesAnIndexPastTheEnd)
{
    FrameV2Fields list{MakeField(0), MakeField(1), MakeField(2)};
    EXPECT_EQ(list.at(2), MakeField(2));
    EXPECT_THROW((void)list.at(3), std::out_of_range);
    const FrameV2Fields& constant = list;
    EXPECT_THROW((void)constant.at(3), std::out_of_range);
}

} // namespace
} // namespace Varnel::Graph
