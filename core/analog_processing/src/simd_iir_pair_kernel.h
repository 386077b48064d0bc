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

// The AVX-512 form of the one-stream kernel, compiled in a unit of its own:
// call it only when UseWideKernels() is true. A block is one 512-bit step:
// its four sums (new states 0-3, 4-7, 8-11 and the outputs) side by side,
// each lane with the products and sums of ProcessBlocks in the same order, so
// that output and state are those of ProcessBlocks, bit for bit. One stream
// waits for each block's states, so this shortens its wait; two streams keep
// the units busy anyway, and the AVX pair kernel does that work with fewer
// lanes spent.
//
// `columns`: 16 columns of 16 floats, 64-byte aligned, made by
// SimdStatic2By3IirFilter's PackColumns: for block input 0-3, then state
// 0-11, the column's coefficients in state table 1, 2, 3 and the output
// table, four lanes each, 0 where a table has no such column. `state`: the
// stream's 12 states, read at the start and written at the end.
void ProcessBlocksAvx512(const float* columns, float* state, const int16_t* input, int16_t* output,
                         uint64_t blockCount);

// Whether this processor and system run AVX-512 (F) code.
[[nodiscard]] bool HasAvx512();
// Whether ProcessBlocks takes the AVX-512 kernel: at first HasAvx512().
// Tests turn it off to compare it with the 128-bit kernel; `allowed` counts
// only where HasAvx512() is true.
[[nodiscard]] bool UseWideKernels();
void AllowWideKernels(bool allowed);

} // namespace Varnel::Graph::Detail
