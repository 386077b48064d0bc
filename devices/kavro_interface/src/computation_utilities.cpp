#include "kavro_interface/computation_utilities.h"

#include "varnel_base/assertions.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace Varnel {

uint32_t Gcd(uint32_t a, uint32_t b) {
    while (a != 0) {
        b %= a;
        if (b == 0) {
            return a;
        }
        a %= b;
    }
    return b;
}

uint32_t Lcm(uint32_t a, uint32_t b) {
    if (a == 0 || b == 0) {
        VARNEL_FAIL("LCM with at least one zero input.");
    }
    const uint64_t lcm = static_cast<uint64_t>(a / Gcd(a, b)) * b;
    if (lcm > std::numeric_limits<uint32_t>::max()) {
        VARNEL_FAIL("LCM math function exceded U32 size.");
    }
    return static_cast<uint32_t>(lcm);
}

uint32_t LcmWithMultipliers(uint32_t a, uint32_t b, uint32_t* multiplierA, uint32_t* multiplierB) {
    uint32_t scratchA = 0;
    uint32_t scratchB = 0;
    uint32_t& outA = multiplierA != nullptr ? *multiplierA : scratchA;
    uint32_t& outB = multiplierB != nullptr ? *multiplierB : scratchB;
    outA = 1;
    outB = 1;
    if (a == 0) {
        outA = 0;
        return b;
    }
    if (b == 0) {
        outB = 0;
        return a;
    }
    const uint32_t lcm = Lcm(a, b);
    outA = lcm / a;
    outB = lcm / b;
    return lcm;
}

namespace {

template <typename T>
uint32_t ClosestIndex(const std::vector<T>& selections, T target) {
    if (selections.empty()) {
        VARNEL_FAIL("selections can not be empty");
    }
    uint32_t best = 0;
    T bestDistance = std::numeric_limits<T>::max();
    for (std::size_t i = 0; i < selections.size(); ++i) {
        const T distance = AbsDifference(selections[i], target);
        if (i == 0 || distance < bestDistance) {
            best = static_cast<uint32_t>(i);
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

uint32_t SelectClosestIndex(const std::vector<uint32_t>& selections, uint32_t target) {
    return ClosestIndex(selections, target);
}

uint32_t SelectClosestIndex(const std::vector<uint64_t>& selections, uint64_t target) {
    return ClosestIndex(selections, target);
}

bool IsNearlyInteger(double x) {
    return std::fabs(x - RoundHalfAwayFromZero(x)) < 0.001;
}

double RoundHalfAwayFromZero(double x) {
    const double rounded = x >= 0.0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
    return rounded == 0.0 ? 0.0 : rounded;
}

double Ceiling(double x) {
    const double rounded = std::ceil(x);
    return rounded == 0.0 ? 0.0 : rounded;
}

int32_t Abs(int32_t x) {
    return x < 0 && x != std::numeric_limits<int32_t>::min() ? -x : x;
}

int64_t Abs(int64_t x) {
    return x < 0 && x != std::numeric_limits<int64_t>::min() ? -x : x;
}

double Abs(double x) {
    return std::fabs(x);
}

bool NearlyEqual(double a, double b, double tolerance) {
    return std::fabs(a - b) <= tolerance;
}

int32_t ClampToByte(int32_t x) {
    if (x > 255) {
        return 255;
    }
    return x < 0 ? 0 : x;
}

uint32_t AbsDifference(uint32_t a, uint32_t b) {
    return a > b ? a - b : b - a;
}

uint64_t AbsDifference(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

double Distance(double x1, double y1, double x2, double y2) {
    const double dx = x1 - x2;
    const double dy = y1 - y2;
    return std::sqrt(dx * dx + dy * dy);
}

namespace {
std::atomic<bool> gRandomSeeded{false};

// Uniform in [0, 1]; the generator's largest value maps to 1.
double UnitRandom() {
    return static_cast<double>(std::rand()) / static_cast<double>(RAND_MAX);
}
} // namespace

void SeedRandomOnce() {
    if (!gRandomSeeded.exchange(true)) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
    }
}

double RandomInRange(double min, double max) {
    return min + UnitRandom() * (max - min);
}

uint32_t RandomInRange(uint32_t min, uint32_t max) {
    const uint32_t span = max - min;
    return static_cast<uint32_t>(static_cast<double>(min) + UnitRandom() * static_cast<double>(span));
}

uint64_t RandomInRange(uint64_t min, uint64_t max) {
    const uint64_t span = max - min;
    const double value = static_cast<double>(min) + UnitRandom() * static_cast<double>(span);
    // Large values round in double; keep the result inside [min, max].
    if (value >= 18446744073709551615.0) {
        return max;
    }
    const auto result = static_cast<uint64_t>(value);
    if (result < min) {
        return min;
    }
    return result > max ? max : result;
}

} // namespace Varnel
