/*
 * Checks the stored type and value of event properties, and the duration computed from recorded
 * intervals. Most tests fill a property map through the setters or builders and read it back with
 * Get, which fails on a missing key or another value type. Several reuse one map for successive
 * calls to show that later values replace earlier ones. The duration test builds a capture state
 * from a table of intervals instead.
 */
#include "analytics/analytics_properties.h"

#include "session/data_collection_manager_state.h"

#include <varnel/grpc/varnel.pb.h>

#include <gtest/gtest.h>

#include <limits>

namespace Varnel::Analytics {
namespace {

namespace api = ::varnel::automation;

// Reads one property as exactly type T, without converting between number types. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value; after a failure it returns T{}
// so the test can go on, already marked as failed.
template <typename T>
T Get(const AnalyticsProperties& properties, const std::string& key)
{
    EXPECT_TRUE(properties.contains(key)) << key;
    if (!properties.contains(key)) {
        return T{};
    }
    EXPECT_TRUE(std::holds_alternative<T>(properties.at(key))) << key << " has alternative "
                                                              << properties.at(key).index();
    return std::holds_alternative<T>(properties.at(key)) ? std::get<T>(properties.at(key)) : T{};
}

TEST(AnalyticsPropertiesTest, SettersStoreTheirAlternativeAndReplaceEarlierValues)
{
    AnalyticsProperties properties;
    SetStringProperty(properties, "captureMode", "manual");
    SetStringProperty(properties, "captureMode", std::string("timed"));
    SetStringProperty(properties, "range", "abcdef", 3);
    SetDoubleProperty(properties, "kind", 1.5);
    // Changes the type as well as the value: the double 1.5 must be gone, not kept beside the
    // integer.
    SetInt64Property(properties, "kind", -7);
    SetFlagProperty(properties, "flag", true);
    // The largest 64-bit unsigned value, which a detour through a signed type or a double would
    // not preserve.
    SetCountProperty(properties, "count", 18446744073709551615u);
    // Seven calls on five distinct keys, as "captureMode" and "kind" are each set twice.
    EXPECT_EQ(properties.size(), 5u);
    EXPECT_EQ(Get<std::string>(properties, "captureMode"), "timed");
    EXPECT_EQ(Get<std::string>(properties, "range"), "abc");
    EXPECT_EQ(Get<int64_t>(properties, "kind"), -7);
    EXPECT_EQ(Get<int8_t>(properties, "flag"), 1);
    EXPECT_EQ(Get<uint64_t>(properties, "count"), 18446744073709551615u);
}

TEST(AnalyticsPropertiesTest, TimedCaptureWithDefaultBuffer)
{
    // The buffer size stays unset and so reads as 0, which is why the flag is expected to be 1
    // while the size is the 3072 passed in.
    api::CaptureConfiguration capture;
    capture.mutable_timed_capture_mode()->set_duration_seconds(5);
    capture.mutable_timed_capture_mode()->set_trim_data_seconds(1);
    api::KavroDeviceConfiguration device;
    device.mutable_kavro_channels()->add_digital_channels(0);
    device.mutable_kavro_channels()->add_digital_channels(3);
    device.mutable_kavro_channels()->add_analog_channels(1);
    device.set_digital_sample_rate(500000000);
    device.set_digital_threshold_volts(1.8);
    AnalyticsProperties properties;
    AddKavroDeviceConfigurationProperties(properties, device);
    AddCaptureConfigurationProperties(properties, capture, 3072);
    EXPECT_EQ(Get<std::string>(properties, "captureMode"), "timed");
    EXPECT_EQ(Get<double>(properties, "durationSeconds"), 5.0);
    EXPECT_EQ(Get<double>(properties, "trimDataSeconds"), 1.0);
    EXPECT_EQ(Get<int64_t>(properties, "bufferSizeMegabytes"), 3072);
    EXPECT_EQ(Get<int8_t>(properties, "bufferSizeDefaulted"), 1);
    EXPECT_EQ(Get<uint64_t>(properties, "digitalChannelCount"), 2u);
    EXPECT_EQ(Get<uint64_t>(properties, "analogChannelCount"), 1u);
    EXPECT_EQ(Get<int64_t>(properties, "digitalSampleRate"), 500000000);
    // The analog rate was not set in the request; it is still recorded, as 0.
    EXPECT_EQ(Get<int64_t>(properties, "analogSampleRate"), 0);
    EXPECT_EQ(Get<double>(properties, "digitalThresholdVolts"), 1.8);
    EXPECT_EQ(Get<uint64_t>(properties, "glitchFilterCount"), 0u);
    // Keys of the digital trigger mode must not appear for a timed capture.
    EXPECT_FALSE(properties.contains("triggerType"));
    EXPECT_FALSE(properties.contains("afterTriggerSeconds"));
}

TEST(AnalyticsPropertiesTest, CaptureModes)
{
    api::CaptureConfiguration manual;
    manual.set_buffer_size_megabytes(512);
    manual.mutable_manual_capture_mode()->set_trim_data_seconds(4);
    api::CaptureConfiguration trigger;
    trigger.mutable_digital_capture_mode()->set_trigger_type(api::DigitalTriggerType(1));
    trigger.mutable_digital_capture_mode()->set_after_trigger_seconds(0.5);
    trigger.mutable_digital_capture_mode()->set_trigger_channel_index(3);
    struct Case {
        const char* name;
        api::CaptureConfiguration configuration;
        std::string mode;
        // Catches extra or missing keys: two buffer keys and the mode name make 3, and the trigger
        // mode adds six of its own for 9.
        std::size_t keyCount;
    };
    const Case cases[] = {
        {"manual", manual, "manual", 3},
        {"none", api::CaptureConfiguration{}, "unspecified", 3},
        {"digital trigger", trigger, "digitalTrigger", 9},
    };
    // Each case passes 512 as the buffer size, though only the manual request contains it, so the
    // recorded size must come from the argument.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticsProperties properties;
        AddCaptureConfigurationProperties(properties, c.configuration, 512);
        EXPECT_EQ(Get<std::string>(properties, "captureMode"), c.mode);
        EXPECT_EQ(Get<int64_t>(properties, "bufferSizeMegabytes"), 512);
        EXPECT_EQ(properties.size(), c.keyCount);
    }
    AnalyticsProperties properties;
    AddCaptureConfigurationProperties(properties, manual, 512);
    // Has to be read before the next call: the trigger request leaves its buffer size at 0, so
    // that call sets the flag to 1.
    EXPECT_EQ(Get<int8_t>(properties, "bufferSizeDefaulted"), 0);
    AddCaptureConfigurationProperties(properties, trigger, 3072);
    EXPECT_EQ(Get<int64_t>(properties, "triggerType"), 1);
    EXPECT_EQ(Get<double>(properties, "afterTriggerSeconds"), 0.5);
    // Trigger fields the request leaves unset are still recorded, with the value 0.
    EXPECT_EQ(Get<uint64_t>(properties, "triggerLinkedChannelCount"), 0u);
    EXPECT_EQ(Get<double>(properties, "triggerMinPulseWidthSeconds"), 0.0);
    EXPECT_EQ(Get<double>(properties, "triggerMaxPulseWidthSeconds"), 0.0);
    EXPECT_FALSE(properties.contains("triggerChannelIndex"));
}

TEST(AnalyticsPropertiesTest, DeviceRequestAndFilterProperties)
{
    struct Case {
        uint64_t id;
        const char* serial;
    };
    // Covers the ends of the id range and one value between them: zero keeps a single digit, and
    // the maximum fills all 16.
    for (const Case& c : {Case{0, "0"}, Case{48879, "BEEF"},
                          Case{std::numeric_limits<uint64_t>::max(), "FFFFFFFFFFFFFFFF"}}) {
        SCOPED_TRACE(c.serial);
        AnalyticsProperties properties;
        AddDeviceProperties(properties, c.id, "KavroPro16", false);
        EXPECT_EQ(Get<std::string>(properties, "deviceSerial"), c.serial);
        EXPECT_EQ(Get<std::string>(properties, "deviceType"), "KavroPro16");
        EXPECT_EQ(Get<int8_t>(properties, "deviceRequested"), 0);
    }
    AnalyticsProperties properties;
    api::DataTableFilter filter;
    filter.add_columns("a");
    filter.add_columns("b");
    filter.add_columns("c");
    AddDataTableFilterProperties(properties, filter);
    // Columns alone do not count as a query; the flag turns to 1 only after the text is set, on
    // the same map.
    EXPECT_EQ(Get<int8_t>(properties, "hasFilterQuery"), 0);
    EXPECT_EQ(Get<uint64_t>(properties, "filterColumnCount"), 3u);
    filter.set_query("x");
    AddDataTableFilterProperties(properties, filter);
    EXPECT_EQ(Get<int8_t>(properties, "hasFilterQuery"), 1);
    api::AddAnalyzerRequest analyzer;
    analyzer.set_analyzer_name("Async Serial");
    AddAnalyzerNameProperties(properties, analyzer);
    EXPECT_EQ(Get<std::string>(properties, "analyzerName"), "Async Serial");
    api::AddHighLevelAnalyzerRequest hla;
    hla.set_hla_name("decoder");
    AddHlaNameProperties(properties, hla);
    EXPECT_EQ(Get<std::string>(properties, "hlaName"), "decoder");
    api::KavroChannels channels;
    channels.add_analog_channels(2);
    AddKavroChannelsProperties(properties, channels);
    // Only an analog channel was added, so the digital count must be present as 0 and not be left
    // out.
    EXPECT_EQ(Get<uint64_t>(properties, "digitalChannelCount"), 0u);
    EXPECT_EQ(Get<uint64_t>(properties, "analogChannelCount"), 1u);
    AddAppBuildProperties(properties);
    // The commit text depends on the build, so only its length of 12 is checked.
    EXPECT_EQ(Get<std::string>(properties, "commitId").size(), 12u);
}

TEST(AnalyticsPropertiesTest, CaptureDurationSpansTheRecordedChannels)
{
    // Builds an interval from offsets in seconds to a default graph time.
    auto interval = [](double begin, double end) {
        DataCollectionManagerState::DataInterval entry;
        entry.mGraphInterval.mBegin = Graph::GraphTime() + begin;
        entry.mGraphInterval.mEnd = Graph::GraphTime() + end;
        return entry;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::pair<double, double>>> intervals;
        std::optional<double> seconds;
    };
    // In the first case the channels run from 10 to 15, giving 5; counting "triggers" would give
    // 100. The third case has one empty interval, 3 to 3, and one reversed, 5 to 4, and neither
    // may yield a duration.
    const Case cases[] = {
        {"two channels and triggers", {{"a", {10, 12}}, {"b", {11, 15}}, {"triggers", {0, 100}}}, 5.0},
        {"only triggers", {{"triggers", {0, 100}}}, std::nullopt},
        {"only empty intervals", {{"a", {3, 3}}, {"b", {5, 4}}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataCollectionManagerState state;
        for (const auto& [id, span] : c.intervals) {
            state.mDataIntervals[DataId(id)] = interval(span.first, span.second);
        }
        std::optional<double> seconds = CaptureDurationSeconds(state);
        // ASSERT stops the test on a mismatch, so the comparison below does not read an expected
        // value that is absent.
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            // Compared with a tolerance, as the difference of two graph times may carry a rounding
            // error.
            EXPECT_NEAR(*seconds, *c.seconds, 1e-9);
        }
    }
}

} // namespace
} // namespace Varnel::Analytics
