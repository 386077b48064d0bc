// Every element of the automation API file carries a comment above it: each
// message, field, oneof, enumeration, enumerator, service and method. Read
// from the file's descriptor with source information, which protoc writes
// with --include_source_info.

#include "descriptor_set.h"

#include <google/protobuf/descriptor.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

using Path = std::vector<int>;

// Field numbers of descriptor.proto that make up source paths.
constexpr int kFileMessage = 4;
constexpr int kFileEnum = 5;
constexpr int kFileService = 6;
constexpr int kMessageField = 2;
constexpr int kMessageNested = 3;
constexpr int kMessageEnum = 4;
constexpr int kMessageOneof = 8;
constexpr int kEnumValue = 2;
constexpr int kServiceMethod = 2;

// The full names of the elements without a leading comment (one that is
// more than blanks), in declaration order. Map entries and the oneofs of
// proto3 optional fields exist only in the descriptor and are left out.
class Uncommented {
 public:
  // Stores the comments by source path first, then walks the declarations and looks up each one's
  // path. A path alternates field numbers and indexes: {4, 2, 2, 0} is the first field of the
  // file's third message.
  explicit Uncommented(const pb::FileDescriptorProto& file) {
    for (const pb::SourceCodeInfo::Location& location : file.source_code_info().location()) {
      // Holds just the comment directly attached to the element; protoc keeps comments set off by
      // a blank line in leading_detached_comments, which do not count here.
      mComments[Path(location.path().begin(), location.path().end())] = location.leading_comments();
    }
    // The package "fixture" gives the prefix "fixture."; without a package, names start with the
    // element itself.
    const std::string prefix = file.package().empty() ? "" : file.package() + ".";
    for (int i = 0; i < file.message_type_size(); ++i) {
      Message(file.message_type(i), {kFileMessage, i}, prefix);
    }
    for (int i = 0; i < file.enum_type_size(); ++i) Enum(file.enum_type(i), {kFileEnum, i}, prefix);
    for (int i = 0; i < file.service_size(); ++i) {
      const pb::ServiceDescriptorProto& service = file.service(i);
      const Path path{kFileService, i};
      Check(path, prefix + service.name());
      for (int m = 0; m < service.method_size(); ++m) {
        Check(Append(path, {kServiceMethod, m}), prefix + service.name() + "." + service.method(m).name());
      }
    }
  }

  const std::vector<std::string>& Names() const { return mNames; }

 private:
  // Takes the path by value, so the caller's path stays as it is and can be extended again for the
  // next child.
  static Path Append(Path path, std::initializer_list<int> more) {
    path.insert(path.end(), more);
    return path;
  }

  // An element with no recorded location is treated like one with a blank comment: both are
  // reported.
  void Check(const Path& path, const std::string& name) {
    const auto found = mComments.find(path);
    if (found == mComments.end() || found->second.find_first_not_of(" \t\r\n") == std::string::npos) {
      mNames.push_back(name);
    }
  }

  void Message(const pb::DescriptorProto& message, const Path& path, const std::string& prefix) {
    // protoc generates this message for a map field; it has no declaration of its own that could
    // carry a comment. The map field itself is still checked in its owner.
    if (message.options().map_entry()) return;
    const std::string name = prefix + message.name();
    Check(path, name);
    for (int f = 0; f < message.field_size(); ++f) {
      Check(Append(path, {kMessageField, f}), name + "." + message.field(f).name());
    }
    for (int o = 0; o < message.oneof_decl_size(); ++o) {
      // protoc wraps each proto3 optional field in a oneof of its own. A oneof counts as written
      // in the file once one of its members is not such a field.
      bool synthetic = true;
      for (const pb::FieldDescriptorProto& field : message.field()) {
        if (field.has_oneof_index() && field.oneof_index() == o && !field.proto3_optional()) synthetic = false;
      }
      if (!synthetic) Check(Append(path, {kMessageOneof, o}), name + "." + message.oneof_decl(o).name());
    }
    for (int n = 0; n < message.nested_type_size(); ++n) {
      // Recurses with the extended path and the outer name as prefix, which yields names such as
      // "fixture.Commented.Nested.uncommented_nested_field".
      Message(message.nested_type(n), Append(path, {kMessageNested, n}), name + ".");
    }
    for (int e = 0; e < message.enum_type_size(); ++e) {
      Enum(message.enum_type(e), Append(path, {kMessageEnum, e}), name + ".");
    }
  }

  void Enum(const pb::EnumDescriptorProto& enumeration, const Path& path, const std::string& prefix) {
    Check(path, prefix + enumeration.name());
    for (int v = 0; v < enumeration.value_size(); ++v) {
      // In protobuf an enumerator lives in the scope that surrounds its enumeration, so its full
      // name leaves the enumeration's name out, as in "fixture.DETACHED_UNCOMMENTED".
      Check(Append(path, {kEnumValue, v}), prefix + enumeration.value(v).name());
    }
  }

  // An ordered map, since std::vector has an ordering but no standard hash.
  std::map<Path, std::string> mComments;
  std::vector<std::string> mNames;
};

TEST(ApiCommentsTest, EveryElementOfTheApiFileHasACommentAboveIt) {
  const pb::FileDescriptorProto file = ReadDescriptorSetFile(VARNEL_PROTO_SOURCE_INFO_PATH);
  ASSERT_EQ(file.name(), "varnel/grpc/varnel.proto");
  // ReadDescriptorSetFile returns an empty file on failure, which would have no uncommented
  // elements; these assertions stop the test before that could pass as success. The number has to
  // follow when messages are added or removed.
  ASSERT_EQ(file.message_type_size(), 69);
  EXPECT_THAT(Uncommented(file).Names(), testing::IsEmpty());
}

// Shows that the checker does find gaps, on a fixture that has them on purpose. ElementsAre also
// fixes the order of the walk: within a message its fields, oneofs and nested types, and at file
// level messages, then enumerations, then services.
TEST(ApiCommentsTest, NamesEveryElementWithoutACommentAboveIt) {
  const pb::FileDescriptorProto file = ReadDescriptorSetFile(VARNEL_COMMENT_FIXTURE_PATH);
  EXPECT_THAT(Uncommented(file).Names(),
              testing::ElementsAre("fixture.Commented.uncommented_field", "fixture.Commented.uncommented_member",
                                   "fixture.Commented.uncommented_blank",
                                   "fixture.Commented.Nested.uncommented_nested_field",
                                   "fixture.UncommentedMessage", "fixture.UncommentedMessage.uncommented_oneof",
                                   "fixture.Detached", "fixture.DETACHED_UNCOMMENTED",
                                   "fixture.Service.UncommentedPing"));
}

}  // namespace
