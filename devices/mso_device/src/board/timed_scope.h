#pragma once

// Logs "{label} finished, took {:.3f} ms" on the main logger when more than
// 1 ms passed between construction and destruction (steady clock).

#include "varnel_base/varnel_log.h"

#include <chrono>
#include <string_view>

namespace Varnel {

class TimedScope {
public:
    explicit TimedScope(std::string_view label)
        : mLabel(label)
        , mStart(std::chrono::steady_clock::now())
    {
    }
    ~TimedScope()
    {
        const auto elapsed = std::chrono::steady_clock::now() - mStart;
        if (elapsed > std::chrono::milliseconds(1)) {
            VARNEL_LOG_INFO(Loggers::main, "{} finished, took {:.3f} ms", mLabel,
                            std::chrono::duration<double, std::milli>(elapsed).count());
        }
    }
    TimedScope(const TimedScope&) = delete;
    TimedScope& operator=(const TimedScope&) = delete;

private:
    std::string_view mLabel;
    std::chrono::steady_clock::time_point mStart;
};

} // namespace Varnel
