#pragma once

// The reading process's end of a named pipe (a Unix domain socket at a
// path). Reads give up at the test deadline instead of blocking forever.

#include <cstddef>
#include <filesystem>
#include <string>

namespace Varnel::Testing {

class PipeReader {
public:
    explicit PipeReader(const std::filesystem::path& path);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    [[nodiscard]] bool Connected() const { return mConnected; }

    // Exactly `count` bytes, or fewer when the deadline passed first or the
    // writer closed its end.
    std::string Read(std::size_t count);

    // Closes the reader's end; further reads give nothing.
    void Close();

private:
    int mSocket = -1;
    bool mConnected = false;
};

} // namespace Varnel::Testing
