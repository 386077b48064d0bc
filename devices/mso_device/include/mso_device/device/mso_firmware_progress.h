#pragma once

// Which progress values of a firmware upgrade the MSO device publishes: a
// value more than kMinimumStep above the last one published (0 at the
// start). The flash reports far more values than a client needs. Plain
// value, one per upgrade.

namespace Varnel {

class MsoFirmwareProgressFilter {
public:
    static constexpr double kMinimumStep = 0.01;

    // True when `progress` is to be published; it then becomes the last one.
    [[nodiscard]] bool Accept(double progress)
    {
        if (progress - mLastPublished > kMinimumStep) {
            mLastPublished = progress;
            return true;
        }
        return false;
    }

private:
    double mLastPublished = 0.0;
};

} // namespace Varnel
