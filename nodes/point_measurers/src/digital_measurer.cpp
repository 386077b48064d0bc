/*
 * Answers point measurement requests on digital data by finding the level changes around the
 * cursor. The handler checks the collection and its sample rate, then Measure turns the cursor
 * time into a sample number, looks back with FindRunStart and forward with NextTransition, and
 * fills the answer step by step. Measure returns as soon as a transition it needs is missing, so
 * what was filled in before that point is still sent.
 */
#include "point_measurers/digital_measurer.h"

#include "digital_data/digital_data_collection2.h"
#include "graph_data/measurement_messages.h"
#include "session/data_collection_manager.h"
#include "varnel_base/type_name.h"

#include <cmath>
#include <optional>

namespace Varnel::Graph {
namespace {

using EdgeIterator = DigitalDataCollection2::EdgeIterator;

// The time of a sample, counted from sample zero: sample 500 at a rate of 1,000,000 lies 0.5 ms
// after it. The rate must not be zero, which the request handler ensures before measuring.
GraphTime TimeOfSample(int64_t sample, const SamplingConfiguration& configuration)
{
    GraphTime time = configuration.mSampleZeroTime;
    if (sample != 0) {
        time.AddMillisecondsInPlace(static_cast<double>(sample) / configuration.mSampleRate * 1000.0);
    }
    return time;
}

MeasuredValue Value(double value)
{
    return MeasuredValue{value, 0.0};
}

// The first run after `from` at another level, or nullopt when the data ends
// first or a gap comes first.
std::optional<EdgeIterator> NextTransition(const EdgeIterator& from, const EdgeIterator& end)
{
    // Works on a copy, so `from` keeps its place and its level for the comparison. With the runs
    // High, High, Low and `from` on the first, the second is skipped and the Low run is returned.
    EdgeIterator next = from;
    while (true) {
        if (!next.Next() || next == end || next.IsGap()) {
            return std::nullopt;
        }
        if (next.Bit() != from.Bit()) {
            return next;
        }
    }
}

// The first sample of the level run holding `run` (runs of one level that
// meet at a chunk border are one run) and whether a recorded run of the other
// level comes right before it.
struct RunStart {
    int64_t mSample = 0;
    bool mHasTransition = false;
};

RunStart FindRunStart(const DigitalDataCollection2::Reader& reader, const EdgeIterator& run)
{
    const int64_t first = reader.EdgeBegin().GetSampleNumber();
    const EdgeIterator end = reader.EdgeEnd();
    RunStart start{run.GetSampleNumber(), false};
    // Goes back one run at a time by looking up the sample just before the current start, so the
    // start gets smaller in every round and the loop ends. Take High from 0, Low from 100 and Low
    // from 200, with the cursor at 250: the start moves from 200 to 100, then sample 99 is High,
    // which gives 100 with a transition. At the first sample or after a gap the start is returned
    // without one.
    while (start.mSample > first) {
        const EdgeIterator previous = reader.FindEdge(start.mSample - 1);
        if (previous == end || previous.IsGap()) {
            return start;
        }
        if (previous.Bit() != run.Bit()) {
            start.mHasTransition = true;
            return start;
        }
        start.mSample = previous.GetSampleNumber();
    }
    return start;
}

void Measure(const MeasurementRequestData& request, const DigitalDataCollection2::Reader& reader,
             const SamplingConfiguration& configuration, MeasurementData& answer)
{
    const double rate = configuration.mSampleRate;
    const double position = std::round((request.mCursorTime - configuration.mSampleZeroTime) * rate);
    // 2^63: the first value that no int64 holds.
    if (!std::isfinite(position) || std::fabs(position) >= 9223372036854775808.0) {
        return;
    }
    const int64_t cursor = static_cast<int64_t>(position);
    answer.mCursorTime = TimeOfSample(cursor, configuration);
    // Outside the recorded samples the snapped cursor time is the whole answer.
    if (!reader.GetSampleInterval().Contains(cursor)) {
        return;
    }
    const EdgeIterator end = reader.EdgeEnd();
    const EdgeIterator run = reader.FindEdge(cursor);
    if (run == end || run.IsGap()) {
        return;
    }
    const RunStart start = FindRunStart(reader, run);
    const std::optional<EdgeIterator> following = NextTransition(run, end);
    if (!start.mHasTransition && !following) {
        return;
    }
    // With a transition on one side only, it is the nearest one whatever its distance, and there
    // is no pulse width to give.
    if (!following) {
        answer.mNearestTransition = TimeOfSample(start.mSample, configuration);
        return;
    }
    const int64_t next = following->GetSampleNumber();
    if (!start.mHasTransition) {
        answer.mNearestTransition = TimeOfSample(next, configuration);
        return;
    }
    const int64_t previous = start.mSample;
    // A tie goes to the later transition: with 100 and 200 around a cursor at 150, 50 < 50 is
    // false and 200 is taken.
    const int64_t nearest = cursor - previous < next - cursor ? previous : next;
    answer.mNearestTransition = TimeOfSample(nearest, configuration);

    const double samplePeriod = 1.0 / rate;
    answer.mWidth = WidthMeasurement{Value(static_cast<double>(next - previous) * samplePeriod),
                                     SampleIntervalToGraphInterval({previous, next}, configuration)};

    // The period needs a third transition, the end of the run after the cursor's pulse. Without it
    // the answer keeps the nearest transition and the width.
    const std::optional<EdgeIterator> after = NextTransition(*following, end);
    if (!after) {
        return;
    }
    const int64_t next2 = after->GetSampleNumber();
    // The cycle holds one High and one Low run, and the duty cycle is the High share. With
    // transitions at 100, 130 and 200, a High pulse at the cursor gives 30 / 100 = 0.3, and a Low
    // one 70 / 100 = 0.7.
    const int64_t high = run.Bit() == Digital::BitState::High ? next - previous : next2 - next;
    const double period = static_cast<double>(next2 - previous) * samplePeriod;
    answer.mPeriod = PeriodMeasurement{Value(period), Value(1.0 / period),
                                       Value(static_cast<double>(high) / static_cast<double>(next2 - previous)),
                                       SampleIntervalToGraphInterval({previous, next2}, configuration)};
}

} // namespace

VARNEL_DEFINE_TYPE_NAME(DigitalMeasurer, "Varnel::Graph::DigitalMeasurer")

std::vector<std::unique_ptr<Converter>> DigitalMeasurer::GetConverters()
{
    return GetMeasurementConverters();
}

DigitalMeasurer::DigitalMeasurer() : ConvenienceKernel(TypeName()) {}

DigitalMeasurer::~DigitalMeasurer()
{
    mDataCollectionManager.reset();
}

KernelConfiguration DigitalMeasurer::Initialize(DependencyInjector injector, Configuration /*configuration*/)
{
    RegisterPipeHandler<MeasurementRequestData>(this, &DigitalMeasurer::HandleMeasurementRequest);
    mDataCollectionManager = injector.Get<DataCollectionManager>();

    KernelConfiguration result;
    result.inputs["in"] = KernelPortSpec{1, {*MeasurementRequestData::TypeName()}};
    result.outputs["out"] = KernelPortSpec{12, {*MeasurementData::TypeName()}};
    return result;
}

void DigitalMeasurer::HandleMeasurementRequest(const std::string& /*port*/, uint64_t /*pipeIndex*/,
                                               std::shared_ptr<const MeasurementRequestData> request)
{
    const DataId id = request->mDataId;
    const auto collection = mDataCollectionManager->Find_Digital(id);
    auto answer = std::make_shared<MeasurementData>();
    answer->mCursorTime = request->mCursorTime;
    if (collection && collection->IsReady()) {
        const auto reader = collection->GetReader();
        const auto& configuration = reader.GetSamplingConfiguration();
        // Measure divides by the rate and by the period derived from it, so a rate that is zero,
        // negative or not finite is answered like a collection that isn't ready, with the
        // request's own cursor time.
        if (configuration && std::isfinite(configuration->mSampleRate) && configuration->mSampleRate > 0.0) {
            // Cleared first, so from here on the cursor time is either the snapped one set by
            // Measure or the default value when the position fits no sample number.
            answer->mCursorTime = GraphTime();
            Measure(*request, reader, *configuration, *answer);
        }
    }
    answer->mId = request->mId;
    SendPipeData("out", std::move(answer));
}

} // namespace Varnel::Graph
