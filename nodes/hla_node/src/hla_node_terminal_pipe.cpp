/*
 * Forwards pipe calls to the real pipe for as long as mPipe is set. TryConnect, Write, Flush and
 * IsWritePending catch a standard exception and hand it to Drop, whose reset of mPipe is the one
 * mark of failure the other methods test.
 */
#include "hla_node_terminal_pipe.h"

#include "varnel_base/varnel_log.h"

#include <exception>
#include <utility>

namespace Varnel::Graph {

HlaTerminalPipe::HlaTerminalPipe(std::unique_ptr<NamedPipe> pipe, std::string name)
    : mPipe(std::move(pipe)), mName(std::move(name))
{
}

HlaTerminalPipe::~HlaTerminalPipe() = default;

void HlaTerminalPipe::Drop(const char* what)
{
    VARNEL_LOG_WARN(Loggers::python, "Terminal pipe {} failed, its output stops: {}", mName, what);
    mPipe.reset();
}

bool HlaTerminalPipe::TryConnect()
{
    if (mPipe == nullptr) {
        return false;
    }
    try {
        return mPipe->TryConnect();
    } catch (const std::exception& error) {
        Drop(error.what());
        return false;
    }
}

void HlaTerminalPipe::Write(const std::string& bytes)
{
    if (mPipe == nullptr) {
        return;
    }
    try {
        mPipe->Write(bytes);
    } catch (const std::exception& error) {
        Drop(error.what());
    }
}

bool HlaTerminalPipe::Flush(int timeoutMs)
{
    if (mPipe == nullptr) {
        // Nothing is left to write, so this counts as done; a caller repeating Flush until it
        // succeeds would otherwise never stop.
        return true;
    }
    try {
        return mPipe->Flush(timeoutMs);
    } catch (const std::exception& error) {
        Drop(error.what());
        return true;
    }
}

bool HlaTerminalPipe::IsWritePending()
{
    if (mPipe == nullptr) {
        return false;
    }
    try {
        return mPipe->IsWritePending();
    } catch (const std::exception& error) {
        Drop(error.what());
        return false;
    }
}

void HlaTerminalPipe::Cancel()
{
    if (mPipe != nullptr) {
        mPipe->Cancel();
    }
}

std::size_t HlaTerminalPipe::GetQueuedByteCount()
{
    return mPipe == nullptr ? 0 : mPipe->GetQueuedByteCount();
}

bool HlaTerminalPipe::HasOutputInFlight()
{
    // The order matters: a failure in TryConnect or IsWritePending drops the pipe, and the byte
    // count is then 0, so the answer becomes false.
    return TryConnect() && (IsWritePending() || GetQueuedByteCount() > 0);
}

} // namespace Varnel::Graph
