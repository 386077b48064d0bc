/*
 * Turns failed RocksDB statuses into exceptions. CheckStatus lets an ok status pass and hands
 * others to HandleStatusError, which logs and throws, picking the no-space type where it applies.
 */
#include "frame_db/frame_db_error.h"

#include "varnel_base/assertions.h"
#include "varnel_base/varnel_log.h"

#include <fmt/format.h>
#include <rocksdb/status.h>

namespace Varnel::FrameDB {

// The text is stored because what() returns a pointer into it, valid as long as the exception
// lives.
FrameDBError::FrameDBError(const rocksdb::Status& status, const std::string& context)
    : VarnelException(fmt::format("{}: {}", status.ToString(), context)),
      mStatusText(status.ToString()),
      mContext(context),
      mText(message()) {}

FrameDBError::~FrameDBError() = default;

const char* FrameDBError::what() const noexcept { return mText.c_str(); }

FrameDBNoSpaceError::FrameDBNoSpaceError(const rocksdb::Status& status, const std::string& context)
    : FrameDBError(status, context) {
    VARNEL_ASSERT(status.IsNoSpace());
}

FrameDBNoSpaceError::~FrameDBNoSpaceError() = default;

// Does not return normally. FrameDBNoSpaceError derives from FrameDBError, so a handler for it
// must come first.
void HandleStatusError(const rocksdb::Status& status, const std::string& context) {
    VARNEL_ASSERT(!status.ok());
    VARNEL_LOG_ERROR(Loggers::main, "RocksDB error: {} [{}]", status.ToString(), context);
    if (status.IsNoSpace()) {
        throw FrameDBNoSpaceError(status, context);
    }
    throw FrameDBError(status, context);
}

void CheckStatus(const rocksdb::Status& status, const std::string& context) {
    if (!status.ok()) {
        HandleStatusError(status, context);
    }
}

} // namespace Varnel::FrameDB
