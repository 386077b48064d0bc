#pragma once

// A natural cubic spline (second derivative zero at both ends) through points
// with strictly increasing x; outside the points it continues as a straight
// line with the end slope. Built per render; one thread.

#include <cstddef>
#include <vector>

namespace Varnel::Graph::Detail {

class NaturalCubicSpline {
public:
    // Needs at least 3 points (asserted) with x strictly increasing.
    NaturalCubicSpline(std::vector<double> x, std::vector<double> y);

    [[nodiscard]] double operator()(double x) const;

private:
    // Segment i: ((mA[i] h + mB[i]) h + mC[i]) h + mY[i] with h = x - mX[i].
    std::vector<double> mX;
    std::vector<double> mY;
    std::vector<double> mA;
    std::vector<double> mB;
    std::vector<double> mC;
};

} // namespace Varnel::Graph::Detail
