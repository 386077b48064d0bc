// Built with -mssse3 and holding no inline code from headers other than the
// intrinsics: nothing compiled here for SSSE3 can stand in for code the rest
// of the program runs on any processor.

#include "analog_group_unpack.h"

#include <tmmintrin.h>

#include <cstring>

namespace Varnel::Detail {

// Each code's two bytes into one 16-bit lane: an even code sits in bits
// 0-11 of its lane, an odd one in bits 4-15. Multiplying the even lanes by
// 16 moves their codes up as well, and the arithmetic shift by 4 brings
// every code down with its sign, as the scalar sign extension does.
void UnpackGroupsSsse3(const uint8_t* input, std::size_t groupBytes, int16_t** outputs, std::size_t count)
{
    const __m128i align = _mm_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1);
    if (groupBytes == 12) {
        const __m128i pairs = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
        for (std::size_t k = 0; k < count; ++k, input += 12) {
            uint32_t tail = 0;
            std::memcpy(&tail, input + 8, 4);
            const __m128i bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(input)),
                                                     _mm_cvtsi32_si128(static_cast<int>(tail)));
            const __m128i codes = _mm_srai_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(bytes, pairs), align), 4);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outputs[k]), codes);
            outputs[k] += 8;
        }
        return;
    }
    const __m128i pairs = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1);
    for (std::size_t k = 0; k < count; ++k, input += 6) {
        uint32_t head = 0;
        uint16_t tail = 0;
        std::memcpy(&head, input, 4);
        std::memcpy(&tail, input + 4, 2);
        const __m128i bytes = _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(head)), tail, 2);
        const __m128i codes = _mm_srai_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(bytes, pairs), align), 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outputs[k]), codes);
        outputs[k] += 4;
    }
}

} // namespace Varnel::Detail
