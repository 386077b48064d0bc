#pragma once

// Errors of the frame database. Every failed RocksDB status goes through
// HandleStatusError, which logs it and throws FrameDBNoSpaceError for a full
// disk and FrameDBError for anything else.

#include "varnel_base/varnel_exception.h"

#include <string>

namespace rocksdb {
class Status;
}

namespace Varnel::FrameDB {

// message() and what() are "<status text>: <context>", without a stack trace.
class FrameDBError : public VarnelException {
public:
    FrameDBError(const rocksdb::Status& status, const std::string& context);
    ~FrameDBError() override;
    FrameDBError(const FrameDBError&) = default;
    FrameDBError& operator=(const FrameDBError&) = default;

    [[nodiscard]] const char* what() const noexcept override;
    [[nodiscard]] const std::string& StatusText() const { return mStatusText; }
    [[nodiscard]] const std::string& Context() const { return mContext; }

private:
    std::string mStatusText;
    std::string mContext;
    std::string mText;
};

// The disk holding the database is full. Made only from a no-space status.
class FrameDBNoSpaceError : public FrameDBError {
public:
    FrameDBNoSpaceError(const rocksdb::Status& status, const std::string& context);
    ~FrameDBNoSpaceError() override;
    FrameDBNoSpaceError(const FrameDBNoSpaceError&) = default;
    FrameDBNoSpaceError& operator=(const FrameDBNoSpaceError&) = default;
};

// Logs "RocksDB error: {} [{}]" at error level and throws; `status` must not
// be OK.
[[noreturn]] void HandleStatusError(const rocksdb::Status& status, const std::string& context);
// Returns when `status` is OK, else HandleStatusError.
void CheckStatus(const rocksdb::Status& status, const std::string& context);

} // namespace Varnel::FrameDB
