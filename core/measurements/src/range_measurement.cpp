/*
 * Answers a request to measure a time range of an analog or digital collection. MeasureRange turns
 * the times into a half-open sample interval, checks it against the data and passes it on by the
 * type of the reader. The analog path first stores the minimum and maximum voltage; both paths
 * then run the request's Python extensions through RunExtensions. Failures during the measurement
 * are reported in the answer's error, which can stand beside values stored before it.
 */
#include "measurements/range_measurement.h"

#include "measurements/measurer_instance.h"
#include "varnel_base/varnel_log.h"
#include "varnel_python/exception_info.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace Varnel::Graph {
namespace {

RangeMeasurementError Error(RangeMeasurementErrorKind kind)
{
    RangeMeasurementError error;
    error.mKind = kind;
    return error;
}

// The range's error, or nullopt when [begin, end) lies inside `available`.
std::optional<RangeMeasurementError> CheckRange(const SampleInterval& range, const SampleInterval& available)
{
    // The order of the tests picks the error: [5, 5) is empty and [7, 5) is invalid, even when
    // they also lie outside the data.
    if (range.mBegin == range.mEnd) {
        return Error(RangeMeasurementErrorKind::EmptyRange);
    }
    if (range.mEnd < range.mBegin) {
        return Error(RangeMeasurementErrorKind::InvalidRange);
    }
    // Both ends are exclusive at the top, so with data [0, 100) the range [90, 100) passes and
    // [90, 101) does not.
    if (range.mBegin < available.mBegin || range.mEnd > available.mEnd) {
        return Error(RangeMeasurementErrorKind::RangeExceedsData);
    }
    return std::nullopt;
}

// A sample interval only when both ends are finite and fit 64 bits;
// otherwise the range lies outside any data.
std::optional<SampleInterval> ToSampleInterval(const GraphInterval& interval,
                                               const SamplingConfiguration& configuration)
{
    // The products are sample positions used only for the check below. At 1000 samples per second,
    // a time 0.25 s after sample zero gives 250.
    const double rate = configuration.mSampleRate;
    const double begin = (interval.mBegin - configuration.mSampleZeroTime) * rate;
    const double end = (interval.mEnd - configuration.mSampleZeroTime) * rate;
    // 2^63: the first value that no int64 holds.
    constexpr double kLimit = 9223372036854775808.0;
    // The finite test is needed beside the limit, because a NaN compares false with kLimit and
    // would slip through. This has to come before the conversion, as casting a double that does
    // not fit an integer type is undefined.
    if (!std::isfinite(begin) || !std::isfinite(end) || std::fabs(begin) >= kLimit || std::fabs(end) >= kLimit) {
        return std::nullopt;
    }
    return GraphIntervalToSampleInterval(interval, configuration);
}

// Runs the request's extensions in order, each on a freshly loaded
// MeasurerInstance, with `run` doing the run of the data's kind. Each
// extension's values replace those under its key; the first Python error
// (while loading or running) becomes the answer's error, and the values of
// that extension and every later one are left out. Other failures throw.
void RunExtensions(const RangeMeasurementRequestData& request, Python::PythonManager& python,
                   RangeMeasurementData& answer,
                   const std::function<std::optional<Python::ExceptionInfo>(
                       MeasurerInstance&, const RangeMeasurementExtension&, std::map<std::string, double>*)>& run)
{
    for (const RangeMeasurementExtension& extension : request.mExtensions) {
        RangeMeasurerPythonSpecData pythonData;
        pythonData.mExtensionRoot = std::filesystem::path(extension.mExtensionRoot);
        pythonData.mEntryPoint = extension.mEntryPoint;
        // The values are gathered apart from the answer, so what an extension wrote before failing
        // is dropped with this map.
        std::map<std::string, double> values;
        std::optional<Python::ExceptionInfo> failure;
        try {
            // The instance lives only inside the try block, so it is gone before the next
            // extension is loaded. A load error arrives as an exception and a run error as the
            // return value; both end up in `failure`.
            MeasurerInstance instance(python, pythonData);
            failure = run(instance, extension, &values);
        } catch (const Python::ExceptionInfo& loadError) {
            failure = loadError;
        }
        // If the second of three extensions fails, the answer keeps the values of the first beside
        // the error, and the third is never loaded.
        if (failure) {
            RangeMeasurementError error = Error(RangeMeasurementErrorKind::Python);
            error.mMessage = std::move(failure->value);
            error.mTraceback = std::move(failure->traceback);
            answer.mError = std::move(error);
            return;
        }
        answer.mMeasuredValues[RangeMeasurementExtensionKey(extension)] = std::move(values);
    }
}

// The general template has no body; only the two specialisations below do. The analog
// configuration comes from the collection, the digital one from the reader, hence both parameters.
template <typename Collection>
SamplingConfiguration ConfigurationOf(Collection& collection, const typename Collection::Reader& reader);

template <>
SamplingConfiguration ConfigurationOf(AnalogDataCollection& collection, const AnalogDataCollection::Reader&)
{
    return collection.GetSamplingConfiguration();
}

template <>
SamplingConfiguration ConfigurationOf(DigitalDataCollection2&, const DigitalDataCollection2::Reader& reader)
{
    // A reader without a configuration yields a default one, which still has to pass the rate
    // check in MeasureRange.
    return reader.GetSamplingConfiguration().value_or(SamplingConfiguration{});
}

// Digital only: a range that touches a gap or spans two stretches of data.
std::optional<RangeMeasurementError> CheckGaps(const DigitalDataCollection2::Reader& reader,
                                               const SampleInterval& range)
{
    const auto end = reader.EdgeEnd();
    // Only the first and the last sample of the range are looked up. The last is mEnd - 1 because
    // the end is exclusive, so the range must already be known not to be empty.
    const auto left = reader.FindEdge(range.mBegin);
    const auto right = reader.FindEdge(range.mEnd - 1);
    if (left == end || right == end) {
        return Error(RangeMeasurementErrorKind::RangeExceedsData);
    }
    // Equal gap counts at both ends mean that no gap lies between them. With counts 1 and 2 the
    // ends sit in different stretches, and the answer is RangeContainsGaps. When both lookups land
    // on the same gap, their sample numbers agree and there is no data at all.
    if (left.IsGap() || right.IsGap() || left.GetGapCount() != right.GetGapCount()) {
        return Error(left.GetSampleNumber() == right.GetSampleNumber() ? RangeMeasurementErrorKind::NoDataInRange
                                                                       : RangeMeasurementErrorKind::RangeContainsGaps);
    }
    return std::nullopt;
}

// These two overloads give the MeasureRange template one name to call; the type of the reader
// selects the analog or the digital path.
void MeasureValues(const RangeMeasurementRequestData& request, SampleInterval range,
                   std::shared_ptr<AnalogDataCollection::Reader> reader, Python::PythonManager& python,
                   RangeMeasurementData& answer)
{
    MeasureAnalogRangeValues(request, range, std::move(reader), python, answer);
}

void MeasureValues(const RangeMeasurementRequestData& request, SampleInterval range,
                   std::shared_ptr<DigitalDataCollection2::Reader> reader, Python::PythonManager& python,
                   RangeMeasurementData& answer)
{
    MeasureDigitalRangeValues(request, range, std::move(reader), python, answer);
}

} // namespace

