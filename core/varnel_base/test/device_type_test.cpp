/*
 * Checks the reflected device enum from one table of expected rows, then the same macro on an enum
 * inside a class. Identifiers and display names are two separate sets of text with different
 * failure rules: an unknown identifier throws, an unknown display name gives nullopt, and asking
 * for the display name of Unknown ends the process. The cases that end the process run as death
 * tests.
 */
#include "varnel_base/device_type.h"

#include "death_test_style.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace Varnel {
namespace {

struct DeviceTypeRow {
    DeviceType mType;
    const char* mIdentifier;
    int64_t mValue;
    const char* mDisplayName;  // null: none
};

// Rows must follow the declaration order of the enum, because the first test compares them by
// index. Index and value differ: the values jump from 1 to 4 and from 7 to 12, so Kavro4 has index
// 2 and value 4.
const DeviceTypeRow kRows[] = {
    {DeviceType::Kavro, "Kavro", 0, "Kavro"},
    {DeviceType::Kavro16, "Kavro16", 1, "Kavro16"},
    {DeviceType::Kavro4, "Kavro4", 4, "Kavro 4"},
    {DeviceType::Kavro8, "Kavro8", 5, "Kavro 8"},
    {DeviceType::KavroPro8, "KavroPro8", 6, "Kavro Pro 8"},
    {DeviceType::KavroPro16, "KavroPro16", 7, "Kavro Pro 16"},
    {DeviceType::Mso, "Mso", 12, "Kavro MSO"},
    {DeviceType::Unknown, "Unknown", 100, nullptr},
};

// Returns the text of the std::runtime_error thrown by the callable. A missing throw shows up as a
// text mismatch, and exceptions of other types pass through to the test framework.
template <typename F>
std::string RuntimeErrorText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

TEST(DeviceTypeTest, TablesKeepDeclarationOrderAndNumbers) {
    static_assert(std::is_same_v<std::underlying_type_t<DeviceType>, int64_t>);
    // The counts must agree before one index is used for both tables, so a mismatch stops the test
    // here.
    ASSERT_EQ(DeviceType_impl::Count(), std::size(kRows));
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        SCOPED_TRACE(kRows[i].mIdentifier);
        EXPECT_EQ(DeviceType_impl::NameAt(i), kRows[i].mIdentifier);
        EXPECT_EQ(DeviceType_impl::ValueAt(i), kRows[i].mType);
        EXPECT_EQ(static_cast<int64_t>(kRows[i].mType), kRows[i].mValue);
    }
}

TEST(DeviceTypeTest, IdentifiersConvertBothWays) {
    for (const DeviceTypeRow& row : kRows) {
        SCOPED_TRACE(row.mIdentifier);
        EXPECT_EQ(DeviceType_impl::ToString(row.mType), row.mIdentifier);
        EXPECT_EQ(DeviceType_impl::ToStdString(row.mType), row.mIdentifier);
        EXPECT_EQ(DeviceType_impl::FromString(row.mIdentifier), row.mType);
        EXPECT_EQ(fmt::format("{}", row.mType), row.mIdentifier);
    }
    // Width and alignment apply to the identifier: three letters in a field of six get three
    // spaces in front.
    EXPECT_EQ(fmt::format("[{:>6}]", DeviceType::Mso), "[   Mso]");
}

TEST(DeviceTypeTest, UnknownIdentifiersAndValuesThrow) {
    // These are near misses: a trailing space, another case, a display name, and a valid
    // identifier with a letter added.
    for (const char* text : {"Mso ", "MSO", "", "Kavro 4", "Kavro16x"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RuntimeErrorText([&] { (void)DeviceType_impl::FromString(text); }), "No such value");
    }
    // Eight entries use the indices 0 to 7, so 8 is the first one outside. The value 3 used below
    // lies in the gap between 1 and 4.
    EXPECT_EQ(RuntimeErrorText([] { (void)DeviceType_impl::ValueAt(8); }), "No such value");
    EXPECT_EQ(RuntimeErrorText([] { (void)DeviceType_impl::ToString(static_cast<DeviceType>(3)); }),
              "No such string");
    EXPECT_EQ(RuntimeErrorText([] { (void)fmt::format("{}", static_cast<DeviceType>(3)); }), "No such string");
}

TEST(DeviceTypeTest, DisplayNamesConvertBothWays) {
    for (const DeviceTypeRow& row : kRows) {
        // Asking for a display name that does not exist ends the process, so that row is left to
        // the death test.
        if (row.mDisplayName == nullptr) {
            continue;
        }
        SCOPED_TRACE(row.mIdentifier);
        EXPECT_EQ(DeviceTypeToString(row.mType), row.mDisplayName);
        EXPECT_EQ(DeviceTypeFromString(row.mDisplayName), row.mType);
    }
}

TEST(DeviceTypeTest, DisplayNameLookupIsExact) {
    // Identifiers are not accepted here, and spacing counts: Kavro16 is shown without a space but
    // Kavro 4 with one.
    for (const char* text : {"Kavro 16", "kavro 4", "Kavro4", "Mso", "Unknown", "", "Kavro Pro 8 "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DeviceTypeFromString(text), std::nullopt);
    }
}

TEST(DeviceTypeTest, UnknownHasNoDisplayName) {
    UseThreadsafeDeathTests();
    // Logging has to be redirected inside the statement, since the pattern is matched against the
    // standard error of the child process.
    EXPECT_DEATH(
        {
            LogToStderr();
            (void)DeviceTypeToString(DeviceType::Unknown);
        },
        "Assert: Should not have a missing device type; missing type: Unknown : false");
    // A value that is no enumerator fails while formatting the message.
    EXPECT_EQ(RuntimeErrorText([] { (void)DeviceTypeToString(static_cast<DeviceType>(3)); }), "No such string");
}

TEST(DeviceTypeTest, NameIndexBeyondTheTableIsFatal) {
    UseThreadsafeDeathTests();
    // ValueAt throws for the same index 8, while NameAt ends the process.
    EXPECT_DEATH((void)DeviceType_impl::NameAt(8), "");
}

// A reflected enum declared inside a class, with implicit values.
struct Holder {
    // Entries without a number continue from the one before: Low is 0, High 1, Floating 7 and
    // AfterFloating 8.
    VARNEL_REFLECTED_ENUM(Level, int32_t, Low, High, Floating = 7, AfterFloating);
};

TEST(ReflectedEnumTest, WorksInsideAClassWithImplicitValues) {
    EXPECT_EQ(Holder::Level_impl::Count(), 4u);
    EXPECT_EQ(Holder::Level_impl::NameAt(3), "AfterFloating");
    EXPECT_EQ(Holder::Level_impl::ValueAt(3), 8);
    EXPECT_EQ(EnumFromString<Holder::Level>("High"), Holder::Level::High);
    EXPECT_EQ(EnumToString(Holder::Level::Floating), "Floating");
    EXPECT_EQ(fmt::format("{}", Holder::Level::Low), "Low");
    static_assert(ReflectedEnum<Holder::Level>);
    // std::byte is an enum as well, so the concept has to tell reflected enums from ordinary ones.
    static_assert(!ReflectedEnum<std::byte>);
}

} // namespace
} // namespace Varnel
