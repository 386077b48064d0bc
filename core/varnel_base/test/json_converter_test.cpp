/*
 * Exercises the registry that picks a converter for an object and lets it write or read that
 * object as JSON. Writing finds the converter by the object's type id, which is an address, and
 * reading finds it by the text of the "type" member. The small object types and their Serialize
 * specialisations are the material; the fixture registers converters for three of them and owns
 * the document that its transfers allocate from or read. The remaining tests use a registry or
 * converter of their own to look at registration order, equal names and direct use.
 */
#include "varnel_base/json_converter.h"

#include "varnel_base/type_name.h"

#include "json_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Varnel {
namespace ConverterTest {

struct Setting final : ConvertableObject {
    Setting() : ConvertableObject(TypeName()) {}
    VARNEL_TYPE_NAME("Varnel::Graph::Setting")
    std::string mLabel;
    int32_t mValue = 0;
};

struct Action final : ConvertableObject {
    Action() : ConvertableObject(TypeName()) {}
    VARNEL_TYPE_NAME("Varnel::Graph::Action")
    bool mEnabled = false;
};

// Another class whose type name text equals Setting's, under its own id.
struct SettingTwin final : ConvertableObject {
    SettingTwin() : ConvertableObject(TypeName()) {}
    VARNEL_TYPE_NAME("Varnel::Graph::Setting")
};

// A class with the empty type id.
struct Anonymous final : ConvertableObject {
    // A null id has no name, so a failed lookup for this class ends its message with nothing after
    // the colon.
    Anonymous() : ConvertableObject(nullptr) {}
};

// A request that carries another object of any kind, transferred through
// the registry (as a route action carries its action).
struct Envelope final : ConvertableObject {
    Envelope() : ConvertableObject(TypeName()) {}
    VARNEL_TYPE_NAME("Varnel::Graph::Envelope")
    std::unique_ptr<ConvertableObject> mPayload;
};

} // namespace ConverterTest

using namespace ConverterTest;

// One function serves both directions, since the SerializeData decides whether a field is written
// or read. The order of the calls is the order of the members in the JSON text. The
// specialisations stand in the Varnel namespace, ahead of the first SerializeConverter that uses
// them, because the language requires a specialisation to be declared before a use that would
// instantiate the template.
template <>
void Serialize<Setting>(Setting& target, SerializeData& data) {
    SerializeField(target.mLabel, "/label", data);
    SerializeField(target.mValue, "/value", data);
}

template <>
void Serialize<Action>(Action& target, SerializeData& data) {
    SerializeField(target.mEnabled, "/enabled", data);
}

// There are no fields, so the type member alone is enough to read a twin.
template <>
void Serialize<SettingTwin>(SettingTwin& /*target*/, SerializeData& /*data*/) {}

namespace {

using Testing::ErrorOf;
using Testing::JsonText;

class EnvelopeConverter final : public JsonConverter {
public:
    EnvelopeConverter() : JsonConverter(Envelope::TypeName()) {}
    // Shows what a converter must do when an object owns another one of unknown class. Reading
    // needs a new Envelope before anything can be filled in, while writing uses the object passed
    // in. The type id comes before the payload in both directions, so the JSON starts with "type"
    // and a wrong type is noticed before the payload is touched.
    void Transfer(std::unique_ptr<ConvertableObject>& object, SerializeData& data,
                  JsonConverterRegistry& registry) override {
        if (!data.IsWriting()) {
            object.release();
            object.reset(new Envelope());
        }
        auto& envelope = dynamic_cast<Envelope&>(*object);
        SerializeTypeId(envelope, data);
        // The payload needs a SerializeData of its own because the registry transfers a whole
        // object, with its own "type". Writing builds the child first, from the same allocator as
        // the parent so that both belong to one document, and attaches it afterwards. Reading goes
        // the other way round: it fetches the member, then transfers it. The 8 is the length of
        // "/payload", slash included.
        if (data.IsWriting()) {
            SerializeData child(data.GetAllocator());
            registry.Transfer(envelope.mPayload, child);
            Detail::WriteMember(data, "/payload", 8, child);
        } else {
            SerializeData child = Detail::ReadMember(data, "/payload", 8);
            registry.Transfer(envelope.mPayload, child);
        }
    }
};

// A converter that counts its instances, to see duplicates destroyed.
class CountingConverter final : public JsonConverter {
public:
    explicit CountingConverter(std::atomic<int>& alive)
        : JsonConverter(Setting::TypeName()), mAlive(alive) {
        ++mAlive;
    }
    ~CountingConverter() override { --mAlive; }
    void Transfer(std::unique_ptr<ConvertableObject>&, SerializeData&,
                  JsonConverterRegistry&) override {}

private:
    // Only a reference is held, so the counter has to outlive every converter that counts in it.
    std::atomic<int>& mAlive;
};

// A converter that is not a JSON converter.
class OtherConverter final : public Converter {
public:
    OtherConverter() : Converter(Action::TypeName()) {}
};

class JsonConverterRegistryTest : public ::testing::Test {
protected:
    // AddConverters takes the pointers out of the vector, so the registry owns the converters from
    // here on. SettingTwin and Anonymous get none, and the test of writing without a converter
    // depends on that.
    JsonConverterRegistryTest() {
        std::vector<std::unique_ptr<Converter>> converters;
        converters.push_back(std::make_unique<SerializeConverter<Setting>>());
        converters.push_back(std::make_unique<SerializeConverter<Action>>());
        converters.push_back(std::make_unique<EnvelopeConverter>());
        mRegistry.AddConverters(converters);
    }

