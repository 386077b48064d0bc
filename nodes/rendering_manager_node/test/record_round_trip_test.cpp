// Every record of the rendering manager, with its optional members set and
// empty, written to JSON through a converter registry and read back: the
// record read writes the same text again, and value types compare equal.

#include "rendering_manager_node/action_records.h"
#include "rendering_manager_node/frame_records.h"
#include "rendering_manager_node/render_view_values.h"
#include "rendering_manager_node/rendering_manager_node.h"

#include "rendering_manager_node_testing/frame_samples.h"
#include "test_support/json_test_util.h"

#include "varnel_base/json_converter.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Varnel::Graph {
namespace {

using Testing::ParseJson;
using Testing::ReadJson;
using Testing::ReadMessage;
using Testing::WriteJson;
using Testing::WriteMessage;

// The fifteen converters, as the node lists them.
void AddRecordConverters(JsonConverterRegistry& registry) {
    // The converters come from the node itself and the test adds none of its own, so a new record
    // type is covered here once the node lists its converter and RecordCases() has an entry for
    // it.
    std::vector<std::unique_ptr<Converter>> converters = RenderingManagerNode::GetConverters();
    registry.AddConverters(converters);
}

// A record together with what its JSON must show: each key in mOptionalKeys has to be present if
// mOptionalsSet is true and absent if it is false. The record is held through its Data base so
// that all types fit in one list, and it must not be null because the test dereferences it.
struct RecordCase {
    std::string mName;
    std::shared_ptr<Data> mRecord;
    std::vector<const char*> mOptionalKeys;  // written only when set
    // Entries with an empty key list can leave this out, since it is only read while going through
    // the keys.
    bool mOptionalsSet = false;
};

// Default-constructs the record and lets fill change it, so members that fill does not touch keep
// their defaults. T has to be written out at the call: it cannot be deduced from a lambda passed
// as a std::function, and it is what gives the lambda's auto& its type.
template <typename T>
std::shared_ptr<T> Make(const std::function<void(T&)>& fill) {
    auto record = std::make_shared<T>();
    fill(*record);
    return record;
}

std::vector<RecordCase> RecordCases() {
    // The first part needs more than 32 bits, so a reader that narrowed it would change the text
    // written the second time.
    const GraphTime time(1'700'000'000'123, 0.375);
    std::vector<RecordCase> cases;
    // Adds two cases that share one key list, the empty record first and the set one second.
    // Swapping the two arguments would turn the key expectations around. For {"triggerRelative"},
    // the first case requires the key to be missing and the second requires it to be there. The
    // keys are copied, not moved, because both cases need them.
    const auto both = [&cases](std::string name, std::shared_ptr<Data> empty,
                               std::shared_ptr<Data> set, std::vector<const char*> keys) {
        cases.push_back({name + " with optionals empty", std::move(empty), keys, false});
        cases.push_back({name + " with optionals set", std::move(set), keys, true});
    };

    cases.push_back({"AnimateViewStateCancel", std::make_shared<AnimateViewStateCancel>(), {}});
    cases.push_back({"AnimateViewStatePanDecay", Make<AnimateViewStatePanDecay>([](auto& r) {
                         r.mId = 1;
                         r.mCSSPixelVelocity = -1234.5;
                         r.mTimeConstant = 0.35;
                     }), {}});
    cases.push_back({"AnimateViewStatePanIndefinite",
                     Make<AnimateViewStatePanIndefinite>([](auto& r) {
                         r.mId = 2;
                         r.mCSSPixelVelocity = 77.25;
                     }), {}});
    cases.push_back({"AnimateViewStatePanPixels", Make<AnimateViewStatePanPixels>([](auto& r) {
                         r.mId = 3;
                         r.mDuration = DurationSeconds(0.2);
                         r.mDeltaCSSPixels = 480.5;
                     }), {}});
    // Called once with false and once with true, so the two records differ in mTriggerRelative
    // alone and a difference in their keys can come only from that member.
    const auto toRange = [time](bool set) {
        return Make<AnimateViewStateToRange>([time, set](auto& r) {
            r.mId = 4;
            r.mDuration = DurationSeconds(0.3);
            r.mDestinationInterval = GraphInterval{time, time + 2.5};
            if (set) {
                r.mTriggerRelative = time + 1.0;
            }
        });
    };
    both("AnimateViewStateToRange", toRange(false), toRange(true), {"triggerRelative"});
    // Same scheme as toRange, but with the relative time before the destination instead of after
    // the start of the interval.
    const auto toTime = [time](bool set) {
        return Make<AnimateViewStateToTime>([time, set](auto& r) {
            r.mId = 5;
            r.mDuration = DurationSeconds(0.4);
            r.mDestinationTime = time;
            r.mDestinationPosition = DestinationPosition::Center;
            if (set) {
                r.mTriggerRelative = time - 3.0;
            }
        });
    };
    both("AnimateViewStateToTime", toTime(false), toTime(true), {"triggerRelative"});
    cases.push_back({"AnimateViewStateZoom", Make<AnimateViewStateZoom>([](auto& r) {
                         r.mId = 6;
                         r.mDuration = DurationSeconds(0.15);
                         r.mFixpointCSSPixels = 333.5;
                         r.mZoomFactor = 1.25;
                     }), {}});
    cases.push_back({"AnimateViewStateZoomAbsolute",
                     Make<AnimateViewStateZoomAbsolute>([](auto& r) {
                         r.mId = 7;
                         // The records are only converted here, never carried out, so a negative
                         // duration just has to come back unchanged.
                         r.mDuration = DurationSeconds(-1.0);
                         r.mFixpointCSSPixels = 12.0;
                         r.mTimeScaleSeconds = 5e-9;
                     }), {}});
    cases.push_back({"ConfigureRenders", Make<ConfigureRenders>([time](auto& r) {
                         // The last id is the largest value of a uint64_t. It does not fit a
                         // signed 64-bit integer, and a double would round it, so a detour through
                         // either while reading would show in the text. Each id serves both as map
                         // key and as the request's own mId.
                         for (uint64_t pipe : {0ULL, 5ULL, 18446744073709551615ULL}) {
                             AnalyzerRenderRequestData request;
                             request.mId = pipe;
                             request.mWidthPx = 1920;
                             request.mLeftEdgeTime = time;
                             request.mSecondsPerPx = 2.5e-7;
                             request.mChannels = {3, 4};
                             r.mAnalyzerRequestTemplates[pipe] = request;
                         }
                     }), {}});
    cases.push_back({"NavigateTrigger", Make<NavigateTrigger>([](auto& r) {
                         r.mId = 8;
                         r.mNavigateType = NavigateType::First;
                         r.mDuration = DurationSeconds(0.5);
                     }), {}});
    cases.push_back({"SetMaxTriggerId", Make<SetMaxTriggerId>([](auto& r) { r.mTriggerId = 99; }),
                     {}});
    both("SetPinnedTrigger", std::make_shared<SetPinnedTrigger>(),
         Make<SetPinnedTrigger>([](auto& r) { r.mTriggerId = 12; }), {"triggerId"});
    // The left edge holds one of two alternatives, a time or an offset from the trigger. Each gets
    // its own case, because reading has to restore the right alternative as well as its value.
    cases.push_back({"SetRenderViewState at a time", Make<SetRenderViewState>([time](auto& r) {
                         r.mLeftEdge = LeftEdgeTime{time};
                         r.mTimeScaleSeconds = 0.01;
                         r.mIgnoreViewLimits = true;
                     }), {}});
    cases.push_back({"SetRenderViewState at a trigger offset",
                     Make<SetRenderViewState>([](auto& r) {
                         r.mLeftEdge = LeftEdgeTriggerOffset{GraphTimeDelta{-20, -0.5}};
                         r.mTimeScaleSeconds = 0.02;
                     }), {}});

    // Fills the nested frame configuration along with the event, so its enums and channel lists
    // pass through the event's converter too. Only the lower bound depends on set.
    const auto event = [](bool set) {
        return Make<FrameStartEvent>([set](auto& r) {
            r.mId = 31;
            r.mStartTimestamp = TimestampMilliseconds(123456.789);
            r.mForceDraw = true;
            r.mCSSPixelWidth = 1280.0;
            r.mPhysicalPixelRatio = 2.0;
            r.mFrameConfiguration.mFollowViewMode = FollowViewMode::LatestData;
            r.mFrameConfiguration.mPanLimitMode = ViewLimitMode::DataLimited;
            r.mFrameConfiguration.mMinFsrSeconds = 1e-7;
            r.mFrameConfiguration.mMinWaveformConfigurationCallIdForNewTriggers = 4;
            r.mFrameConfiguration.mDigitalChannelsToRender = {DataId("d0"), DataId("d1")};
            r.mFrameConfiguration.mAnalogChannelsToRender = {DataId("a0")};
            r.mFrameConfiguration.mWaveformChannelsToRender = {DataId("w0")};
            r.mFrameConfiguration.mCapturingChannels = {DataId("d0"), DataId("w0")};
            if (set) {
                r.mLowerBoundOfMaxTimeSecPerCSSPixel = 0.5;
            }
        });
    };
    both("FrameStartEvent", event(false), event(true), {"lowerBoundOfMaxTimeSecPerCSSPixel"});

    // Small counts keep the text short while still giving more than one renderer, trigger and
    // analyzer to convert.
    Testing::FrameSampleSize size;
    size.mDigitalChannels = 2;
    size.mAnalogChannels = 2;
    size.mWidthPx = 24;
    size.mTriggers = 5;
    size.mAnalyzers = 2;
    size.mBubblesPerAnalyzer = 3;
    auto full = Testing::MakeCompleteFrame(size);
    // Renderer maps may hold null pointers. These two entries send a null through the conversion,
    // once under a string key and once under a numeric one.
    full->mDigitalRenderers["empty"] = nullptr;
    full->mAnalyzerRenderers[9] = nullptr;
    // Serves as the empty side of the pair: it takes the view state and current trigger from the
    // full frame and leaves the six members behind the keys below unset. The full frame has to
    // carry all six, so a change to MakeCompleteFrame that drops one fails the key check.
    auto delta = std::make_shared<RenderedFrameData>();
    delta->mId = 5;
    delta->mViewState = full->mViewState;
    delta->mCurrentTrigger = full->mCurrentTrigger;
    delta->mImplicitTrigger.mType = TriggerInfoType::Placeholder;
    delta->mFollowViewMode = FollowViewMode::LatestAnalyzerTrigger;
    delta->mDeltaFrame = true;
    both("RenderedFrameData", delta, full,
         {"activeAnimation", "maxTrigger", "dataViewState", "triggeringFrameStartEvent",
          "pinnedTriggerId", "triggerSummary"});
    return cases;
}

// Compares texts, not records, so the record types need no equality operator. The key checks add
// what that comparison cannot show, since a key that is never written is missing from both texts.
TEST(RecordRoundTripTest, EveryRecordReadsBackAsWritten) {
    JsonConverterRegistry registry;
    AddRecordConverters(registry);
    for (const RecordCase& c : RecordCases()) {
        SCOPED_TRACE(c.mName);
        const std::string text = WriteMessage(registry, *c.mRecord);
        const rapidjson::Document document = ParseJson(text);
        // The type has to be the first member, not merely present. rapidjson keeps members in the
        // order of the text, so MemberBegin() is the one written first.
        EXPECT_STREQ(document.MemberBegin()->name.GetString(), "type");
        for (const char* key : c.mOptionalKeys) {
            EXPECT_EQ(document.HasMember(key), c.mOptionalsSet) << key;
        }
        const std::unique_ptr<ConvertableObject> read = ReadMessage(registry, text);
        // Ends the whole test on null, because the lines after it dereference the result; the
        // remaining records are then not tried.
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->GetTypeId(), c.mRecord->GetTypeId());
        EXPECT_EQ(WriteMessage(registry, *read), text);
    }
}

