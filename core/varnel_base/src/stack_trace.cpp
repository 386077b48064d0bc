/*
 * Captures the call stack as bare frame addresses and turns them into text only on request. The
 * first ToString call resolves the addresses and stores the result in mText, which later calls
 * return unchanged.
 */
#include "varnel_base/stack_trace.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <sstream>

namespace Varnel {

StackTrace StackTrace::Current(std::size_t skip) {
    StackTrace trace;
    // One more frame for this function itself.
    const boost::stacktrace::stacktrace frames(skip + 1, static_cast<std::size_t>(-1));
    trace.mFrames.reserve(frames.size());
    for (const boost::stacktrace::frame& frame : frames) {
        trace.mFrames.push_back(frame.address());
    }
    return trace;
}

const std::string& StackTrace::ToString() const {
    if (!mText) {
        std::vector<boost::stacktrace::frame> frames;
        frames.reserve(mFrames.size());
        for (const void* address : mFrames) {
            frames.emplace_back(address);
        }
        std::ostringstream text;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // The extra space lines up frames 0 to 9 with the two-digit ones.
            text << (i < 10 ? " " : "") << i << "# " << frames[i] << '\n';
        }
        mText = text.str();
    }
    // The reference points into this object, so it must not outlive it.
    return *mText;
}

} // namespace Varnel
