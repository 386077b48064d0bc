#pragma once

// Integer and floating-point helpers of the sample-rate arithmetic. All are
// re-entrant except the random ones, which use the C library generator.

#include <cstdint>
#include <vector>

namespace Varnel {

// Gcd(0, b) is b, Gcd(a, 0) is a, Gcd(0, 0) is 0.
[[nodiscard]] uint32_t Gcd(uint32_t a, uint32_t b);
// Assertion failures: "LCM with at least one zero input." and
// "LCM math function exceded U32 size.".
[[nodiscard]] uint32_t Lcm(uint32_t a, uint32_t b);
// As Lcm, writing lcm / a and lcm / b through the non-null pointers; a zero
// input returns the other input with its multiplier 0.
[[nodiscard]] uint32_t LcmWithMultipliers(uint32_t a, uint32_t b, uint32_t* multiplierA,
                                          uint32_t* multiplierB);

// Index of the value closest to `target`, the lowest index among equals.
// Assertion failure "selections can not be empty".
[[nodiscard]] uint32_t SelectClosestIndex(const std::vector<uint32_t>& selections, uint32_t target);
[[nodiscard]] uint32_t SelectClosestIndex(const std::vector<uint64_t>& selections, uint64_t target);

// Within 0.001 (exclusive) of the value rounded half away from zero.
[[nodiscard]] bool IsNearlyInteger(double x);
// Zero results are positive zero.
[[nodiscard]] double RoundHalfAwayFromZero(double x);
[[nodiscard]] double Ceiling(double x);

// The most negative integer is returned unchanged.
[[nodiscard]] int32_t Abs(int32_t x);
[[nodiscard]] int64_t Abs(int64_t x);
[[nodiscard]] double Abs(double x);

[[nodiscard]] bool NearlyEqual(double a, double b, double tolerance);
[[nodiscard]] int32_t ClampToByte(int32_t x);
[[nodiscard]] uint32_t AbsDifference(uint32_t a, uint32_t b);
[[nodiscard]] uint64_t AbsDifference(uint64_t a, uint64_t b);
[[nodiscard]] double Distance(double x1, double y1, double x2, double y2);

// Seeds the C library generator with the calendar time, once per process.
void SeedRandomOnce();
// min + r x (max - min) for r uniform in [0, 1] from the C library generator.
[[nodiscard]] double RandomInRange(double min, double max);
[[nodiscard]] uint32_t RandomInRange(uint32_t min, uint32_t max);
[[nodiscard]] uint64_t RandomInRange(uint64_t min, uint64_t max);

} // namespace Varnel