    std::string Write(std::unique_ptr<ConvertableObject>& object) {
        SerializeData data(&mDocument.GetAllocator());
        mRegistry.Transfer(object, data);
        return data.GetValue() == nullptr ? "<none>" : JsonText(*data.GetValue());
    }

    // Leaves the parsed text in mDocument, and several tests read it from there a second time. The
    // function returns void because ASSERT_FALSE needs that; when it fails it leaves only this
    // function, not the test that called it.
    void Read(const std::string& text, std::unique_ptr<ConvertableObject>& object) {
        mDocument.Parse(text.c_str());
        ASSERT_FALSE(mDocument.HasParseError()) << text;
        // The constructor argument selects the direction: a pointer to a const value means
        // reading, a pointer to an allocator means writing. The cast picks the first of these, as
        // a Document is itself a Value.
        SerializeData data(&static_cast<const rapidjson::Value&>(mDocument));
        mRegistry.Transfer(object, data);
    }

    rapidjson::Document mDocument;
    JsonConverterRegistry mRegistry;
};

TEST_F(JsonConverterRegistryTest, WritesTypeFirstAndReadsByTypeName) {
    auto setting = std::make_unique<Setting>();
    setting->mLabel = "threshold";
    setting->mValue = 3;
    std::unique_ptr<ConvertableObject> object = std::move(setting);
    const std::string text = Write(object);
    EXPECT_EQ(text, R"({"type":"Varnel::Graph::Setting","label":"threshold","value":3})");

    std::unique_ptr<ConvertableObject> back;
    Read(text, back);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetTypeId(), Setting::TypeName());
    const auto& read = dynamic_cast<const Setting&>(*back);
    EXPECT_EQ(read.mLabel, "threshold");
    EXPECT_EQ(read.mValue, 3);

    std::shared_ptr<const ConvertableObject> shared;
    // Reads the document that Read has just parsed once more, this time into a shared pointer to a
    // const object.
    SerializeData data(&static_cast<const rapidjson::Value&>(mDocument));
    mRegistry.Transfer(shared, data);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(dynamic_cast<const Setting&>(*shared).mValue, 3);

    // Writing from the shared pointer has to give the same text as writing from the unique pointer
    // did, type member first.
    SerializeData writing(&mDocument.GetAllocator());
    mRegistry.Transfer(shared, writing);
    EXPECT_EQ(JsonText(*writing.GetValue()), text);
}

TEST_F(JsonConverterRegistryTest, NestedObjectsGoThroughTheRegistry) {
    auto envelope = std::make_unique<Envelope>();
    auto action = std::make_unique<Action>();
    action->mEnabled = true;
    envelope->mPayload = std::move(action);
    std::unique_ptr<ConvertableObject> object = std::move(envelope);
    const std::string text = Write(object);
    // Each level carries its own "type", which is what lets the reader find the Action converter
    // for the payload without knowing its class beforehand.
    EXPECT_EQ(text, R"({"type":"Varnel::Graph::Envelope",)"
                    R"("payload":{"type":"Varnel::Graph::Action","enabled":true}})");

    std::unique_ptr<ConvertableObject> back;
    Read(text, back);
    const auto& payload = *dynamic_cast<const Envelope&>(*back).mPayload;
    EXPECT_TRUE(dynamic_cast<const Action&>(payload).mEnabled);
}

