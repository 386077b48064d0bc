#include "sample_time.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Varnel::Graph::Detail {

namespace {

constexpr size_t kBatch = 512;

// Divides every value by `divisor`. Each lane is one IEEE division, so every
// instruction set gives the same bits; the wider ones only do more at once.
// Nothing but divisions happens here: no multiply-add may be contracted.
[[gnu::always_inline]] inline void DivideLanes(double* values, size_t count, double divisor)
{
    using Lanes = double __attribute__((vector_size(64)));
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(double);
    Lanes divisors;
    for (size_t lane = 0; lane < kLanes; ++lane) {
        divisors[lane] = divisor;
    }
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        Lanes block;
        std::memcpy(&block, values + i, sizeof(block));
        block /= divisors;
        std::memcpy(values + i, &block, sizeof(block));
    }
    for (; i < count; ++i) {
        values[i] /= divisor;
    }
}

#if defined(__x86_64__)
// The processor is asked once; the choice is made by hand rather than by
// the loader (an ifunc), which the sanitizers cannot run.
const bool kHaveWideLanes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

__attribute__((target("avx2"))) void DivideEachWide(double* values, size_t count, double divisor)
{
    DivideLanes(values, count, divisor);
}
#endif

void DivideEach(double* values, size_t count, double divisor)
{
#if defined(__x86_64__)
    if (kHaveWideLanes) {
        DivideEachWide(values, count, divisor);
        return;
    }
#endif
    DivideLanes(values, count, divisor);
}

#if defined(__x86_64__)
// The constants of one conversion, as doubles.
struct LaneConstants {
    double mRate;
    double mZeroWhole;      // the sample-zero time's parts
    double mZeroFraction;
    double mOriginWhole;    // the parts of the time the seconds count from
    double mOriginFraction;
};

// A fraction the lanes take: finite, zero or of a size that keeps every
// nonzero intermediate of the lanes far inside the normal range (they are
// multiples of 2^-552 then), and small enough that no fraction of a lane
// reaches the 1e15 at which GraphTime's own arithmetic decides.
bool LaneFraction(double fraction)
{
    const double size = std::fabs(fraction);
    return fraction == 0.0 || (size >= 0x1p-500 && size < 0x1p40);
}

// The whole-millisecond parts as doubles hold the same integers as the int64
// arithmetic of SampleMillisecondsToParts while every part stays below 2^53:
// true when the times' parts allow that for any batch, and the rate and the
// fractions keep the quotients and remainders of DivideExactly in the normal
// range (a nonzero quotient of a sample is at least 2^-200).
bool LanesApply(const SamplingConfiguration& configuration, const GraphTime& zero)
{
    constexpr int64_t kLimit = int64_t{1} << 51;
    const GraphTime& sampleZeroTime = configuration.mSampleZeroTime;
    return configuration.mSampleRate >= 0x1p-200 && configuration.mSampleRate <= 0x1p200 &&
           sampleZeroTime.mUnixTimeMilliseconds > -kLimit && sampleZeroTime.mUnixTimeMilliseconds < kLimit &&
           zero.mUnixTimeMilliseconds > -kLimit && zero.mUnixTimeMilliseconds < kLimit &&
           LaneFraction(sampleZeroTime.mFractionalMilliseconds) && LaneFraction(zero.mFractionalMilliseconds);
}

// a / b rounded as the division instruction rounds it, from the rounded
// reciprocal 1 / b: the product a * reciprocal lies within 1.5 units in the
// last place, one correction with the remainder a - q * b brings it within
// one, and a second (whose remainder the fused step then has exactly) gives
// the correctly rounded quotient (Markstein). That holds while no step
// leaves the normal range, which LanesApply sees to.
__attribute__((target("avx512f"))) inline __m512d DivideExactly(__m512d a, __m512d b, __m512d reciprocal)
{
    __m512d q = _mm512_mul_pd(a, reciprocal);
    __m512d r = _mm512_fnmadd_pd(q, b, a);
    q = _mm512_fmadd_pd(r, reciprocal, q);
    r = _mm512_fnmadd_pd(q, b, a);
    return _mm512_fmadd_pd(r, reciprocal, q);
}

