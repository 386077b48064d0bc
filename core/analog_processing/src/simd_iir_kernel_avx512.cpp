// Built with -mavx512f -ffp-contract=off, and holding no inline code from
// headers other than the intrinsics: nothing compiled here for AVX-512 can
// stand in for code the rest of the program runs on any processor.

#include "simd_iir_pair_kernel.h"

#include <immintrin.h>

namespace Varnel::Graph::Detail {
namespace {

// One stream's four sums of a block in one register: group 0 (lanes 0-3)
// the new states 0-3 (table 1), group 1 states 4-7 (table 2), group 2
// states 8-11 (table 3), group 3 the outputs. Each group's products and
// sums are those of the 128-bit kernel, in its order.
struct Stream {
    const float* mColumns;  // 16 packed columns (see the header)
    __m512 mSums;           // the last block's sums; states in groups 0-2
};

// Group `group` of `v` in every group.
template <int Group>
inline __m512 Spread(__m512 v)
{
    return _mm512_shuffle_f32x4(v, v, Group * 0x55);
}

// Lane `Lane` of each group across the group.
template <int Lane>
inline __m512 Broadcast(__m512 v)
{
    return _mm512_permute_ps(v, Lane * 0x55);
}

// (a*ca + b*cb) + (c*cc + d*cd) per lane, each product and sum rounded to
// float, as Combine in the 128-bit kernel.
inline __m512 Combine(__m512 a, __m512 b, __m512 c, __m512 d, const float* columns)
{
    const __m512 p0 = _mm512_mul_ps(a, _mm512_load_ps(columns));
    const __m512 p1 = _mm512_mul_ps(b, _mm512_load_ps(columns + 16));
    const __m512 p2 = _mm512_mul_ps(c, _mm512_load_ps(columns + 32));
    const __m512 p3 = _mm512_mul_ps(d, _mm512_load_ps(columns + 48));
    return _mm512_add_ps(_mm512_add_ps(p0, p1), _mm512_add_ps(p2, p3));
}

// The four samples at `input` in every group, then each sample across its
// group's four lanes.
inline void LoadInputs(const int16_t* input, __m512 x[4])
{
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input));
    const __m128 xs = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16));
    const __m512 all = _mm512_broadcast_f32x4(xs);
    x[0] = Broadcast<0>(all);
    x[1] = Broadcast<1>(all);
    x[2] = Broadcast<2>(all);
    x[3] = Broadcast<3>(all);
}

// One block of one stream. Group 0: a1 + in1; group 1: b2 + (a2 + in2);
// groups 2 and 3: (c + b) + (a + in), as the 128-bit kernel adds them.
inline void Step(Stream& stream, const __m512 x[4])
{
    const __m512 s = stream.mSums;
    const float* c = stream.mColumns;
    const __m512 in = Combine(x[0], x[1], x[2], x[3], c);
    const __m512 s0 = Spread<0>(s);
    const __m512 s1 = Spread<1>(s);
    const __m512 s2 = Spread<2>(s);
    const __m512 a = Combine(Broadcast<0>(s0), Broadcast<1>(s0), Broadcast<2>(s0), Broadcast<3>(s0), c + 4 * 16);
    const __m512 b = Combine(Broadcast<0>(s1), Broadcast<1>(s1), Broadcast<2>(s1), Broadcast<3>(s1), c + 8 * 16);
    const __m512 d = Combine(Broadcast<0>(s2), Broadcast<1>(s2), Broadcast<2>(s2), Broadcast<3>(s2), c + 12 * 16);
    const __m512 ain = _mm512_add_ps(a, in);
    const __m512 db = _mm512_add_ps(d, b);
    // Group 1 takes b, groups 2 and 3 take d + b; group 0 keeps a + in.
    const __m512 rest = _mm512_mask_blend_ps(__mmask16{0x00F0}, db, b);
    stream.mSums = _mm512_mask_add_ps(ain, __mmask16{0xFFF0}, rest, ain);
}

// The outputs in group 3: NaN to 0, saturated to the int16 range, truncated.
inline void StoreOutputs(__m512 sums, int16_t* output)
{
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    __m128 y = _mm512_extractf32x4_ps(sums, 3);
    y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
    y = _mm_min_ps(_mm_max_ps(y, low), high);
    const __m128i words = _mm_packs_epi32(_mm_cvttps_epi32(y), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output), words);
}

inline __m512 LoadStates(const float* state)
{
    // Groups 0-2 hold the states; group 3's lanes are never read.
    return _mm512_maskz_loadu_ps(__mmask16{0x0FFF}, state);
}

inline void StoreStates(__m512 sums, float* state)
{
    _mm512_mask_storeu_ps(state, __mmask16{0x0FFF}, sums);
}

} // namespace

void ProcessBlocksAvx512(const float* columns, float* state, const int16_t* input, int16_t* output,
                         uint64_t blockCount)
{
    Stream stream{columns, LoadStates(state)};
    for (uint64_t block = 0; block < blockCount; ++block) {
        __m512 x[4];
        LoadInputs(input + 4 * block, x);
        Step(stream, x);
        StoreOutputs(stream.mSums, output + 4 * block);
    }
    StoreStates(stream.mSums, state);
}

} // namespace Varnel::Graph::Detail
