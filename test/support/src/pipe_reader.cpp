/*
 * Connects to a Unix domain socket and reads bytes from it with a time limit. The constructor
 * makes the connection and records whether it succeeded; the destructor closes the socket.
 */
#include "test_support/pipe_reader.h"

#include "test_support/wait.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Varnel::Testing {

PipeReader::PipeReader(const std::filesystem::path& path)
{
    mSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{};
    // Makes a recv on a silent peer fail after the default wait deadline instead of hanging the
    // test.
    timeout.tv_sec = std::chrono::seconds(kDefaultWaitDeadline).count();
    ::setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed, and copying at most one byte less than its size keeps the last
    // byte as terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    mConnected = ::connect(mSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

PipeReader::~PipeReader()
{
    Close();
}

std::string PipeReader::Read(std::size_t count)
{
    std::string bytes;
    char buffer[4096];
    while (mSocket >= 0 && bytes.size() < count) {
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // Read.
        const ssize_t got = ::recv(mSocket, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
        // End of stream, an error or the timeout ends the read early, and the caller gets fewer
        // than count bytes.
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

void PipeReader::Close()
{
    if (mSocket >= 0) {
        ::close(mSocket);
        // Marks the socket as closed: a second Close does nothing and a later Read returns an
        // empty string.
        mSocket = -1;
    }
}

} // namespace Varnel::Testing
