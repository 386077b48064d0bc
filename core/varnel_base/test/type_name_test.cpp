#include "varnel_base/type_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>

namespace Varnel {
namespace {

struct DefinedOutside {
    static TypeId TypeName();
};
VARNEL_DEFINE_TYPE_NAME(DefinedOutside, "Varnel::Testing::DefinedOutside")

struct DefinedInside {
    VARNEL_TYPE_NAME("Varnel::Testing::DefinedInside")
};

// Same text as DefinedInside: a separate class keeps a separate id.
struct SameTextInside {
    VARNEL_TYPE_NAME("Varnel::Testing::DefinedInside")
};

template <typename T>
struct Sized {
    static TypeId TypeName();
};
template <typename T>
VARNEL_DEFINE_TYPE_NAME(Sized<T>, "Varnel::Testing::Sized<" + std::to_string(sizeof(T)) + ">")

} // namespace

// Ids are compared and hashed by address, so each class must hand out one
// address on every call, holding exactly the text it was given.
TEST(TypeNameTest, EachClassHasOneStableIdWithItsExactText) {
    struct Case {
        const char* mLabel;
        TypeId (*mTypeName)();
        const char* mText;
    };
    const Case cases[] = {
        {"outside the class", &DefinedOutside::TypeName, "Varnel::Testing::DefinedOutside"},
        {"inside the class", &DefinedInside::TypeName, "Varnel::Testing::DefinedInside"},
        {"same text, other class", &SameTextInside::TypeName, "Varnel::Testing::DefinedInside"},
        {"template, 1 byte", &Sized<int8_t>::TypeName, "Varnel::Testing::Sized<1>"},
        {"template, 4 bytes", &Sized<int32_t>::TypeName, "Varnel::Testing::Sized<4>"},
    };
    std::set<TypeId> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mLabel);
        const TypeId id = c.mTypeName();
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(c.mTypeName(), id);
        EXPECT_EQ(*id, c.mText);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(cases));
}

} // namespace Varnel
