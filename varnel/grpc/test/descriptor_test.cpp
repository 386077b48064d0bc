// Shape of the automation API file: its serialized size, declaration order,
// presence declarations and the Manager service's method table.

#include "descriptor_set.h"

#include "varnel/grpc/automation_calls.h"
#include "varnel/grpc/varnel.grpc.pb.h"
#include "varnel/grpc/varnel.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;
namespace api = varnel::automation;

// Size of the API file's FileDescriptorProto without source information.
constexpr std::size_t kApiFileDescriptorSize = 11943;

// Each generated message descriptor points to the file that declares it, so one message is enough
// to reach the descriptor embedded in the generated code.
const pb::FileDescriptor& ApiFile() {
  return *api::GetAppInfoRequest::descriptor()->file();
}

// protoc writes each field's derived JSON name into the descriptor sets it
// produces; the file declares none, and the descriptor embedded in the
// generated code carries none either.
void ClearJsonNames(pb::DescriptorProto& message) {
  for (auto& field : *message.mutable_field()) field.clear_json_name();
  // The recursion also reaches the generated map entry messages, whose key and value fields have
  // JSON names as well.
  for (auto& nested : *message.mutable_nested_type()) ClearJsonNames(nested);
}

// The file from the descriptor set in the form the embedded one has, so that the two can be
// compared byte by byte. Extensions need no clearing, as another test checks that the file
// declares none.
pb::FileDescriptorProto ReadBuiltFileDescriptor() {
  pb::FileDescriptorProto file = ReadDescriptorSetFile(VARNEL_PROTO_DESCRIPTOR_PATH);
  for (auto& message : *file.mutable_message_type()) ClearJsonNames(message);
  return file;
}

// Covers top-level messages in declaration order; nested ones are counted separately by the test
// that uses this.
std::vector<std::string> MessageNames(const pb::FileDescriptor& file) {
  std::vector<std::string> names;
  for (int i = 0; i < file.message_type_count(); ++i) names.push_back(file.message_type(i)->name());
  return names;
}

std::vector<std::string> EnumNames(const pb::FileDescriptor& file) {
  std::vector<std::string> names;
  for (int i = 0; i < file.enum_type_count(); ++i) names.push_back(file.enum_type(i)->name());
  return names;
}

// A change to a name, number, type or option in the file usually changes this size, so an edit to
// the API shows up here. Source information is checked first, since it would add to the size.
TEST(ApiFileDescriptorTest, BuiltFileHasPublishedSize) {
  const pb::FileDescriptorProto file = ReadBuiltFileDescriptor();
  EXPECT_EQ(file.name(), "varnel/grpc/varnel.proto");
  EXPECT_FALSE(file.has_source_code_info());
  EXPECT_EQ(file.ByteSizeLong(), kApiFileDescriptorSize);
}

TEST(ApiFileDescriptorTest, GeneratedCodeEmbedsTheBuiltFile) {
  pb::FileDescriptorProto embedded;
  // CopyTo leaves the derived JSON names out, which is why the built file has to have them cleared
  // before the comparison.
  ApiFile().CopyTo(&embedded);
  // Compared before the bytes, so that a difference in length is reported as two plain numbers as
  // well.
  EXPECT_EQ(embedded.ByteSizeLong(), kApiFileDescriptorSize);
  EXPECT_EQ(embedded.SerializeAsString(), ReadBuiltFileDescriptor().SerializeAsString());
}

