/*
 * Fits a natural cubic spline in the constructor and evaluates it in operator(). The constructor
 * solves for mB first and derives mA and mC from it; operator() then only reads these
 * coefficients. Values 0, 1, 0 at x = 0, 1, 2 give mB = 0, -1.5, 0, so the end slopes are 1.5 on
 * the left and -1.5 on the right.
 */
#include "spline.h"

#include "varnel_base/assertions.h"

#include <algorithm>
#include <utility>

namespace Varnel::Graph::Detail {

NaturalCubicSpline::NaturalCubicSpline(std::vector<double> x, std::vector<double> y)
    : mX(std::move(x)), mY(std::move(y)) {
    const size_t n = mX.size();
    VARNEL_ASSERT(n >= 3 && mY.size() == n);
    mA.assign(n, 0.0);
    mB.assign(n, 0.0);
    mC.assign(n, 0.0);

    // The tridiagonal system for b (half the second derivative) with b[0] =
    // b[n-1] = 0, solved by LU decomposition of the band (forward sweep, then
    // back substitution).
    std::vector<double> diagonal(n, 1.0);
    std::vector<double> upper(n, 0.0);
    std::vector<double> rhs(n, 0.0);
    for (size_t i = 1; i + 1 < n; ++i) {
        const double hPrevious = mX[i] - mX[i - 1];
        const double h = mX[i + 1] - mX[i];
        const double lower = hPrevious / 3.0;
        diagonal[i] = 2.0 * (mX[i + 1] - mX[i - 1]) / 3.0;
        upper[i] = h / 3.0;
        rhs[i] = (mY[i + 1] - mY[i]) / h - (mY[i] - mY[i - 1]) / hPrevious;
        // Eliminate the lower entry with the row above (row 0 is b[0] = 0).
        const double factor = lower / diagonal[i - 1];
        diagonal[i] -= factor * upper[i - 1];
        rhs[i] -= factor * rhs[i - 1];
    }
    // i runs from n - 2 down to 1, as each row needs mB[i + 1]; mB[0] and mB[n - 1] keep their 0.
    for (size_t i = n - 1; i-- > 1;) {
        mB[i] = (rhs[i] - upper[i] * mB[i + 1]) / diagonal[i];
    }

    for (size_t i = 0; i + 1 < n; ++i) {
        const double h = mX[i + 1] - mX[i];
        mA[i] = (mB[i + 1] - mB[i]) / (3.0 * h);
        mC[i] = (mY[i + 1] - mY[i]) / h - (2.0 * mB[i] + mB[i + 1]) * h / 3.0;
    }
    const double hLast = mX[n - 1] - mX[n - 2];
    mA[n - 1] = 0.0;
    // The slope at the right end of the last segment, with which operator() goes on past the last
    // point.
    mC[n - 1] = 3.0 * mA[n - 2] * hLast * hLast + 2.0 * mB[n - 2] * hLast + mC[n - 2];
}

double NaturalCubicSpline::operator()(double x) const {
    const size_t n = mX.size();
    if (x < mX.front()) {
        const double h = x - mX.front();
        return (mB.front() * h + mC.front()) * h + mY.front();
    }
    if (x > mX.back()) {
        const double h = x - mX.back();
        return (mB.back() * h + mC.back()) * h + mY.back();
    }
    const auto found = std::lower_bound(mX.begin(), mX.end(), x);
    // An x on point i > 0 belongs to segment i - 1, at its right end; the first point has no
    // segment before it and takes segment 0.
    const size_t index = found == mX.begin() ? 0 : static_cast<size_t>(found - mX.begin()) - 1;
    const size_t segment = std::min(index, n - 1);
    const double h = x - mX[segment];
    return ((mA[segment] * h + mB[segment]) * h + mC[segment]) * h + mY[segment];
}

} // namespace Varnel::Graph::Detail