// SampleSecondsAfter of `count` samples, eight at a time, written at `out`:
// the steps of SampleMillisecondsToParts on doubles, every one exact or
// rounded as its scalar step is, with the integer parts held exactly. False
// when a sample leaves the range where that holds (milliseconds beyond
// 2^52); `out` then holds partial results. -ffp-contract=off for this file
// keeps every step a separate rounding.
//
// Eight samples none of which is negative, after a sample-zero time with
// both parts non-negative, take the short way: the milliseconds and their
// truncation are non-negative, the time's fraction lies in [0, 2) and
// carries at most one millisecond, and whole and fraction never differ in
// sign, so the sign step of SampleMillisecondsToParts does nothing.
__attribute__((target("avx512f,avx512dq"))) bool SecondsAfterLanes(const int64_t* samples, size_t count,
                                                                  const LaneConstants& k, char* out)
{
    const __m512d limit = _mm512_set1_pd(4503599627370496.0);  // 2^52
    const __m512d zero = _mm512_setzero_pd();
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d thousand = _mm512_set1_pd(1000.0);
    const __m512d rate = _mm512_set1_pd(k.mRate);
    const __m512d rateReciprocal = _mm512_set1_pd(1.0 / k.mRate);
    const __m512d thousandth = _mm512_set1_pd(1.0 / 1000.0);
    const __m512d zeroWhole = _mm512_set1_pd(k.mZeroWhole);
    const __m512d zeroFraction = _mm512_set1_pd(k.mZeroFraction);
    const __m512d originWhole = _mm512_set1_pd(k.mOriginWhole);
    const __m512d originFraction = _mm512_set1_pd(k.mOriginFraction);
    const __m512i signBit = _mm512_set1_epi64(static_cast<int64_t>(uint64_t{1} << 63));
    const bool nonNegativeZero = k.mZeroWhole >= 0.0 && k.mZeroFraction >= 0.0 && k.mZeroFraction < 1.0;
    constexpr int kTruncate = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    __mmask8 outside = 0;
    for (size_t i = 0; i < count; i += 8) {
        const __mmask8 lanes = count - i >= 8 ? 0xFF : static_cast<__mmask8>((1u << (count - i)) - 1);
        const __m512i integers = _mm512_maskz_loadu_epi64(lanes, samples + i);
        const __m512d sample = _mm512_cvtepi64_pd(integers);
        const __m512d milliseconds = _mm512_mul_pd(DivideExactly(sample, rate, rateReciprocal), thousand);
        __m512d timeWhole;
        __m512d timeFraction;
        if (nonNegativeZero && _mm512_movepi64_mask(integers) == 0) {
            outside |= _mm512_cmp_pd_mask(milliseconds, limit, _CMP_NLT_UQ);
            const __m512d whole = _mm512_maskz_roundscale_pd(0xFF, milliseconds, kTruncate);
            timeWhole = _mm512_add_pd(zeroWhole, whole);
            timeFraction = _mm512_add_pd(zeroFraction, _mm512_sub_pd(milliseconds, whole));
            const __mmask8 carry = _mm512_cmp_pd_mask(timeFraction, one, _CMP_GE_OQ);
            timeFraction = _mm512_mask_sub_pd(timeFraction, carry, timeFraction, one);
            timeWhole = _mm512_mask_add_pd(timeWhole, carry, timeWhole, one);
        } else {
            outside |= _mm512_cmp_pd_mask(_mm512_abs_pd(milliseconds), limit, _CMP_NLT_UQ);
            // The whole part truncated (a zero without sign, as the integer's), the rest exact.
            const __m512d whole = _mm512_add_pd(_mm512_maskz_roundscale_pd(0xFF, milliseconds, kTruncate), zero);
            timeWhole = _mm512_add_pd(zeroWhole, whole);
            timeFraction = _mm512_add_pd(zeroFraction, _mm512_sub_pd(milliseconds, whole));
            const __mmask8 carry = _mm512_cmp_pd_mask(_mm512_abs_pd(timeFraction), one, _CMP_GE_OQ);
            const __m512d carried = _mm512_add_pd(_mm512_maskz_roundscale_pd(0xFF, timeFraction, kTruncate), zero);
            timeFraction = _mm512_mask_sub_pd(timeFraction, carry, timeFraction, carried);
            timeWhole = _mm512_mask_add_pd(timeWhole, carry, timeWhole, carried);
            // Whole and fraction of opposite signs, both non-zero: one moves
            // toward zero by a whole millisecond.
            const __mmask8 fractionNegative = _mm512_test_epi64_mask(_mm512_castpd_si512(timeFraction), signBit);
            const __mmask8 wholeNegative = _mm512_cmp_pd_mask(timeWhole, zero, _CMP_LT_OQ);
            const __mmask8 fix = (fractionNegative ^ wholeNegative) &
                                 _mm512_cmp_pd_mask(timeWhole, zero, _CMP_NEQ_OQ) &
                                 _mm512_cmp_pd_mask(timeFraction, zero, _CMP_NEQ_OQ);
            const __mmask8 up = fix & fractionNegative;
            const __mmask8 down = fix & static_cast<__mmask8>(~fractionNegative);
            timeFraction = _mm512_mask_add_pd(timeFraction, up, timeFraction, one);
            timeWhole = _mm512_mask_sub_pd(timeWhole, up, timeWhole, one);
            timeFraction = _mm512_mask_sub_pd(timeFraction, down, timeFraction, one);
            timeWhole = _mm512_mask_add_pd(timeWhole, down, timeWhole, one);
        }
        const __m512d sum = _mm512_add_pd(_mm512_sub_pd(timeFraction, originFraction),
                                          _mm512_sub_pd(timeWhole, originWhole));
        _mm512_mask_storeu_pd(out + i * sizeof(double), lanes, DivideExactly(sum, thousand, thousandth));
    }
    return outside == 0;
}