TEST(ApiFileDescriptorTest, HeaderAndFileOptions) {
  const pb::FileDescriptor& file = ApiFile();
  EXPECT_EQ(file.name(), "varnel/grpc/varnel.proto");
  EXPECT_EQ(file.package(), "varnel.automation");
  EXPECT_EQ(file.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // With no imports the file stands on its own, and the single-file descriptor set the tests read
  // describes it completely.
  EXPECT_EQ(file.dependency_count(), 0);
  EXPECT_EQ(file.extension_count(), 0);
  EXPECT_EQ(file.options().java_package(), "varnel");
  EXPECT_EQ(file.options().java_outer_classname(), "VarnelProto");
  EXPECT_TRUE(file.options().java_multiple_files());
  EXPECT_EQ(file.options().objc_class_prefix(), "Varnel");
}

// Compares whole lists, so a message or enumeration that is moved, renamed, added or dropped fails
// the test. A new one has to be entered at the place where it is declared.
TEST(ApiFileDescriptorTest, DeclarationOrderOfMessagesAndEnums) {
  const std::vector<std::string> expectedMessages = {
      "Version", "AppInfo", "Device", "ProbePortInfo", "MsoDeviceInfo", "KavroChannels",
      "ScopeChannel", "DigitalProbeChannel", "MsoChannel", "MsoChannels", "CaptureInfo",
      "KavroDeviceConfiguration", "MsoScopeAnalogChannelConfiguration",
      "MsoScopeDigitalChannelConfiguration", "MsoScopeChannelConfiguration", "MsoAnalogTriggerPulse",
      "MsoOscilloscopeConfiguration", "MsoDigitalProbeChannelConfiguration",
      "MsoSingleEndedDigitalProbeConfiguration", "MsoDigitalProbeConfiguration",
      "MsoDeviceConfiguration", "GlitchFilterEntry", "ManualCaptureMode", "TimedCaptureMode",
      "DigitalTriggerLinkedChannel", "MsoDigitalTriggerLinkedChannel",
      "MsoDigitalTriggerConfiguration", "MsoAnalogTriggerConfiguration", "MsoTriggerCaptureMode",
      "DigitalTriggerCaptureMode", "CaptureConfiguration", "GetDevicesRequest", "GetDevicesReply",
      "StartCaptureRequest", "StartCaptureReply", "StopCaptureRequest", "StopCaptureReply",
      "WaitCaptureRequest", "WaitCaptureReply", "LoadCaptureRequest", "LoadCaptureReply",
      "SaveCaptureRequest", "SaveCaptureReply", "CloseCaptureRequest", "CloseCaptureReply",
      "ExportRawDataCsvRequest", "ExportRawDataCsvReply", "ExportRawDataBinaryRequest",
      "ExportRawDataBinaryReply", "AnalyzerSettingValue", "AddAnalyzerRequest", "AddAnalyzerReply",
      "RemoveAnalyzerRequest", "RemoveAnalyzerReply", "HighLevelAnalyzerSettingValue",
      "AddHighLevelAnalyzerRequest", "AddHighLevelAnalyzerReply", "RemoveHighLevelAnalyzerRequest",
      "RemoveHighLevelAnalyzerReply", "DataTableAnalyzerConfiguration", "DataTableFilter",
      "ExportDataTableCsvRequest", "ExportDataTableCsvReply", "LegacyExportAnalyzerRequest",
      "LegacyExportAnalyzerReply", "SetReportingRequest", "SetReportingReply", "GetAppInfoRequest",
      "GetAppInfoReply"};
  const std::vector<std::string> expectedEnums = {
      "ThisApiVersion", "ErrorCode", "RadixType", "DeviceType", "ChannelType", "ScopeChannelType",
      "ProbeType", "Coupling", "BandwidthLimit", "MsoAnalogTriggerEdgeType",
      "MsoAnalogTriggerPulseType", "DigitalTriggerType", "DigitalTriggerLinkedChannelState"};
  // Checks the list above rather than the file, to catch a slip in editing it before the
  // comparison.
  ASSERT_EQ(expectedMessages.size(), 69u);
  EXPECT_EQ(MessageNames(ApiFile()), expectedMessages);
  EXPECT_EQ(EnumNames(ApiFile()), expectedEnums);

  // The only nested types are the two settings map entries.
  int nestedCount = 0;
  for (int i = 0; i < ApiFile().message_type_count(); ++i) {
    const pb::Descriptor& message = *ApiFile().message_type(i);
    nestedCount += message.nested_type_count();
    EXPECT_EQ(message.enum_type_count(), 0) << message.name();
  }
  // A total of 2, together with exactly one nested type in each of the two owners below, leaves no
  // room for nested types elsewhere.
  EXPECT_EQ(nestedCount, 2);
  for (const pb::Descriptor* owner :
       {api::AddAnalyzerRequest::descriptor(), api::AddHighLevelAnalyzerRequest::descriptor()}) {
    SCOPED_TRACE(owner->name());
    ASSERT_EQ(owner->nested_type_count(), 1);
    const pb::Descriptor& entry = *owner->nested_type(0);
    // protoc derives this name from the field: "settings" becomes "SettingsEntry".
    EXPECT_EQ(entry.name(), "SettingsEntry");
    EXPECT_TRUE(entry.options().map_entry());
    const pb::FieldDescriptor* settings = owner->FindFieldByName("settings");
    // Stops the test here if the field is missing, because the next lines dereference the pointer.
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->is_map());
    // Comparing addresses is enough, since a descriptor pool holds one descriptor object per type.
    EXPECT_EQ(settings->message_type(), &entry);
  }
}

