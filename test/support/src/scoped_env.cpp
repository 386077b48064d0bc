/*
 * Sets or unsets an environment variable for the lifetime of an object and puts the earlier state
 * back on destruction.
 */
#include "test_support/scoped_env.h"

#include <cstdlib>
#include <utility>

namespace Varnel::Testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : mName(std::move(name)) {
    if (const char* previous = std::getenv(mName.c_str())) {
        // Copied, because the pointer from getenv may become invalid when the variable is changed
        // below.
        mPrevious = previous;
    }
    if (value) {
        ::setenv(mName.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(mName.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset before is removed again, which differs from leaving it empty.
    if (mPrevious) {
        ::setenv(mName.c_str(), mPrevious->c_str(), 1);
    } else {
        ::unsetenv(mName.c_str());
    }
}

} // namespace Varnel::Testing
