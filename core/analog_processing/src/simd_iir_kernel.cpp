// Built with -ffp-contract=off: every product and sum is rounded to float on
// its own, so results do not depend on whether the compiler fuses them.

#include "analog_processing/simd_iir_filter.h"

#include <emmintrin.h>

namespace Varnel::Graph {
namespace {

// The shuffle's lane choice must be a compile-time constant, so each lane gets its own case. A
// lane other than 0, 1 or 2 takes lane 3.
inline __m128 Broadcast(__m128 v, int lane)
{
    switch (lane) {
    case 0: return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0));
    case 1: return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
    case 2: return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
    default: return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
    }
}

// (a*ca + b*cb) + (c*cc + d*cd), each product and sum rounded to float.
inline __m128 Combine(const __m128 v[4], const float* columns)
{
    // Each column is four floats, one per result lane, so lane k of the result is row k of a 4 by
    // 4 matrix times the four values. The load needs 16-byte alignment.
    const __m128 p0 = _mm_mul_ps(v[0], _mm_load_ps(columns));
    const __m128 p1 = _mm_mul_ps(v[1], _mm_load_ps(columns + 4));
    const __m128 p2 = _mm_mul_ps(v[2], _mm_load_ps(columns + 8));
    const __m128 p3 = _mm_mul_ps(v[3], _mm_load_ps(columns + 12));
    // Float addition is not associative, so adding in another order can change the last bits and
    // break the match with the wider kernels.
    return _mm_add_ps(_mm_add_ps(p0, p1), _mm_add_ps(p2, p3));
}

} // namespace

// Runs four samples per block on one stream. The 12 states stay in registers during the loop and
// return to mState at the end; with a blockCount of 0 they are written back unchanged.
void SimdStatic2By3IirFilter::ProcessBlocksSse(const int16_t* input, int16_t* output, uint64_t blockCount)
{
    const float* out = mOutputTable[0].mLanes;
    const float* t1 = mStateTable1[0].mLanes;
    const float* t2 = mStateTable2[0].mLanes;
    const float* t3 = mStateTable3[0].mLanes;

    __m128 g0 = _mm_load_ps(mState[0].mLanes);
    __m128 g1 = _mm_load_ps(mState[1].mLanes);
    __m128 g2 = _mm_load_ps(mState[2].mLanes);

    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);

    for (uint64_t block = 0; block < blockCount; ++block) {
        const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + 4 * block));
        // Doubling each word puts the sample in the upper half of a 32-bit lane, and the
        // arithmetic shift brings it down with its sign: 0xFFFE becomes 0xFFFEFFFE, then -2.
        const __m128 xs = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16));

        const __m128 x[4] = {Broadcast(xs, 0), Broadcast(xs, 1), Broadcast(xs, 2), Broadcast(xs, 3)};
        // All sums below, the outputs included, use the states from before this block, so the new
        // ones wait in new0 to new2 until the end.
        const __m128 s0[4] = {Broadcast(g0, 0), Broadcast(g0, 1), Broadcast(g0, 2), Broadcast(g0, 3)};
        const __m128 s1[4] = {Broadcast(g1, 0), Broadcast(g1, 1), Broadcast(g1, 2), Broadcast(g1, 3)};
        const __m128 s2[4] = {Broadcast(g2, 0), Broadcast(g2, 1), Broadcast(g2, 2), Broadcast(g2, 3)};

        // Table 1: inputs, s0..s3.
        const __m128 in1 = Combine(x, t1);
        const __m128 a1 = Combine(s0, t1 + 16);
        const __m128 new0 = _mm_add_ps(a1, in1);

        // Table 2: inputs, s0..s7.
        const __m128 in2 = Combine(x, t2);
        const __m128 a2 = Combine(s0, t2 + 16);
        const __m128 b2 = Combine(s1, t2 + 32);
        const __m128 new1 = _mm_add_ps(b2, _mm_add_ps(a2, in2));

        // Table 3: inputs, s0..s11.
        const __m128 in3 = Combine(x, t3);
        const __m128 a3 = Combine(s0, t3 + 16);
        const __m128 b3 = Combine(s1, t3 + 32);
        const __m128 c3 = Combine(s2, t3 + 48);
        const __m128 new2 = _mm_add_ps(_mm_add_ps(c3, b3), _mm_add_ps(a3, in3));

        // Outputs.
        const __m128 inY = Combine(x, out);
        const __m128 aY = Combine(s0, out + 16);
        const __m128 bY = Combine(s1, out + 32);
        const __m128 cY = Combine(s2, out + 48);
        __m128 y = _mm_add_ps(_mm_add_ps(cY, bY), _mm_add_ps(aY, inY));

        // NaN to 0, then saturate to the int16 range before truncation.
        y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
        // Without the clamp, a value such as 3e9 would convert to the lowest 32-bit integer and
        // pack to -32768 instead of 32767.
        y = _mm_min_ps(_mm_max_ps(y, low), high);
        const __m128i words = _mm_packs_epi32(_mm_cvttps_epi32(y), _mm_setzero_si128());
        // Only the low four words are written, after the block's input was read, so output may be
        // the same pointer as input.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(output + 4 * block), words);

        g0 = new0;
        g1 = new1;
        g2 = new2;
    }

    _mm_store_ps(mState[0].mLanes, g0);
    _mm_store_ps(mState[1].mLanes, g1);
    _mm_store_ps(mState[2].mLanes, g2);
}

} // namespace Varnel::Graph