// Fields are declared in number order, except in four messages whose
// declaration order is part of the file.
TEST(ApiFileDescriptorTest, FieldDeclarationOrder) {
  // Field numbers in the order in which they are declared: the third field of StartCaptureRequest
  // has number 4 and the fourth has number 3.
  const std::map<std::string, std::vector<int>> exceptions = {
      {"StartCaptureRequest", {1, 2, 4, 3}},
      {"MsoTriggerCaptureMode", {5, 6, 3, 4}},
      {"ExportRawDataCsvRequest", {1, 2, 3, 6, 4, 5}},
      {"ExportRawDataBinaryRequest", {1, 2, 3, 5, 4}},
  };
  for (int i = 0; i < ApiFile().message_type_count(); ++i) {
    const pb::Descriptor& message = *ApiFile().message_type(i);
    std::vector<int> numbers;
    // field(f) counts by position in the declaration, not by field number, so the list shows the
    // declared order.
    for (int f = 0; f < message.field_count(); ++f) numbers.push_back(message.field(f)->number());
    SCOPED_TRACE(message.name());
    if (const auto it = exceptions.find(message.name()); it != exceptions.end()) {
      EXPECT_EQ(numbers, it->second);
    } else {
      // Numbers must run 1, 2, 3 without gaps: the field at index 2 must have number 3. A message
      // with a gap or another order needs an entry in the exceptions.
      for (std::size_t n = 0; n < numbers.size(); ++n) EXPECT_EQ(numbers[n], static_cast<int>(n) + 1);
    }
  }
  const pb::Descriptor& trigger = *api::MsoTriggerCaptureMode::descriptor();
  // The end of a message's reserved range is exclusive, so {1, 2} reserves number 1 and {2, 3}
  // reserves number 2. They are two ranges of one number each, not a single range from 1 to 3, and
  // this message's fields use neither number.
  ASSERT_EQ(trigger.reserved_range_count(), 2);
  EXPECT_EQ(trigger.reserved_range(0)->start, 1);
  EXPECT_EQ(trigger.reserved_range(0)->end, 2);
  EXPECT_EQ(trigger.reserved_range(1)->start, 2);
  EXPECT_EQ(trigger.reserved_range(1)->end, 3);
}

TEST(ApiFileDescriptorTest, OnlyFourFieldsAreDeclaredOptional) {
  // Maps each field's full name to the oneof that protoc generates for it, which is the field's
  // name with an underscore in front.
  const std::map<std::string, std::string> expected = {
      {"varnel.automation.MsoAnalogTriggerPulse.minimum_width_seconds", "_minimum_width_seconds"},
      {"varnel.automation.MsoAnalogTriggerPulse.maximum_width_seconds", "_maximum_width_seconds"},
      {"varnel.automation.SetReportingRequest.enable_analytics", "_enable_analytics"},
      {"varnel.automation.SetReportingRequest.enable_crash_reporting", "_enable_crash_reporting"},
  };
  std::map<std::string, std::string> found;
  for (int i = 0; i < ApiFile().message_type_count(); ++i) {
    const pb::Descriptor& message = *ApiFile().message_type(i);
    for (int f = 0; f < message.field_count(); ++f) {
      const pb::FieldDescriptor& field = *message.field(f);
      if (!field.has_optional_keyword()) continue;
      // real_containing_oneof skips generated oneofs, so null means that the field is not part of
      // a oneof written in the file. containing_oneof below does return the generated one.
      EXPECT_EQ(field.real_containing_oneof(), nullptr) << field.full_name();
      found[field.full_name()] = field.containing_oneof()->name();
    }
  }
  // Comparing the maps works in both directions: an extra optional field fails the test just as a
  // missing one does.
  EXPECT_EQ(found, expected);
}