void MeasureAnalogRangeValues(const RangeMeasurementRequestData& request, SampleInterval range,
                              std::shared_ptr<AnalogDataCollection::Reader> reader, Python::PythonManager& python,
                              RangeMeasurementData& answer)
{
    const AcquisitionInfo extremes = reader->GetMinMax(range);
    const VoltageScale& scale = request.mVoltageScale;
    // Voltage is code * gain + offset: with gain 0.01 and offset 0.5, the codes -100 and 200
    // become -0.5 and 2.5.
    const double minimum = static_cast<double>(extremes.mMinAdcCode) * scale.mGain + scale.mOffset;
    const double maximum = static_cast<double>(extremes.mMaxAdcCode) * scale.mGain + scale.mOffset;
    // The scale comes with the request: a value the answer cannot carry is refused.
    if (!std::isfinite(minimum) || !std::isfinite(maximum)) {
        RangeMeasurementError error = Error(RangeMeasurementErrorKind::Unknown);
        error.mMessage = "The voltage scale gives a voltage that is not a finite number";
        answer.mError = std::move(error);
        // Leaves before anything is stored, and no extension runs.
        return;
    }
    // Stored before the extensions run, so both voltages stay in the answer when an extension
    // fails.
    answer.mMeasuredValues[kDefaultMeasurementsKey] = {{"voltageMin", minimum}, {"voltageMax", maximum}};
    RunExtensions(request, python, answer,
                  [&](MeasurerInstance& instance, const RangeMeasurementExtension& extension,
                      std::map<std::string, double>* values) {
                      // The reader is lent by reference; this function's share keeps it alive
                      // through all the runs.
                      return instance.RunMeasurementsAnalog(extension.mMetrics, range, scale, *reader, values);
                  });
}

