// Built with -mavx -ffp-contract=off -mno-fma, and holding no inline code
// from headers other than the intrinsics: nothing compiled here for AVX can
// stand in for code the rest of the program runs on any processor.

#include "simd_iir_pair_kernel.h"

#include <immintrin.h>

namespace Varnel::Graph::Detail {
namespace {

// Lane `lane` of each stream across its own four lanes.
inline __m256 Broadcast(__m256 v, int lane)
{
    // The 256-bit shuffle works inside each 128-bit half, so the two streams do not mix. Its lane
    // choice must be a compile-time constant, hence the switch.
    switch (lane) {
    case 0: return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0));
    case 1: return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
    case 2: return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
    default: return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
    }
}

// (a*ca + b*cb) + (c*cc + d*cd), each product and sum rounded to float, as
// the one-stream kernel does.
inline __m256 Combine(const __m256 v[4], const float* columns)
{
    // A column is eight floats, four coefficients for each stream, so the two streams can have
    // different filters. The load faults if columns is not 32-byte aligned.
    const __m256 p0 = _mm256_mul_ps(v[0], _mm256_load_ps(columns));
    const __m256 p1 = _mm256_mul_ps(v[1], _mm256_load_ps(columns + 8));
    const __m256 p2 = _mm256_mul_ps(v[2], _mm256_load_ps(columns + 16));
    const __m256 p3 = _mm256_mul_ps(v[3], _mm256_load_ps(columns + 24));
    return _mm256_add_ps(_mm256_add_ps(p0, p1), _mm256_add_ps(p2, p3));
}

// Reads exactly eight bytes, with no alignment needed, and widens the four samples with their sign
// by the same duplicate and shift as the one-stream kernel.
inline __m128 LoadSamples(const int16_t* input)
{
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(input));
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16));
}

// Puts the first stream in the low half and the second in the high half. The cast leaves the high
// half undefined until the insert fills it.
inline __m256 Join(__m128 first, __m128 second)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(first), second, 1);
}

} // namespace

// Steps both streams in lockstep over the same number of blocks. The states are loaded once,
// carried in registers and stored after the loop, so a blockCount of 0 leaves their values as they
// were.
void ProcessBlockPairsAvx(const float* columns, float* firstState, float* secondState, const int16_t* firstInput,
                          int16_t* firstOutput, const int16_t* secondInput, int16_t* secondOutput,
                          uint64_t blockCount)
{
    const float* out = columns;
    // The tables lie end to end at eight floats per column: t1 starts at float 128, t2 at 128 + 64
    // = 192 and t3 at 192 + 96 = 288, and t3 ends at 416.
    const float* t1 = columns + 16 * 8;
    const float* t2 = t1 + 8 * 8;
    const float* t3 = t2 + 12 * 8;

    // The states are loaded unaligned, so unlike columns these pointers need no more than the
    // alignment of a float.
    __m256 g0 = Join(_mm_loadu_ps(firstState), _mm_loadu_ps(secondState));
    __m256 g1 = Join(_mm_loadu_ps(firstState + 4), _mm_loadu_ps(secondState + 4));
    __m256 g2 = Join(_mm_loadu_ps(firstState + 8), _mm_loadu_ps(secondState + 8));

    const __m256 low = _mm256_set1_ps(-32768.0f);
    const __m256 high = _mm256_set1_ps(32767.0f);

    for (uint64_t block = 0; block < blockCount; ++block) {
        const __m256 xs = Join(LoadSamples(firstInput + 4 * block), LoadSamples(secondInput + 4 * block));

        const __m256 x[4] = {Broadcast(xs, 0), Broadcast(xs, 1), Broadcast(xs, 2), Broadcast(xs, 3)};
        const __m256 s0[4] = {Broadcast(g0, 0), Broadcast(g0, 1), Broadcast(g0, 2), Broadcast(g0, 3)};
        const __m256 s1[4] = {Broadcast(g1, 0), Broadcast(g1, 1), Broadcast(g1, 2), Broadcast(g1, 3)};
        const __m256 s2[4] = {Broadcast(g2, 0), Broadcast(g2, 1), Broadcast(g2, 2), Broadcast(g2, 3)};

        const __m256 in1 = Combine(x, t1);
        // Each table begins with four input columns, 4 * 8 = 32 floats, and each further group of
        // four state columns adds another 32.
        const __m256 a1 = Combine(s0, t1 + 32);
        const __m256 new0 = _mm256_add_ps(a1, in1);

        const __m256 in2 = Combine(x, t2);
        const __m256 a2 = Combine(s0, t2 + 32);
        const __m256 b2 = Combine(s1, t2 + 64);
        // The grouping b2 + (a2 + in2) is part of the result: regrouping could round differently
        // from the one-stream kernel.
        const __m256 new1 = _mm256_add_ps(b2, _mm256_add_ps(a2, in2));

        const __m256 in3 = Combine(x, t3);
        const __m256 a3 = Combine(s0, t3 + 32);
        const __m256 b3 = Combine(s1, t3 + 64);
        const __m256 c3 = Combine(s2, t3 + 96);
        const __m256 new2 = _mm256_add_ps(_mm256_add_ps(c3, b3), _mm256_add_ps(a3, in3));

        const __m256 inY = Combine(x, out);
        const __m256 aY = Combine(s0, out + 32);
        const __m256 bY = Combine(s1, out + 64);
        const __m256 cY = Combine(s2, out + 96);
        __m256 y = _mm256_add_ps(_mm256_add_ps(cY, bY), _mm256_add_ps(aY, inY));

        // An ordered compare of y with itself is all ones except where y is NaN, so the mask turns
        // just those lanes into 0 before the clamp can see them.
        y = _mm256_and_ps(y, _mm256_cmp_ps(y, y, _CMP_ORD_Q));
        y = _mm256_min_ps(_mm256_max_ps(y, low), high);
        const __m256i words = _mm256_cvttps_epi32(y);
        // The halves are packed separately with 128-bit instructions, because the 256-bit integer
        // pack needs AVX2 and this unit is built for AVX. The zero operand fills the upper words,
        // which are not stored.
        const __m128i first = _mm_packs_epi32(_mm256_castsi256_si128(words), _mm_setzero_si128());
        const __m128i second = _mm_packs_epi32(_mm256_extractf128_si256(words, 1), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(firstOutput + 4 * block), first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(secondOutput + 4 * block), second);

        // The states change only after the outputs are computed, since those depend on the states
        // from before the block.
        g0 = new0;
        g1 = new1;
        g2 = new2;
    }

    // The low halves go back to the first stream and the high halves to the second, the reverse of
    // Join.
    _mm_storeu_ps(firstState, _mm256_castps256_ps128(g0));
    _mm_storeu_ps(secondState, _mm256_extractf128_ps(g0, 1));
    _mm_storeu_ps(firstState + 4, _mm256_castps256_ps128(g1));
    _mm_storeu_ps(secondState + 4, _mm256_extractf128_ps(g1, 1));
    _mm_storeu_ps(firstState + 8, _mm256_castps256_ps128(g2));
    _mm_storeu_ps(secondState + 8, _mm256_extractf128_ps(g2, 1));
}

} // namespace Varnel::Graph::Detail
