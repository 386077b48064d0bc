// Wire form of the automation API messages, checked byte by byte: presence
// rules, oneofs, packed lists, maps, unknown fields and UTF-8 checks.

#include "varnel/grpc/varnel.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace pb = google::protobuf;
namespace api = varnel::automation;

// Builds automation API messages and compares their serialized bytes with hex dumps, and parses
// hand-written dumps to check the fields that come out. Hex and Bytes convert between raw bytes
// and lower-case pairs with single spaces, and Serialize writes a message through a coded stream.
// In the dumps a tag is the field number times eight plus the wire type: 0 for a varint, 1 for
// eight fixed bytes, 2 for a length and its content. So 0a opens field 1 with a length, and 11
// opens field 2 with a double.
std::string Hex(std::string_view bytes) {
  std::string text;
  // Reading each byte as unsigned keeps 0xff from being sign-extended and printed as ffffffff.
  for (const unsigned char byte : bytes) {
    // Room for a space, two digits and the terminating null.
    char buffer[4];
    std::snprintf(buffer, sizeof(buffer), text.empty() ? "%02x" : " %02x", byte);
    text += buffer;
  }
  return text;
}

// Expects two digits per byte, with spaces only between pairs: "0a 06" gives the bytes 0x0a and
// 0x06. Text that does not start with a hex digit makes std::stoi throw, which fails the test.
std::string Bytes(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The order of map entries is unspecified unless deterministic is true, so a message with several
// entries in one map needs it for an exact comparison.
std::string Serialize(const pb::Message& message, bool deterministic = false) {
  std::string bytes;
  {
    // The string stream grows the string in blocks, and the coded stream gives back the unused
    // tail when it is destroyed. The inner scope ends both before the string is returned.
    pb::io::StringOutputStream stream(&bytes);
    pb::io::CodedOutputStream output(&stream);
    output.SetSerializationDeterministic(deterministic);
    EXPECT_TRUE(message.SerializeToCodedStream(&output));
  }
  return bytes;
}

// mBuild returns a base pointer so that one table can hold different message types. mExpectedHex
// must follow the format of Hex exactly, as the two are compared as text.
struct SerializeCase {
  const char* mName;
  std::function<std::unique_ptr<pb::Message>()> mBuild;
  const char* mExpectedHex;
};

// Each message must serialize to exactly the expected bytes, and parsing those
// bytes into a fresh message must give the same bytes back.
TEST(WireFormatTest, SerializesExactBytes) {
  const std::vector<SerializeCase> cases = {
      {"StopCaptureRequestWithZeroIdIsEmpty",
       [] {
         auto m = std::make_unique<api::StopCaptureRequest>();
         // A plain scalar has no presence: a stored zero looks the same as an unset field and is
         // left off the wire.
         m->set_capture_id(0);
         return m;
       },
       ""},
      {"VersionPatchZeroIsNotWritten",
       [] {
         auto m = std::make_unique<api::GetAppInfoReply>();
         auto* version = m->mutable_app_info()->mutable_api_version();
         version->set_major(1);
         version->set_minor(2);
         // The dump nests twice: 0a 06 is app_info with six bytes, 0a 04 is api_version with four,
         // then 08 01 and 10 02 are major and minor. The zero patch adds nothing to either length.
         version->set_patch(0);
         return m;
       },
       "0a 06 0a 04 08 01 10 02"},
      {"AppInfoFieldsInNumberOrder",
       [] {
         auto m = std::make_unique<api::AppInfo>();
         // The fields are set in reverse to show that output follows field numbers. 300 is 2 * 128
         // + 44, so its varint is ac (44 with the continuation bit) followed by 02.
         m->set_launch_pid(300);
         m->set_application_version("v");
         // The mutable call alone marks the sub-message as present, so it is written with length
         // zero as 0a 00.
         m->mutable_api_version();
         return m;
       },
       "0a 00 12 01 76 18 ac 02"},
      {"NegativeZeroDoubleIsWritten",
       [] {
         auto m = std::make_unique<api::MsoScopeDigitalChannelConfiguration>();
         // -0.0 compares equal to 0.0, but the test for a default double looks at the bits. The
         // sign bit ends up in the last byte, 80, because doubles are written low byte first.
         m->set_threshold_low_voltage(-0.0);
         return m;
       },
       "11 00 00 00 00 00 00 00 80"},
      {"PositiveZeroDoubleIsNotWritten",
       [] {
         auto m = std::make_unique<api::MsoScopeDigitalChannelConfiguration>();
         m->set_threshold_low_voltage(0.0);
         return m;
       },
       ""},
      {"OptionalDoubleZeroIsWritten",
       [] {
         auto m = std::make_unique<api::MsoAnalogTriggerPulse>();
         // This field tracks presence, so a zero that was set is written, unlike the plain double
         // in the case before.
         m->set_minimum_width_seconds(0.0);
         return m;
       },
       "11 00 00 00 00 00 00 00 00"},
      {"SetReportingWithNothingSetIsEmpty", [] { return std::make_unique<api::SetReportingRequest>(); },
       ""},
      {"SetReportingAnalyticsFalseIsWritten",
       [] {
         auto m = std::make_unique<api::SetReportingRequest>();
         // With presence, "set to false" and "not set" are different states, and only the first
         // takes bytes.
         m->set_enable_analytics(false);
         return m;
       },
       "08 00"},
      {"SetReportingBothFalse",
       [] {
         auto m = std::make_unique<api::SetReportingRequest>();
         m->set_enable_crash_reporting(false);
         m->set_enable_analytics(false);
         return m;
       },
       "08 00 10 00"},
      {"OneofEnumMemberZeroIsWritten",
       [] {
         auto m = std::make_unique<api::MsoAnalogTriggerConfiguration>();
         // A oneof member is written even with its zero value; otherwise a reader could not tell
         // that edge was the one selected.
         m->set_edge(api::MSO_ANALOG_TRIGGER_EDGE_TYPE_UNSPECIFIED);
         return m;
       },
       "20 00"},
      {"UnsetOneofWritesNothing", [] { return std::make_unique<api::MsoAnalogTriggerConfiguration>(); },
       ""},
      {"PackedSingleZero",
       [] {
         auto m = std::make_unique<api::KavroChannels>();
         // List elements are not dropped for being zero, since that would change the length of the
         // list.
         m->add_digital_channels(0);
         return m;
       },
       "0a 01 00"},
      {"PackedMultiByteVarint",
       [] {
         auto m = std::make_unique<api::KavroChannels>();
         // The packed length counts bytes, not elements: 0 and 1 take one byte each and 300 takes
         // two, which gives 04.
         for (const unsigned channel : {0u, 1u, 300u}) m->add_digital_channels(channel);
         m->add_analog_channels(2);
         return m;
       },
       "0a 04 00 01 ac 02 12 01 02"},
      {"EmptyMessageMemberIsWritten",
       [] {
         auto m = std::make_unique<api::CaptureConfiguration>();
         // An empty message still carries the information that this member was set, so its tag and
         // a zero length are written.
         m->mutable_manual_capture_mode();
         return m;
       },
       "12 00"},
      {"DigitalTriggerChannelOnly",
       [] {
         auto m = std::make_unique<api::DigitalTriggerCaptureMode>();
         m->set_trigger_channel_index(2);
         return m;
       },
       "20 02"},
      {"MsoDeviceWithoutProbes",
       [] {
         auto m = std::make_unique<api::Device>();
         // The pair 46 46 in the dump is the text "FF" in ASCII, not the byte 0xff.
         m->set_device_id("FF");
         m->set_device_type(api::DEVICE_TYPE_KAVRO_MSO);
         // The false value is skipped because this bool has no presence; the sub-message set next
         // is empty too, yet it appears as 22 00.
         m->set_is_simulation(false);
         m->mutable_mso_device_info();
         return m;
       },
       "0a 02 46 46 10 07 22 00"},
      {"ProbePortZeroWritesOnlyType",
       [] {
         auto m = std::make_unique<api::ProbePortInfo>();
         // Zero leaves no trace here, so a reader gets port 0 only as the default of a missing
         // field.
         m->set_port_index(0);
         m->set_probe_type(api::PROBE_TYPE_DIGITAL_SINGLE_ENDED);
         return m;
       },
       "10 01"},
      {"StartCaptureWritesFieldThreeBeforeFour",
       [] {
         auto m = std::make_unique<api::StartCaptureRequest>();
         // Members of the device configuration oneof are placed by their own numbers. This one is
         // field 4 and goes after capture_configuration, field 3, although it is set first.
         m->mutable_mso_device_configuration();
         m->mutable_capture_configuration();
         m->set_device_id("A");
         return m;
       },
       "0a 01 41 1a 00 22 00"},
      {"StartCaptureKavroConfigurationBeforeCaptureConfiguration",
       [] {
         auto m = std::make_unique<api::StartCaptureRequest>();
         m->mutable_capture_configuration()->set_buffer_size_megabytes(16);
         // The Kavro member is field 2, so it goes before capture_configuration: 12 02 10 01, then
         // 1a 02 08 10 with 16 as hex 10.
         m->mutable_kavro_device_configuration()->set_digital_sample_rate(1);
         return m;
       },
       "12 02 10 01 1a 02 08 10"},
      {"MsoTriggerOneofBeforeDurations",
       [] {
         auto m = std::make_unique<api::MsoTriggerCaptureMode>();
         // 1.5 is 3ff8000000000000 as a double, which reads f8 3f at the end in low-byte-first
         // order. The tags 29 and 31 are fields 5 and 6, after the trigger in field 4.
         m->set_pre_trigger_seconds(1.5);
         m->set_post_trigger_seconds(1.5);
         m->mutable_analog();
         return m;
       },
       "22 00 29 00 00 00 00 00 00 f8 3f 31 00 00 00 00 00 00 f8 3f"},
      {"NegativeEnumIsTenByteVarint",
       [] {
         auto m = std::make_unique<api::ScopeChannel>();
         // A negative enum is widened to 64 bits before encoding. At seven bits per byte that
         // needs ten bytes: nine ff for 63 bits and 01 for the last.
         m->set_type(static_cast<api::ScopeChannelType>(-1));
         return m;
       },
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"UndeclaredEnumNumberIsKept",
       [] {
         auto m = std::make_unique<api::Device>();
         // Enums here are open: a number without a declared name can be stored and written like
         // any other.
         m->set_device_type(static_cast<api::DeviceType>(9));
         return m;
       },
       "10 09"},
      {"SettingInt64ZeroIsWritten",
       [] {
         auto m = std::make_unique<api::AnalyzerSettingValue>();
         m->set_int64_value(0);
         return m;
       },
       "10 00"},
      {"SettingEmptyStringIsWritten",
       [] {
         auto m = std::make_unique<api::AnalyzerSettingValue>();
         m->set_string_value("");
         return m;
       },
       "0a 00"},
      {"SettingDoubleZeroIsWritten",
       [] {
         auto m = std::make_unique<api::AnalyzerSettingValue>();
         m->set_double_value(0.0);
         return m;
       },
       "21 00 00 00 00 00 00 00 00"},
      {"SettingNegativeInt64",
       [] {
         auto m = std::make_unique<api::AnalyzerSettingValue>();
         // int64 has no special coding for negative numbers, so -1 costs ten bytes, just as a
         // negative enum does.
         m->set_int64_value(-1);
         return m;
       },
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"SettingLastMemberReplacesEarlier",
       [] {
         auto m = std::make_unique<api::AnalyzerSettingValue>();
         m->set_string_value("text");
         // Setting one member of the oneof clears the other, so nothing of the string reaches the
         // output.
         m->set_bool_value(true);
         return m;
       },
       "18 01"},
      {"MapEntryWithEmptyKeyAndEmptyValue",
       [] {
         // Indexing the map inserts a default value. Unlike plain fields, the key and value of an
         // entry are written even when empty, as 0a 00 and 12 00 inside the four-byte entry.
         auto m = std::make_unique<api::AddAnalyzerRequest>();
         (*m->mutable_settings())[""];
         return m;
       },
       "22 04 0a 00 12 00"},
      {"HighLevelMapEntry",
       [] {
         auto m = std::make_unique<api::AddHighLevelAnalyzerRequest>();
         // The entry is 0e, or 14, bytes long: three for the key "k" (0a 01 6b) and eleven for the
         // value, which is 12 09 and a nine-byte double field.
         m->set_input_analyzer_id(3);
         (*m->mutable_settings())["k"].set_number_value(0.0);
         return m;
       },
       "28 03 32 0e 0a 01 6b 12 09 11 00 00 00 00 00 00 00 00"},
      {"RemoveAnalyzerWithZeroIdsIsEmpty", [] { return std::make_unique<api::RemoveAnalyzerRequest>(); },
       ""},
      {"ExportCsvKavroChannels",
       [] {
         auto m = std::make_unique<api::ExportRawDataCsvRequest>();
         m->set_iso8601_timestamp(true);
         m->set_analog_downsample_ratio(1);
         m->mutable_kavro_channels()->add_digital_channels(0);
         m->set_directory("d");
         m->set_capture_id(1);
         return m;
       },
       "08 01 12 01 64 1a 03 0a 01 00 20 01 28 01"},
      {"ExportCsvMsoChannelsReplaceKavroAndGoLast",
       [] {
         auto m = std::make_unique<api::ExportRawDataCsvRequest>();
         m->set_capture_id(1);
         m->set_directory("d");
         m->mutable_kavro_channels()->add_digital_channels(0);
         m->set_analog_downsample_ratio(1);
         m->set_iso8601_timestamp(true);
         // Choosing the Mso channels discards the Kavro channels set above, so field 3 is missing
         // from the dump. The new member is field 6 and follows the timestamp flag.
         m->mutable_mso_channels();
         return m;
       },
       "08 01 12 01 64 20 01 28 01 32 00"},
      {"ExportBinaryMsoChannelsAfterRatio",
       [] {
         auto m = std::make_unique<api::ExportRawDataBinaryRequest>();
         // Each level adds its own length: 2a 06 for the channel set, 0a 04 for the one channel in
         // it, 12 02 for the probe channel and 10 01 for index 1.
         m->mutable_mso_channels()->add_channels()->mutable_digital_probe_channel()->set_index(1);
         m->set_analog_downsample_ratio(2);
         return m;
       },
       "20 02 2a 06 0a 04 12 02 10 01"},
      {"DataTableEmptyFilterAndEmptyColumn",
       [] {
         auto m = std::make_unique<api::ExportDataTableCsvRequest>();
         m->mutable_filter();
         m->add_export_columns("");
         // The element is written as 1a 00: its zero radix type is skipped, but the element itself
         // must stay so that the list keeps its length.
         m->add_analyzers()->set_radix_type(api::RADIX_TYPE_UNSPECIFIED);
         return m;
       },
       "1a 00 2a 00 32 00"},
  };
  for (const SerializeCase& testCase : cases) {
    SCOPED_TRACE(testCase.mName);
    const std::unique_ptr<pb::Message> message = testCase.mBuild();
    // No map in the table holds more than one entry, so the default, unsorted mode gives a fixed
    // result. A case with more entries would need deterministic output.
    const std::string bytes = Serialize(*message);
    EXPECT_EQ(Hex(bytes), testCase.mExpectedHex);
    // The lengths of sub-messages come from this size calculation, so it has to agree with the
    // bytes really written.
    EXPECT_EQ(message->ByteSizeLong(), bytes.size());

    // New makes an empty message of the same concrete type as the one behind the base pointer.
    const std::unique_ptr<pb::Message> parsed(message->New());
    // A failure here ends the whole test, so later cases in the table do not run.
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_EQ(Hex(Serialize(*parsed)), testCase.mExpectedHex);
  }
}

TEST(WireFormatTest, EmptyMessagesAreZeroBytes) {
  // The comparison at the end depends on order: names stand in the order in which the API file
  // declares the messages. Adding, removing or moving a message without fields means changing this
  // list.
  const std::vector<std::string> expected = {
      "StopCaptureReply",         "WaitCaptureReply",        "SaveCaptureReply",
      "CloseCaptureReply",        "ExportRawDataCsvReply",   "ExportRawDataBinaryReply",
      "RemoveAnalyzerReply",      "RemoveHighLevelAnalyzerReply", "ExportDataTableCsvReply",
      "LegacyExportAnalyzerReply", "SetReportingReply",      "GetAppInfoRequest"};
  const pb::FileDescriptor& file = *api::GetAppInfoRequest::descriptor()->file();
  std::vector<std::string> empty;
  for (int i = 0; i < file.message_type_count(); ++i) {
    const pb::Descriptor* descriptor = file.message_type(i);
    if (descriptor->field_count() != 0) continue;
    empty.push_back(descriptor->name());
    SCOPED_TRACE(descriptor->name());
    // The factory keeps ownership of the prototype; New returns a separate message that the caller
    // must free.
    const std::unique_ptr<pb::Message> message(
        pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    ASSERT_TRUE(message->ParseFromString(""));
    EXPECT_EQ(Serialize(*message), "");
  }
  EXPECT_EQ(empty, expected);
}

TEST(WireFormatTest, ExplicitPresenceSurvivesParsing) {
  api::MsoAnalogTriggerPulse pulse;
  ASSERT_TRUE(pulse.ParseFromString(Bytes("11 00 00 00 00 00 00 00 00")));
  EXPECT_TRUE(pulse.has_minimum_width_seconds());
  EXPECT_EQ(pulse.minimum_width_seconds(), 0.0);
  // The bytes hold only field 2, so the other width stays unset even though its getter would also
  // give 0.0.
  EXPECT_FALSE(pulse.has_maximum_width_seconds());

  api::SetReportingRequest reporting;
  ASSERT_TRUE(reporting.ParseFromString(Bytes("08 00")));
  EXPECT_TRUE(reporting.has_enable_analytics());
  EXPECT_FALSE(reporting.enable_analytics());
  EXPECT_FALSE(reporting.has_enable_crash_reporting());

  api::MsoAnalogTriggerConfiguration trigger;
  ASSERT_TRUE(trigger.ParseFromString(Bytes("20 00")));
  EXPECT_EQ(trigger.trigger_type_case(), api::MsoAnalogTriggerConfiguration::kEdge);
  EXPECT_EQ(trigger.edge(), api::MSO_ANALOG_TRIGGER_EDGE_TYPE_UNSPECIFIED);

  api::ExportDataTableCsvRequest exportRequest;
  // Field 6 with length zero: the filter counts as present although it has no content.
  ASSERT_TRUE(exportRequest.ParseFromString(Bytes("32 00")));
  EXPECT_TRUE(exportRequest.has_filter());
}

TEST(WireFormatTest, AbsentSubMessageReadsAsDefaults) {
  api::StartCaptureRequest request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_FALSE(request.has_capture_configuration());
  // Reading an absent sub-message creates nothing; the getter returns the shared default instance.
  // That is why the addresses match and why the chained reads below work.
  EXPECT_EQ(&request.capture_configuration(), &api::CaptureConfiguration::default_instance());
  EXPECT_EQ(request.capture_configuration().buffer_size_megabytes(), 0u);
  EXPECT_EQ(request.capture_configuration().capture_mode_case(),
            api::CaptureConfiguration::CAPTURE_MODE_NOT_SET);
  EXPECT_EQ(request.device_configuration_case(), api::StartCaptureRequest::DEVICE_CONFIGURATION_NOT_SET);
  EXPECT_EQ(request.device_id(), "");
}

TEST(WireFormatTest, LastOneofMemberReadWins) {
  api::MsoChannel channel;
  // Field 1 arrives first with the value 3, then field 2 with index 1. Both belong to the same
  // oneof, so the second replaces the first.
  ASSERT_TRUE(channel.ParseFromString(Bytes("0a 02 08 03 12 02 10 01")));
  EXPECT_EQ(channel.channel_case(), api::MsoChannel::kDigitalProbeChannel);
  EXPECT_EQ(channel.digital_probe_channel().index(), 1u);

  api::StartCaptureRequest request;
  // 12 00 selects the Kavro configuration and 22 00 then selects the Mso one, although both are
  // empty.
  ASSERT_TRUE(request.ParseFromString(Bytes("12 00 22 00")));
  EXPECT_EQ(request.device_configuration_case(), api::StartCaptureRequest::kMsoDeviceConfiguration);
}

TEST(WireFormatTest, UnpackedListIsAcceptedAndWrittenPacked) {
  api::KavroChannels channels;
  // The tag 08 is field 1 as a single varint, once per element, giving 3 and 5. The parser takes
  // this form as well as the packed one, but writing produces one block, 0a 02 03 05.
  ASSERT_TRUE(channels.ParseFromString(Bytes("08 03 08 05")));
  ASSERT_EQ(channels.digital_channels_size(), 2);
  EXPECT_EQ(channels.digital_channels(0), 3u);
  EXPECT_EQ(channels.digital_channels(1), 5u);
  EXPECT_EQ(Hex(Serialize(channels)), "0a 02 03 05");
}

// Unknown fields are kept and written after all known fields.
TEST(WireFormatTest, UnknownFieldsAreKeptAndWrittenLast) {
  api::StopCaptureRequest request;
  // 98 06 is a two-byte tag: 24 + 6 * 128 = 792, which is field 99 as a varint, with the value 1.
  // It comes first in the input but moves behind capture_id on output.
  ASSERT_TRUE(request.ParseFromString(Bytes("98 06 01 08 07")));
  EXPECT_EQ(request.capture_id(), 7u);
  EXPECT_EQ(Hex(Serialize(request)), "08 07 98 06 01");

  api::StartCaptureRequest start;
  // 2a is field 5 with a length, a number this message does not declare; its one byte, 78, is kept
  // as it came.
  ASSERT_TRUE(start.ParseFromString(Bytes("2a 01 78 0a 01 41")));
  EXPECT_EQ(start.device_id(), "A");
  EXPECT_EQ(Hex(Serialize(start)), "0a 01 41 2a 01 78");
}

TEST(WireFormatTest, SettingsMapKeepsLastDuplicateAndSortsWhenDeterministic) {
  api::AddAnalyzerRequest request;
  // Two entries for key "k": int64 1, then int64 2.
  ASSERT_TRUE(request.ParseFromString(Bytes("22 07 0a 01 6b 12 02 10 01 22 07 0a 01 6b 12 02 10 02")));
  // The second entry replaces the first instead of adding to the map or being rejected.
  ASSERT_EQ(request.settings_size(), 1);
  EXPECT_EQ(request.settings().at("k").int64_value(), 2);

  api::AddAnalyzerRequest sorted;
  // The keys go in unsorted, so the order a, b, c in the output can come only from the
  // deterministic mode.
  for (const char* key : {"b", "c", "a"}) (*sorted.mutable_settings())[key].set_bool_value(true);
  EXPECT_EQ(Hex(Serialize(sorted, true)),
            "22 07 0a 01 61 12 02 18 01 22 07 0a 01 62 12 02 18 01 22 07 0a 01 63 12 02 18 01");
}

TEST(WireFormatTest, InvalidUtf8InAnyStringFailsToParse) {
  struct ParseCase {
    const char* mName;
    // Refers to a generated default instance, which lives as long as the program, so the table may
    // hold a reference. It is used only to create fresh messages.
    const pb::Message& mPrototype;
    const char* mHex;
    bool mValid;
  };
  // c3 a9 is a complete two-byte character, c3 alone is only its first half, and ff never occurs
  // in UTF-8. The remaining cases put the bad byte in a oneof, a map key, a map value, a list and
  // nested messages, since each of those strings must be checked too.
  const std::vector<ParseCase> cases = {
      {"DeviceIdValidMultiByte", api::StartCaptureRequest::default_instance(), "0a 02 c3 a9", true},
      {"DeviceId", api::StartCaptureRequest::default_instance(), "0a 01 ff", false},
      {"TruncatedMultiByte", api::LoadCaptureRequest::default_instance(), "0a 01 c3", false},
      {"OneofString", api::AnalyzerSettingValue::default_instance(), "0a 01 ff", false},
      {"MapKey", api::AddAnalyzerRequest::default_instance(), "22 05 0a 01 ff 12 00", false},
      {"MapValueString", api::AddHighLevelAnalyzerRequest::default_instance(),
       "32 08 0a 01 6b 12 03 0a 01 ff", false},
      {"RepeatedString", api::DataTableFilter::default_instance(), "0a 01 71 12 01 ff", false},
      {"NestedString", api::ExportDataTableCsvRequest::default_instance(), "32 03 0a 01 ff", false},
      {"ReplyString", api::GetDevicesReply::default_instance(), "0a 03 0a 01 ff", false},
  };
  for (const ParseCase& testCase : cases) {
    SCOPED_TRACE(testCase.mName);
    const std::unique_ptr<pb::Message> message(testCase.mPrototype.New());
    EXPECT_EQ(message->ParseFromString(Bytes(testCase.mHex)), testCase.mValid);
  }
}

TEST(WireFormatTest, MalformedBytesFailToParse) {
  // One object is enough for all three checks, because ParseFromString clears the message before
  // it reads.
  api::StartCaptureRequest request;
  EXPECT_FALSE(request.ParseFromString(Bytes("0a 05 41")));       // length beyond the end
  // Field 1 is a string, so a varint under its number is treated as unknown. Its value must still
  // be read to find the next field, and its eleven bytes exceed the limit of ten.
  EXPECT_FALSE(request.ParseFromString(Bytes("08 ff ff ff ff ff ff ff ff ff ff 01")));  // varint too long
  EXPECT_FALSE(request.ParseFromString(Bytes("1a 01 08")));        // sub-message ends inside a field
}

}  // namespace