// Has no built-in values: without extensions the answer's values stay as they were.
void MeasureDigitalRangeValues(const RangeMeasurementRequestData& request, SampleInterval range,
                               std::shared_ptr<DigitalDataCollection2::Reader> reader,
                               Python::PythonManager& python, RangeMeasurementData& answer)
{
    // Each run takes a share of the reader; this one goes when the call ends.
    RunExtensions(request, python, answer,
                  [&](MeasurerInstance& instance, const RangeMeasurementExtension& extension,
                      std::map<std::string, double>* values) {
                      // The share is copied, not moved, because the run gives its share away and
                      // the next extension needs the reader too.
                      return instance.RunMeasurementsDigital(extension.mMetrics, range, reader, values);
                  });
}

// Runs the checks in an order where later steps rely on earlier ones, and the first that fails
// sets the error and ends the call. The returned pointer is never null. Exceptions from the steps
// inside the try block become an Unknown error in the answer.
template <typename Collection>
std::shared_ptr<RangeMeasurementData> MeasureRange(const RangeMeasurementRequestData& request,
                                                   Collection& collection, Python::PythonManager& python)
{
    auto answer = std::make_shared<RangeMeasurementData>();
    try {
        if (!collection.IsReady()) {
            answer->mError = Error(RangeMeasurementErrorKind::StoreNotReady);
            return answer;
        }
        auto reader = std::make_shared<typename Collection::Reader>(collection.GetReader());
        const SamplingConfiguration configuration = ConfigurationOf(collection, *reader);
        // Times cannot be mapped to samples without a positive, finite rate, so this is reported
        // like a store that has no data ready.
        if (!std::isfinite(configuration.mSampleRate) || configuration.mSampleRate <= 0.0) {
            answer->mError = Error(RangeMeasurementErrorKind::StoreNotReady);
            return answer;
        }
        const auto range = ToSampleInterval(request.mRangeTime, configuration);
        if (!range) {
            answer->mError = Error(RangeMeasurementErrorKind::RangeExceedsData);
            return answer;
        }
        // Has to come before CheckGaps, which subtracts 1 from the end and so needs a range that
        // is not empty.
        if (auto error = CheckRange(*range, reader->GetSampleInterval())) {
            answer->mError = std::move(error);
            return answer;
        }
        // For analog data this branch is discarded at compile time; CheckGaps takes only the
        // digital reader.
        if constexpr (std::is_same_v<Collection, DigitalDataCollection2>) {
            if (auto error = CheckGaps(*reader, *range)) {
                answer->mError = std::move(error);
                return answer;
            }
        }
        MeasureValues(request, *range, std::move(reader), python, *answer);
    } catch (const std::exception& exception) {
        // Not a Python error of an extension: a reader whose collection has
        // gone, or a failure of the host itself.
        VARNEL_LOG_ERROR(Loggers::main, "Range measurement failed: {}", exception.what());
        // Values stored before the exception stay in the answer beside this error.
        RangeMeasurementError error = Error(RangeMeasurementErrorKind::Unknown);
        error.mMessage = exception.what();
        answer->mError = std::move(error);
    } catch (...) {
        VARNEL_LOG_ERROR(Loggers::main, "Range measurement failed with an unknown error");
        RangeMeasurementError error = Error(RangeMeasurementErrorKind::Unknown);
        error.mMessage = "Range measurement failed with an unknown error";
        answer->mError = std::move(error);
    }
    return answer;
}

// The template's body is in this source file, so other sources can link only against the instances
// made here. A new collection type needs its own line, along with a ConfigurationOf specialisation
// and a MeasureValues overload.
template std::shared_ptr<RangeMeasurementData> MeasureRange<AnalogDataCollection>(
    const RangeMeasurementRequestData& request, AnalogDataCollection& collection, Python::PythonManager& python);
template std::shared_ptr<RangeMeasurementData> MeasureRange<DigitalDataCollection2>(
    const RangeMeasurementRequestData& request, DigitalDataCollection2& collection, Python::PythonManager& python);

} // namespace Varnel::Graph
