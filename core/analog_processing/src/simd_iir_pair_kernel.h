#pragma once

// The AVX form of the calibration engine's kernel: two streams at once, one in
// each 128-bit half of the 256-bit registers. Every lane runs the products and
// sums of SimdStatic2By3IirFilter::ProcessBlocks in the same order, so each
// stream's output and state are those of ProcessBlocks, bit for bit.
//
// Compiled for AVX in a unit of its own: call it only when HasAvx() is true
// (defined with the one-stream engine, outside the AVX unit).

#include <cstdint>

namespace Varnel::Graph::Detail {

// `columns`: the tables of both streams, column by column, 8 floats per
// column (the first stream's four lanes, then the second's), 32-byte
// aligned: the 16 output columns, then the 8, 12 and 16 columns of state
// tables 1, 2 and 3. `firstState` and `secondState`: each stream's 12
// states (three groups of four lanes), read at the start and written at the
// end. Inputs and outputs as for ProcessBlocks, `blockCount` blocks of four
// samples on each stream.
void ProcessBlockPairsAvx(const float* columns, float* firstState, float* secondState, const int16_t* firstInput,
                          int16_t* firstOutput, const int16_t* secondInput, int16_t* secondOutput,
                          uint64_t blockCount);

// Whether this processor and system run AVX code.
[[nodiscard]] bool HasAvx();

} // namespace Varnel::Graph::Detail