// Two enumerators share the number 0, which protobuf accepts only with allow_alias. Looking up by
// number gives the one declared first, THIS_API_VERSION_ZERO, while a lookup by name still finds
// the patch entry; swapping the two declarations would change the name that is printed for 0.
TEST(ApiFileDescriptorTest, ThisApiVersionAliasesPatchToZero) {
  EXPECT_EQ(api::ThisApiVersion_Name(api::THIS_API_VERSION_ZERO), "THIS_API_VERSION_ZERO");
  const pb::EnumDescriptor& version = *api::ThisApiVersion_descriptor();
  EXPECT_TRUE(version.options().allow_alias());
  ASSERT_EQ(version.value_count(), 4);
  EXPECT_EQ(version.FindValueByName("THIS_API_VERSION_PATCH")->number(), 0);
  EXPECT_EQ(version.FindValueByNumber(0)->name(), "THIS_API_VERSION_ZERO");
  EXPECT_EQ(api::THIS_API_VERSION_MAJOR, 1);
  EXPECT_EQ(api::THIS_API_VERSION_MINOR, 2);
  EXPECT_EQ(api::THIS_API_VERSION_PATCH, 0);
}

// The generated service holds exactly the methods of VARNEL_AUTOMATION_CALLS,
// in its order, each unary with its own request and reply.
TEST(ManagerServiceDescriptorTest, TheMethodListMatchesTheDescriptorInOrder) {
// Turns each entry into a string literal and a comma, so X(GetAppInfo) becomes "GetAppInfo", and
// the whole list becomes an initializer; the comma after the last entry is allowed there.
#define VARNEL_METHOD_NAME(Name) #Name,
  const std::vector<std::string> methods = {VARNEL_AUTOMATION_CALLS(VARNEL_METHOD_NAME)};
#undef VARNEL_METHOD_NAME
  EXPECT_STREQ(api::Manager::service_full_name(), "varnel.automation.Manager");
  ASSERT_EQ(ApiFile().service_count(), 1);
  const pb::ServiceDescriptor& service = *ApiFile().service(0);
  EXPECT_EQ(service.full_name(), "varnel.automation.Manager");
  // An assertion rather than an expectation, because the loop below uses the same index for
  // methods and for the service.
  ASSERT_EQ(service.method_count(), static_cast<int>(methods.size()));

  // The checks on options need the proto form: MethodDescriptor::options() returns a default
  // object when none are set, so it cannot tell an empty block from a missing one.
  pb::ServiceDescriptorProto serviceProto;
  service.CopyTo(&serviceProto);
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& method = *service.method(i);
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(method.name(), methods[i]);
    // The type names are built from the method's name: StopCapture must take StopCaptureRequest
    // and return StopCaptureReply, the pairing that users of the list rely on.
    EXPECT_EQ(method.input_type()->full_name(), "varnel.automation." + methods[i] + "Request");
    EXPECT_EQ(method.output_type()->full_name(), "varnel.automation." + methods[i] + "Reply");
    EXPECT_FALSE(method.client_streaming());
    EXPECT_FALSE(method.server_streaming());
    // Each rpc carries an empty options block.
    EXPECT_TRUE(serviceProto.method(i).has_options());
    // Size 0 means that the block is present but sets nothing; an option added to an rpc would
    // fail here.
    EXPECT_EQ(serviceProto.method(i).options().ByteSizeLong(), 0u);
  }
}

}  // namespace