TEST_F(JsonConverterRegistryTest, FailuresLeaveTheTargetAsItWas) {
    struct Case {
        const char* mJson;
        std::string mExpected;
    };
    // The cases fail at successive stages. The first names a type nobody registered and the second
    // has no type to look up. The third finds its converter and has a valid label, then meets a
    // string where the integer should be, so a partly read Setting must not reach the caller. The
    // long type spelling in the second message is that of libstdc++, which ties the case to that
    // library.
    const std::vector<Case> cases = {
        {R"({"type":"Varnel::Graph::Unknown"})",
         "runtime_error: Could not find appropriate Converter for provided JSON type: "
         "Varnel::Graph::Unknown"},
        {R"({"label":"x"})",
         "VarnelException: json value is not present for IsRapidJsonType<std::__cxx11::"
         "basic_string<char, std::char_traits<char>, std::allocator<char> >>"},
        {R"({"type":"Varnel::Graph::Setting","label":"x","value":"y"})",
         "VarnelException: json value is not an IsRapidJsonType<int>. It's a String"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mJson);
        auto original = std::make_unique<Action>();
        // The raw address is kept before ownership moves on, so the check below proves that the
        // very same object is still there, and not just some object.
        ConvertableObject* const before = original.get();
        std::unique_ptr<ConvertableObject> object = std::move(original);
        EXPECT_EQ(ErrorOf([&] { Read(test.mJson, object); }), test.mExpected);
        EXPECT_EQ(object.get(), before);

        std::shared_ptr<const ConvertableObject> shared = std::make_shared<Action>();
        const ConvertableObject* const sharedBefore = shared.get();
        EXPECT_EQ(ErrorOf([&] {
                      // The failed Read above had already parsed its text, so mDocument holds this
                      // case's JSON and the shared pointer overload meets the same fault.
                      SerializeData data(&static_cast<const rapidjson::Value&>(mDocument));
                      mRegistry.Transfer(shared, data);
                  }),
                  test.mExpected);
        EXPECT_EQ(shared.get(), sharedBefore);
    }
}

TEST_F(JsonConverterRegistryTest, WritingAnObjectWithoutConverterWritesNothing) {
    std::unique_ptr<ConvertableObject> object = std::make_unique<SettingTwin>();
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    // Found by id, not by name: the twin's equal name does not help.
    EXPECT_EQ(ErrorOf([&] { mRegistry.Transfer(object, data); }),
              "runtime_error: Could not find appropriate Converter for provided JSON type: "
              "Varnel::Graph::Setting");
    // The lookup fails before anything is written, so not even a lone type member is left behind.
    EXPECT_EQ(data.GetValue(), nullptr);

    std::unique_ptr<ConvertableObject> anonymous = std::make_unique<Anonymous>();
    EXPECT_EQ(ErrorOf([&] { mRegistry.Transfer(anonymous, data); }),
              "runtime_error: Could not find appropriate Converter for provided JSON type: ");
}

TEST(JsonConverterRegistryRegistrationTest, FirstRegistrationOfAnIdWins) {
    // Declared before the registry because locals are destroyed in reverse order: the surviving
    // converter decrements this counter when the registry goes.
    std::atomic<int> alive = 0;
    JsonConverterRegistry registry;
    auto first = std::make_unique<CountingConverter>(alive);
    JsonConverter* const firstPointer = first.get();
    registry.AddConverter(std::move(first));
    registry.AddConverter(std::make_unique<CountingConverter>(alive));
    EXPECT_EQ(alive, 1);  // the duplicate was destroyed
    // Lookup by id and lookup by text are separate paths, and both must still lead to the first
    // converter after the duplicate was refused.
    EXPECT_EQ(&registry.FindConverter(Setting::TypeName()), firstPointer);
    EXPECT_EQ(&registry.FindConverter("Varnel::Graph::Setting"), firstPointer);
}

TEST(JsonConverterRegistryRegistrationTest, EqualNamesKeepBothIdsAndTheFirstName) {
    JsonConverterRegistry registry;
    registry.AddConverter(std::make_unique<SerializeConverter<SettingTwin>>());
    registry.AddConverter(std::make_unique<SerializeConverter<Setting>>());
    // Two ids with one name: lookup by id keeps the converters apart, whereas the name can lead to
    // only one of them, the one registered first. With the two registrations swapped, the name
    // would lead to the Setting converter.
    JsonConverter& twin = registry.FindConverter(SettingTwin::TypeName());
    JsonConverter& setting = registry.FindConverter(Setting::TypeName());
    EXPECT_NE(&twin, &setting);
    EXPECT_EQ(&registry.FindConverter("Varnel::Graph::Setting"), &twin);

    // Reading by that name creates the twin; the converter's own type check
    // passes because the names are equal.
    rapidjson::Document document;
    document.Parse(R"({"type":"Varnel::Graph::Setting"})");
    SerializeData data(&static_cast<const rapidjson::Value&>(document));
    std::unique_ptr<ConvertableObject> object;
    registry.Transfer(object, data);
    EXPECT_EQ(object->GetTypeId(), SettingTwin::TypeName());
}

