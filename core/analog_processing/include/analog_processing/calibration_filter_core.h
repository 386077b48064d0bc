#pragma once

// The calibration of one analog sample stream, the one engine of the
// calibration filter node (Varnel::Graph::AnalogCalibrationFilter) and of the
// Kavro processing pipeline's "AnalogFilter<n>" stages: gathers the incoming
// blocks into multiples of 8 samples (at most 7 wait for the next block), runs
// them through the IIR engine, drops the first impulse-length output samples
// of the stream (the filter's settling time) and moves the stream's
// sample-zero time so that each remaining sample keeps its true time. The
// filter state, the held-back samples and the discard count carry over for the
// whole stream; there is no end-of-stream flush.
//
// Not locked: one thread drives a core at a time (the node's mailbox, or the
// channel's one processor task).

#include "analog_processing/simd_iir_filter.h"

#include "graph_data/calibration_data.h"
#include "varnel_base/graph_time.h"

#include <gsl/span>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Graph {

// The reason a calibration set cannot build a filter (a negative impulse
// length or group delay, a coefficient that is not finite), or nothing.
[[nodiscard]] std::optional<std::string> FindCalibrationSetError(const Kavro2Device::CalibrationSet& set);

// The sampling configuration of the calibrated stream: the same rate, the
// sample-zero time moved by (impulse length - group delay) samples.
// `configuration` has a positive rate.
[[nodiscard]] SamplingConfiguration AdjustSamplingConfigurationFor(const Kavro2Device::CalibrationSet& set,
                                                                   SamplingConfiguration configuration);

class CalibrationFilterCore {
public:
    // Throws std::invalid_argument with FindCalibrationSetError's text when the
    // set cannot build a filter.
    explicit CalibrationFilterCore(const Kavro2Device::CalibrationSet& set);

    [[nodiscard]] const Kavro2Device::CalibrationSet& GetCalibration() const { return mCalibration; }
    [[nodiscard]] int64_t GetSamplesDiscarded() const { return mSamplesDiscarded; }
    [[nodiscard]] std::size_t GetLeftoverSampleCount() const { return mLeftoverSamples.size(); }

    // Takes one block and returns the calibrated samples to emit, possibly
    // none. Throws std::runtime_error "runFilter failed. the sample data size
    // was <count>" when the engine refuses the gathered block (which is then
    // lost; the held-back samples are already updated).
    [[nodiscard]] std::vector<int16_t> Filter(gsl::span<const int16_t> samples);
    // Filter on a block the caller gives up: `samples` becomes what Filter
    // would return for it. The block is calibrated in its own buffer when no
    // samples are held back or its capacity has room for them in front (they
    // are moved in ahead of the block); else in a new buffer. Throws as
    // Filter does.
    void FilterInPlace(std::vector<int16_t>& samples);

    // FilterInPlace on the blocks of two streams, `first` and `second` their
    // two (different) cores, with the same results. The blocks go through
    // the engine together, in one vector register where the processor has
    // the room, when they have the same size, the same number of samples held
    // back and room for them in front, and both engines can filter; else one
    // after the other, as FilterInPlace does.
    static void FilterInPlacePair(CalibrationFilterCore& first, std::vector<int16_t>& firstSamples,
                                  CalibrationFilterCore& second, std::vector<int16_t>& secondSamples);

    // The number of samples Filter would return for a block of `count`.
    [[nodiscard]] std::size_t OutputCount(std::size_t count) const;
    // Filter, writing its output to `output` (room for OutputCount of the
    // block) instead of a new vector. Throws as Filter does; `output` is
    // then undefined.
    void FilterInto(gsl::span<const int16_t> samples, int16_t* output);

    // Whether FilterIntoPair takes blocks of these sizes: two different
    // cores whose engines can filter, with the same number of samples held
    // back, and blocks of one size.
    [[nodiscard]] static bool CanFilterPair(const CalibrationFilterCore& first, std::size_t firstCount,
                                            const CalibrationFilterCore& second, std::size_t secondCount);
    // FilterInto on the blocks of two streams at once (through the engine
    // together, where the processor has the room), with the same results.
    // Requires CanFilterPair (asserted); refuses nothing.
    static void FilterIntoPair(CalibrationFilterCore& first, gsl::span<const int16_t> firstSamples,
                               int16_t* firstOutput, CalibrationFilterCore& second,
                               gsl::span<const int16_t> secondSamples, int16_t* secondOutput);

    [[nodiscard]] SamplingConfiguration AdjustSamplingConfiguration(SamplingConfiguration configuration) const;

private:
    // The samples the next block of `count` completes into whole groups of 8,
    // the held-back ones included.
    [[nodiscard]] std::size_t WholeGroupCount(std::size_t count) const;
    // The held-back samples followed by the head of `samples` as the first
    // group of 8; returns the samples taken from the block, 0 (and writes
    // nothing) when none are held back. Requires WholeGroupCount > 0.
    std::size_t GatherFirstGroup(gsl::span<const int16_t> samples, int16_t* group) const;
    // Runs the whole groups of the held-back samples and `samples` (`count`
    // of them, WholeGroupCount, more than 0) into `output` and holds back the
    // rest. Throws as Filter does.
    void FilterGroups(gsl::span<const int16_t> samples, std::size_t count, int16_t* output);
    // FilterGroups on two cores at once. Requires CanFilterPair.
    static void FilterGroupsPair(CalibrationFilterCore& first, gsl::span<const int16_t> firstSamples,
                                 int16_t* firstOutput, CalibrationFilterCore& second,
                                 gsl::span<const int16_t> secondSamples, int16_t* secondOutput, std::size_t count);
    // Moves the held-back samples in front of `samples` (its capacity has the
    // room), holds back what is beyond the last whole group of 8 and returns
    // the samples left, a multiple of 8.
    std::size_t TakeWholeGroups(std::vector<int16_t>& samples);
    // Drops what is left of the settling time from the front of `samples`, the
    // calibrated output of one call.
    void DiscardSettling(std::vector<int16_t>& samples);

    Kavro2Device::CalibrationSet mCalibration;
    std::unique_ptr<SimdIirFilter> mFilter;
    int64_t mSamplesDiscarded = 0;          // never above mCalibration.mImpulseLength
    std::vector<int16_t> mLeftoverSamples;  // fewer than 8 between calls
};

} // namespace Varnel::Graph
