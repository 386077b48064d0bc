#include "digital_trigger_node/digital_trigger_node.h"

#include "varnel_base/type_name.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Varnel::Graph {

namespace {

using Iterator = DigitalDataCollection::Reader::Iterator;

Digital::BitState MapBitState(DigitalTriggerSettingsData::BitState state)
{
    return state == DigitalTriggerSettingsData::BitState::High ? Digital::BitState::High : Digital::BitState::Low;
}

// A duration in samples; 0 for what is not positive, the largest count for
// what does not fit.
uint64_t ToSampleCount(double samples)
{
    if (!(samples > 0.0)) {
        return 0;
    }
    if (samples >= 18446744073709551615.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(samples);
}

// To the next transition before `end`; false when there is none.
bool NextTransitionBefore(Iterator& it, int64_t end)
{
    if (it.IsEnd()) {
        return false;
    }
    return it.NextEdge(end - 1) && it.Position() < end;
}

GraphTime TimeOf(const GraphTime& start, double rate, int64_t sample)
{
    return start.AddMilliseconds(static_cast<double>(sample) / rate * 1000.0);
}

} // namespace

VARNEL_DEFINE_TYPE_NAME(DigitalTriggerState2, "Varnel::Graph::DigitalTriggerState2")

DigitalTriggerState2::DigitalTriggerState2() : ConvertableObject(TypeName()) {}
DigitalTriggerState2::~DigitalTriggerState2() = default;

VARNEL_DEFINE_TYPE_NAME(DigitalTriggerNode, "Varnel::Graph::DigitalTriggerNode")

std::vector<std::unique_ptr<Converter>> DigitalTriggerNode::GetConverters()
{
    std::vector<std::unique_ptr<Converter>> converters = GetDigitalTriggerConverters();
    converters.push_back(std::make_unique<SerializeConverter<DigitalTriggerState2>>());
    return converters;
}

DigitalTriggerNode::DigitalTriggerNode() : ConvenienceKernel(TypeName()) {}
DigitalTriggerNode::~DigitalTriggerNode() = default;

KernelConfiguration DigitalTriggerNode::Initialize(DependencyInjector /*injector*/, Configuration /*configuration*/)
{
    RegisterPipeHandler<SamplingConfigurationData>(this, &DigitalTriggerNode::HandleSamplingConfiguration);
    RegisterPipeHandler<DigitalData>(this, &DigitalTriggerNode::HandleDigitalData);
    RegisterPipeHandler<DigitalTriggerSettingsData>(this, &DigitalTriggerNode::HandleSettings);
    RegisterPipeHandlerFor(typeid(PipeDone), {}, PipeForwarderAll(this, "out"));

    KernelConfiguration configuration;
    configuration.inputs["in"] = {0, {*DigitalData::TypeName(), *SamplingConfigurationData::TypeName()}};
    configuration.inputs["settings"] = {0, {*DigitalTriggerSettingsData::TypeName()}};
    configuration.outputs["out"] = {0, {*DigitalTriggerResultData::TypeName()}};
    return configuration;
}

std::shared_ptr<const ConvertableObject> DigitalTriggerNode::GetState()
{
    auto state = std::make_shared<DigitalTriggerState2>();
    state->mLatestTimeProcessed = mLatestTimeProcessed;
    state->mLatestTimeReceived = mLatestTimeReceived;
    return state;
}

DigitalTriggerNode::InputData& DigitalTriggerNode::Input(uint64_t pipeIndex)
{
    if (pipeIndex > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("Digital trigger input pipe index out of range: " + std::to_string(pipeIndex));
    }
    InputData& input = mInputs[static_cast<uint32_t>(pipeIndex)];
    if (!input.mDigitalDataCollection) {
        input.mDigitalDataCollection = std::make_unique<DigitalDataCollection>();
    }
    return input;
}

void DigitalTriggerNode::HandleSettings(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                        std::shared_ptr<const DigitalTriggerSettingsData> settings)
{
    mSettings = std::move(settings);
    mTriggered = false;
    ReArm();
    // Publishes nothing new, but tells subscribers the settings were taken.
    NotifyStateChanged();
}

bool DigitalTriggerNode::IsArmed() const
{
    return mSettings && mSettings->mEnabled && !mTriggered;
}

void DigitalTriggerNode::ReArm()
{
    mTriggerChannels.clear();
    if (!IsArmed()) {
        mRequiredBitStates = nullptr;
        return;
    }
    mMinPulseSamples = 0;
    mMaxPulseSamples = 0;
    if (const auto* edge = std::get_if<DigitalTriggerSettingsData::EdgeTrigger>(&mSettings->mTrigger)) {
        mRequiredBitStates = &edge->mBitStatesRequiredDuringEdge;
        mTriggerChannels.push_back(edge->mEdgeChannel);
    } else {
        const auto& pulse = std::get<DigitalTriggerSettingsData::PulseTrigger>(mSettings->mTrigger);
        mRequiredBitStates = &pulse.mBitStatesRequiredDuringPulse;
        mTriggerChannels.push_back(pulse.mPulseChannel);
        const auto input = mInputs.find(pulse.mPulseChannel);
        if (input != mInputs.end() && input->second.mSampleRate != 0.0) {
            const double rate = input->second.mSampleRate;
            mMinPulseSamples = ToSampleCount(std::floor(pulse.mDurationRange.mBegin * rate));
            mMaxPulseSamples = ToSampleCount(std::ceil(pulse.mDurationRange.mEnd * rate));
        }
    }
    for (const auto& [channel, state] : *mRequiredBitStates) {
        mTriggerChannels.push_back(channel);
    }
}

void DigitalTriggerNode::HandleSamplingConfiguration(const std::string& port, uint64_t pipeIndex,
                                                     std::shared_ptr<const SamplingConfigurationData> data)
{
    if (port != "in") {
        throw std::runtime_error("Digital trigger node takes sampling configurations only on \"in\", not " + port);
    }
    InputData& input = Input(pipeIndex);
    const SamplingConfiguration& sampling = data->mSamplingConfiguration;
    if (!std::isfinite(sampling.mSampleRate) || sampling.mSampleRate < 0.0) {
        throw std::runtime_error("Digital trigger node refuses a sample rate that is negative or not finite");
    }
    input.mSampleRate = sampling.mSampleRate;
    input.mStartTime = sampling.mSampleZeroTime;
    input.mDigitalDataCollection->SetSamplingConfiguration(sampling);
    ReArm();
    input.mSampleCount = 0;
    UpdateState();
}

void DigitalTriggerNode::HandleDigitalData(const std::string& port, uint64_t pipeIndex,
                                           std::shared_ptr<const DigitalData> data)
{
    if (port != "in") {
        throw std::runtime_error("Digital trigger node takes digital data only on \"in\", not " + port);
    }
    InputData& input = Input(pipeIndex);
    if (input.mSampleRate == 0.0) {
        throw std::runtime_error("Digital data on channel " + std::to_string(pipeIndex) +
                                 " before a valid sampling configuration");
    }
    input.mSampleCount += data->GetSampleCount();
    // The store keeps numbering every sample received, so a chunk that is
    // not searched is stored and released at once.
    DigitalDataCollection& store = *input.mDigitalDataCollection;
    store.PushBack(std::shared_ptr<const DigitalData>(data));
    if (IsArmed()) {
        Search();
    } else {
        store.ReleaseBeforeThisSampleNumber(store.GetNextSampleNumber());
    }
    UpdateState();
}

void DigitalTriggerNode::Search()
{
    int64_t begin = std::numeric_limits<int64_t>::min();
    int64_t end = std::numeric_limits<int64_t>::max();
    mSearchReaders.clear();
    for (const uint32_t channel : mTriggerChannels) {
        const auto input = mInputs.find(channel);
        if (input == mInputs.end()) {
            return;
        }
        if (!mSearchReaders.contains(channel)) {
            mSearchReaders.emplace(channel, input->second.mDigitalDataCollection->GetReader());
        }
        const SampleInterval samples = mSearchReaders.at(channel).GetSampleInterval();
        begin = std::max(begin, samples.mBegin);
        end = std::min(end, samples.mEnd);
    }
    if (mTriggerChannels.empty()) {
        return;
    }
    mProcessedUntil = std::max(mProcessedUntil, begin);
    if (mProcessedUntil >= end) {
        mSearchReaders.clear();
        return;
    }

    std::optional<int64_t> hit;
    if (const auto* edge = std::get_if<DigitalTriggerSettingsData::EdgeTrigger>(&mSettings->mTrigger)) {
        hit = SearchEdge(*edge, end);
    } else {
        hit = SearchPulse(std::get<DigitalTriggerSettingsData::PulseTrigger>(mSettings->mTrigger), end);
    }

    if (hit) {
        const InputData& trigger = mInputs.at(mTriggerChannels.front());
        auto result = std::make_shared<DigitalTriggerResultData>();
        result->mTriggerTime = TimeOf(trigger.mStartTime, trigger.mSampleRate, *hit);
        mTriggered = true;
        mSearchReaders.clear();
        // The next search after a re-arm starts with data that arrives later.
        for (auto& [channel, input] : mInputs) {
            input.mDigitalDataCollection->ReleaseBeforeThisSampleNumber(
                input.mDigitalDataCollection->GetNextSampleNumber());
        }
        ReArm();
        SendPipeData("out", std::move(result));
        return;
    }
    mSearchReaders.clear();
    for (auto& [channel, input] : mInputs) {
        input.mDigitalDataCollection->ReleaseBeforeThisSampleNumber(mProcessedUntil);
    }
}

std::optional<int64_t> DigitalTriggerNode::SearchEdge(const DigitalTriggerSettingsData::EdgeTrigger& trigger,
                                                      int64_t end)
{
    const Digital::BitState wanted = trigger.mEdgeType == DigitalTriggerSettingsData::EdgeType::Rising
                                         ? Digital::BitState::High
                                         : Digital::BitState::Low;
    Iterator it = mSearchReaders.at(trigger.mEdgeChannel).IteratorAt(mProcessedUntil);
    // A run already at the wanted level began with an edge judged before.
    bool more = it.GetBitState() != wanted || NextTransitionBefore(it, end);
    while (more && NextTransitionBefore(it, end)) {
        const int64_t edge = it.Position();
        if (ConditionsHold(edge, edge + 1)) {
            mProcessedUntil = edge - 1;
            return edge;
        }
        more = NextTransitionBefore(it, end);
    }
    // Resume one sample early, so a transition at the next delivery's first
    // sample is seen.
    mProcessedUntil = end - 1;
    return std::nullopt;
}

std::optional<int64_t> DigitalTriggerNode::SearchPulse(const DigitalTriggerSettingsData::PulseTrigger& trigger,
                                                       int64_t end)
{
    const Digital::BitState level = trigger.mPulseType == DigitalTriggerSettingsData::PulseType::Positive
                                        ? Digital::BitState::High
                                        : Digital::BitState::Low;
    Iterator it = mSearchReaders.at(trigger.mPulseChannel).IteratorAt(mProcessedUntil);
    while (true) {
        // The next transition into the pulse level.
        bool found = false;
        while (NextTransitionBefore(it, end)) {
            if (it.GetBitState() == level) {
                found = true;
                break;
            }
        }
        if (!found) {
            mProcessedUntil = end - 1;
            return std::nullopt;
        }
        const int64_t start = it.Position();
        Iterator pulseEnd = it;
        if (!NextTransitionBefore(pulseEnd, end)) {
            if (static_cast<uint64_t>(end - start) < mMaxPulseSamples) {
                // It may still qualify: find the same start again next time.
                mProcessedUntil = start - 1;
            } else {
                mProcessedUntil = end - 1;
            }
            return std::nullopt;
        }
        const auto width = static_cast<uint64_t>(pulseEnd.Position() - start);
        if (mMinPulseSamples <= width && width < mMaxPulseSamples && ConditionsHold(start, pulseEnd.Position())) {
            mProcessedUntil = start - 1;
            return start;
        }
        it = pulseEnd;
    }
}

bool DigitalTriggerNode::ConditionsHold(int64_t begin, int64_t end)
{
    for (const auto& [channel, state] : *mRequiredBitStates) {
        const auto reader = mSearchReaders.find(channel);
        if (reader == mSearchReaders.end()) {
            return false;
        }
        const Iterator it = reader->second.IteratorAt(begin);
        if (it.IsEnd() || it.GetBitState() != MapBitState(state)) {
            return false;
        }
        int64_t nextEdge = 0;
        if (end - begin > 1 && it.Classify(end - 1, nextEdge) != 2) {
            return false;
        }
    }
    return true;
}

void DigitalTriggerNode::UpdateState()
{
    std::optional<GraphTime> processed;
    std::optional<GraphTime> received;
    for (const auto& [channel, input] : mInputs) {
        if (input.mSampleRate == 0.0) {
            continue;
        }
        const GraphTime processedTime = TimeOf(input.mStartTime, input.mSampleRate, mProcessedUntil);
        const GraphTime receivedTime = TimeOf(input.mStartTime, input.mSampleRate, input.mSampleCount);
        if (!processed || processedTime < *processed) {
            processed = processedTime;
        }
        if (!received || receivedTime > *received) {
            received = receivedTime;
        }
    }
    if (processed) {
        mLatestTimeProcessed = processed;
        mLatestTimeReceived = received;
    }
    NotifyStateChanged();
}

} // namespace Varnel::Graph

namespace Varnel {

template <>
void Serialize<Graph::DigitalTriggerState2>(Graph::DigitalTriggerState2& target, SerializeData& data)
{
    SerializeField(target.mLatestTimeProcessed, "/latestTimeProcessed", data);
    SerializeField(target.mLatestTimeReceived, "/latestTimeReceived", data);
}

} // namespace Varnel