TEST(JsonConverterRegistryRegistrationTest, AddConvertersStopsAtAForeignConverter) {
    JsonConverterRegistry registry;
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<SerializeConverter<Setting>>());
    converters.push_back(std::make_unique<OtherConverter>());
    converters.push_back(std::make_unique<SerializeConverter<Action>>());
    EXPECT_EQ(ErrorOf([&] { registry.AddConverters(converters); }),
              "runtime_error: UniquePtrCast failed");
    // The converters are handled one by one and nothing is rolled back. The first has moved into
    // the registry and stays registered. The refused one has left the vector too, so the caller
    // cannot get it back, and the third was never reached and still belongs to the vector.
    EXPECT_EQ(converters[0], nullptr);
    EXPECT_EQ(converters[1], nullptr);
    EXPECT_NE(converters[2], nullptr);
    EXPECT_NO_THROW((void)registry.FindConverter(Setting::TypeName()));
    EXPECT_EQ(ErrorOf([&] { (void)registry.FindConverter(Action::TypeName()); }),
              "runtime_error: Could not find appropriate Converter for provided JSON type: "
              "Varnel::Graph::Action");

    EXPECT_EQ(ErrorOf([&] { registry.AddConverter(nullptr); }),
              "runtime_error: Cannot UniquePtrCast nullptr");
}

TEST(SerializeConverterTest, DirectReadChecksTheTypeName) {
    SerializeConverter<Setting> converter;
    // Stays empty. It is passed only because Transfer asks for a registry, and Setting has no
    // nested object that would need a lookup.
    JsonConverterRegistry registry;
    rapidjson::Document document;
    document.Parse(R"({"type":"Varnel::Graph::Action","label":"x","value":1})");
    SerializeData data(&static_cast<const rapidjson::Value&>(document));
    std::unique_ptr<ConvertableObject> object;
    // Calling the converter directly skips the lookup by name, so its own check of the type member
    // is what must stop JSON meant for another class.
    EXPECT_EQ(ErrorOf([&] { converter.Transfer(object, data, registry); }),
              "runtime_error: serialization: incorrect type id. expected: "
              "Varnel::Graph::Setting, actual: Varnel::Graph::Action");

    std::unique_ptr<ConvertableObject> wrongClass = std::make_unique<Action>();
    SerializeData writing(&document.GetAllocator());
    // Writing has no type text to compare, so here an object of the wrong class is caught by a
    // failing reference cast.
    EXPECT_THROW(converter.Transfer(wrongClass, writing, registry), std::bad_cast);
    EXPECT_EQ(converter.GetTypeName(), "Varnel::Graph::Setting");
}

TEST(ConvertableObjectTest, CopiesShareTheTypeId) {
    Setting original;
    // The id belongs to the class and the copy carries the same address, so a registry finds the
    // same converter for both.
    Setting copy = original;
    EXPECT_EQ(copy.GetTypeId(), Setting::TypeName());
    EXPECT_EQ(TypeNameOrEmpty(copy.GetTypeId()), "Varnel::Graph::Setting");
    EXPECT_EQ(TypeNameOrEmpty(nullptr), "");
    // Ids compare by address: an equal text elsewhere is another id.
    const std::string sameText = "Varnel::Graph::Setting";
    EXPECT_NE(Setting::TypeName(), &sameText);
}

TEST(UniquePtrCastTest, MovesOwnershipOnlyOnSuccess) {
    std::unique_ptr<ConvertableObject> source = std::make_unique<Action>();
    // A failed cast must leave the object with the source, otherwise it would be lost along with
    // the exception. The same source is then cast successfully, and only that empties it.
    EXPECT_THROW(UniquePtrCast<Setting>(source), std::runtime_error);
    ASSERT_NE(source, nullptr);
    std::unique_ptr<Action> action = UniquePtrCast<Action>(source);
    EXPECT_EQ(source, nullptr);
    EXPECT_NE(action, nullptr);
}

} // namespace
} // namespace Varnel