const bool kHaveLanes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
}();
#endif

} // namespace

void WriteSecondsAfter(const SamplingConfiguration& configuration, const int64_t* samples, size_t count,
                       const GraphTime& zero, char* out)
{
#if defined(__x86_64__)
    if (kHaveLanes && LanesApply(configuration, zero)) {
        const LaneConstants constants{configuration.mSampleRate,
                                      static_cast<double>(configuration.mSampleZeroTime.mUnixTimeMilliseconds),
                                      configuration.mSampleZeroTime.mFractionalMilliseconds,
                                      static_cast<double>(zero.mUnixTimeMilliseconds), zero.mFractionalMilliseconds};
        if (SecondsAfterLanes(samples, count, constants, out)) {
            return;
        }
    }
#endif
    std::array<double, kBatch> values;
    std::vector<size_t> aside;  // samples SampleTimeParts leaves to GraphTime
    for (size_t first = 0; first < count; first += kBatch) {
        const size_t n = std::min(kBatch, count - first);
        const int64_t* batch = samples + first;
        for (size_t i = 0; i < n; ++i) {
            values[i] = static_cast<double>(batch[i]);
        }
        // The steps of SampleTimeParts and SampleSecondsAfter, with the
        // divisions taken out of the loop.
        DivideEach(values.data(), n, configuration.mSampleRate);
        aside.clear();
        for (size_t i = 0; i < n; ++i) {
            const double milliseconds = values[i] * 1000.0;
            int64_t timeWhole = 0;
            double timeFraction = 0.0;
            if (!SampleMillisecondsToParts(configuration.mSampleZeroTime, milliseconds, timeWhole, timeFraction)) {
                aside.push_back(i);
                values[i] = 0.0;
                continue;
            }
            values[i] = (timeFraction - zero.mFractionalMilliseconds) +
                        GraphTime::WholeMillisecondsBetween(timeWhole, zero.mUnixTimeMilliseconds);
        }
        DivideEach(values.data(), n, 1000.0);
        for (size_t i : aside) {
            values[i] = SampleSecondsAfter(configuration, batch[i], zero);
        }
        std::memcpy(out + first * sizeof(double), values.data(), n * sizeof(double));
    }
}

} // namespace Varnel::Graph::Detail
