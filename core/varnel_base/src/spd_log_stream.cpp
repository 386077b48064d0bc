/*
 * Gathers streamed text and sends it to the logger as a single message on destruction; empty text
 * or a null logger sends nothing.
 */
#include "varnel_base/spd_log_stream.h"

#include <spdlog/logger.h>

namespace Varnel {

SpdLogStream::SpdLogStream(LoggerHandle logger, LogLevel level) : mLogger(std::move(logger)), mLevel(level) {}

SpdLogStream::~SpdLogStream() {
    const std::string text = str();
    if (!text.empty() && mLogger) {
        // A level outside Trace to Critical is logged as Info.
        const LogLevel level = (mLevel >= LogLevels::Trace && mLevel <= LogLevels::Critical) ? mLevel : LogLevels::Info;
        mLogger->log(level, spdlog::string_view_t(text.data(), text.size()));
    }
    str(std::string());
}

} // namespace Varnel
