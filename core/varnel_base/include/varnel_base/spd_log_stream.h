#pragma once

#include "varnel_base/varnel_log.h"

#include <sstream>

namespace Varnel {

// An output stream whose collected text is logged as one message, without a
// source location, when the stream is destroyed. Keeps its logger alive.
// An empty text logs nothing; a level outside trace..critical logs at info.
class SpdLogStream : public std::ostringstream {
public:
    SpdLogStream(LoggerHandle logger, LogLevel level);
    ~SpdLogStream() override;

    SpdLogStream(const SpdLogStream&) = delete;
    SpdLogStream& operator=(const SpdLogStream&) = delete;

private:
    LoggerHandle mLogger;
    LogLevel mLevel;
};

} // namespace Varnel
