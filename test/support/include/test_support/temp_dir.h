#pragma once

#include <filesystem>

namespace Varnel::Testing {

// A fresh owner-only folder made with mkdtemp, removed with its contents on
// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return mPath; }

private:
    std::filesystem::path mPath;
};

} // namespace Varnel::Testing
