#pragma once

#include <optional>
#include <string>

namespace Varnel::Testing {

// Sets (or unsets, with std::nullopt) one environment variable for the life of
// the object and restores the earlier value afterwards. Not thread-safe: use it
// only where no other thread reads the environment.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::optional<std::string> mPrevious;
};

} // namespace Varnel::Testing