// The value types compare equal after a round trip, optionals set and empty.
TEST(RecordRoundTripTest, EveryValueReadsBackEqual) {
    // Takes the value by copy and deduces T from it, so T needs a default constructor and
    // operator==. Reading starts from a default T, which means a member the reader skips keeps its
    // default and the comparison fails wherever the value differs from that.
    const auto roundTrip = [](auto value) {
        using T = decltype(value);
        T read{};
        ReadJson(read, WriteJson(value));
        EXPECT_EQ(read, value) << WriteJson(value);
    };
    // Both parts are negative, unlike the time in RecordCases(). Equality is exact, with no
    // tolerance, so the JSON must carry enough digits to restore each double.
    const GraphTime time(-5, -0.125);
    roundTrip(RenderViewState{time, 1e-3, 640.0});
    // The explicit LeftEdge makes T the type that can hold either alternative. Passing
    // LeftEdgeTime directly would test only that one struct and not the choice between the two.
    roundTrip(LeftEdge(LeftEdgeTime{time}));
    roundTrip(LeftEdge(LeftEdgeTriggerOffset{GraphTimeDelta{7, 0.5}}));
    roundTrip(ActiveAnimation{3, 0.75, RenderViewState{time, 2.0, 10.0}});
    roundTrip(MaxTriggerInfo{4, std::nullopt, false});
    roundTrip(MaxTriggerInfo{4, 6, true});
    roundTrip(TriggerInfo{time, TriggerInfoType::Placeholder, {}, {}, {}});
    // The three values differ from each other, so two members swapped while reading would make the
    // comparison fail.
    roundTrip(TriggerInfo{time, TriggerInfoType::Timeout, 1, 2, 3});
    FrameConfiguration configuration;
    // The untouched configuration goes first, and the same object is then filled and sent again,
    // which covers both the defaults and the set members.
    roundTrip(configuration);
    configuration.mFollowViewMode = FollowViewMode::LatestAnalyzerTrigger;
    configuration.mWaveformRenderMode = WaveformRenderMode::All;
    configuration.mPanLimitMode = ViewLimitMode::DataLimited;
    configuration.mZoomLimitMode = ViewLimitMode::DataLimited;
    // From here to the maximum of 1000.0 the values span twelve orders of magnitude, so a fixed
    // number of decimals in the text would lose the small one.
    configuration.mMinFsrSeconds = 1e-9;
    configuration.mMaxFsrSeconds = 1000.0;
    configuration.mMinAllowedDataWhenDataLimited = 0.25;
    configuration.mReservedFsrWhenDataLimited = 100.0;
    configuration.mMaxWaitSecondsForDataOnAllChannels = 0.5;
    configuration.mMinWaveformConfigurationCallIdForNewTriggers = 8;
    configuration.mWaveformChannelsToRender = {DataId("w1"), DataId("w0")};
    roundTrip(configuration);
}

} // namespace
} // namespace Varnel::Graph
