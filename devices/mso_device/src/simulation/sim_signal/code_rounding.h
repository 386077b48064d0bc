#pragma once

// ADC codes of the simulated signals: rounding and clamping, and the fill of
// a run of codes along a straight line, the inner loop of the CSV signal.

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Varnel::SimSignal {

// `code` clamped to [low, high] (NaN gives low) and rounded to the nearest
// integer, halves away from zero. low and high are whole numbers within the
// 16-bit range.
inline int16_t ClampAndRoundCode(double code, double low, double high)
{
    code = code >= low ? code : low;
    code = code <= high ? code : high;
    int32_t rounded = static_cast<int32_t>(code);
    const double fraction = code - static_cast<double>(rounded);
    rounded += fraction >= 0.5 ? 1 : 0;
    rounded -= fraction <= -0.5 ? 1 : 0;
    return static_cast<int16_t>(rounded);
}

// out[j] = ClampAndRoundCode(start + slope x (first + j), low, high) for j in
// [0, count). The SSE2 path computes the same expression lane by lane with
// the same operations, so both paths give the same codes; the compiler does
// not vectorize the double-to-16-bit conversion by itself.
inline void FillLinearCodes(int16_t* out, int64_t count, double start, double slope, int64_t first, double low,
                            double high)
{
    int64_t j = 0;
#if defined(__SSE2__)
    const __m128d lowV = _mm_set1_pd(low);
    const __m128d highV = _mm_set1_pd(high);
    const __m128d startV = _mm_set1_pd(start);
    const __m128d slopeV = _mm_set1_pd(slope);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d minusHalf = _mm_set1_pd(-0.5);
    const __m128d two = _mm_set1_pd(2.0);
    __m128d index = _mm_set_pd(static_cast<double>(first + 1), static_cast<double>(first));
    for (; j + 8 <= count; j += 8) {
        __m128i pairs[4];
        for (__m128i& pair : pairs) {
            __m128d code = _mm_add_pd(startV, _mm_mul_pd(slopeV, index));
            // maxpd returns its second operand for a NaN: low.
            code = _mm_min_pd(_mm_max_pd(code, lowV), highV);
            const __m128i truncated = _mm_cvttpd_epi32(code);
            const __m128d fraction = _mm_sub_pd(code, _mm_cvtepi32_pd(truncated));
            // All-ones (-1) lanes where the fraction reaches a half.
            const __m128i up = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpge_pd(fraction, half)), 0x08);
            const __m128i down = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmple_pd(fraction, minusHalf)), 0x08);
            pair = _mm_add_epi32(_mm_sub_epi32(truncated, up), down);
            index = _mm_add_pd(index, two);
        }
        const __m128i low4 = _mm_unpacklo_epi64(pairs[0], pairs[1]);
        const __m128i high4 = _mm_unpacklo_epi64(pairs[2], pairs[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(low4, high4));
    }
#endif
    for (; j < count; ++j) {
        out[j] = ClampAndRoundCode(start + slope * static_cast<double>(first + j), low, high);
    }
}

} // namespace Varnel::SimSignal
