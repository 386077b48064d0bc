/*
 * Writes and reads cereal binary archives whose stream starts with a magic, a version and a file
 * type. The constructors handle that header themselves, so an archive object exists only once its
 * header has gone through, and payload follows. Both directions use the stream's buffer directly
 * and throw on a short transfer. The stream buffers further down can sit beneath an archive to
 * report progress or to measure output without storing it.
 */
#include "varnel_base/binary_archive.h"

#include "varnel_base/varnel_exception.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Varnel {

namespace {

// No terminating null, so sizeof gives exactly the 8 bytes stored in the stream.
constexpr char kMagic[8] = {'<', 'V', 'A', 'R', 'N', 'E', 'L', '>'};

// Relies on Digital being the lowest and Trigger the highest enumerator; a type added outside that
// range would be refused on reading.
bool IsKnownFileType(uint32_t type) {
    return type >= static_cast<uint32_t>(BinaryFileType::Digital) &&
           type <= static_cast<uint32_t>(BinaryFileType::Trigger);
}

} // namespace

VarnelBinaryOutputArchive::VarnelBinaryOutputArchive(std::ostream& stream, BinaryFileType fileType)
    : cereal::OutputArchive<VarnelBinaryOutputArchive, cereal::AllowEmptyClassElision>(this),
      mStream(stream) {
    // The input constructor reads these fields in the same order. They are raw memory copies, so
    // they keep the host's byte order.
    saveBinary(kMagic, sizeof(kMagic));
    saveBinary(&mVersion, sizeof(mVersion));
    const auto type = static_cast<uint32_t>(fileType);
    saveBinary(&type, sizeof(type));
}

VarnelBinaryOutputArchive::~VarnelBinaryOutputArchive() = default;

void VarnelBinaryOutputArchive::saveBinary(const void* data, std::streamsize size) {
    // Calling the buffer directly leaves the stream's error flags untouched, so the returned count
    // is the only sign of failure.
    const std::streamsize taken = mStream.rdbuf()->sputn(static_cast<const char*>(data), size);
    if (taken != size) {
        throw VarnelException("Failed to write " + std::to_string(size) +
                              " bytes to output stream! Wrote " + std::to_string(taken));
    }
}

VarnelBinaryInputArchive::VarnelBinaryInputArchive(std::istream& stream,
                                                   BinaryFileType expectedFileType)
    : cereal::InputArchive<VarnelBinaryInputArchive, cereal::AllowEmptyClassElision>(this),
      mStream(stream) {
    char magic[sizeof(kMagic)];
    loadBinary(magic, sizeof(magic));
    if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
        throw std::runtime_error("Invalid header");
    }
    loadBinary(&mVersion, sizeof(mVersion));
    // Only newer versions are refused; an older one passes and stays in mVersion.
    if (mVersion > VarnelBinaryOutputArchive::kVersion) {
        throw std::runtime_error("Unknown file version");
    }
    uint32_t type = 0;
    loadBinary(&type, sizeof(type));
    if (type != static_cast<uint32_t>(expectedFileType)) {
        throw std::runtime_error("Unexpected file type");
    }
    // The type already equals the expected one, so this rejects a caller that expects a value
    // outside the known range.
    if (!IsKnownFileType(type)) {
        throw std::runtime_error("Unknown file type");
    }
}

VarnelBinaryInputArchive::~VarnelBinaryInputArchive() = default;

void VarnelBinaryInputArchive::loadBinary(void* data, std::streamsize size) {
    const std::streamsize received = mStream.rdbuf()->sgetn(static_cast<char*>(data), size);
    if (received != size) {
        // With 3 bytes left, a request for 8 reports "Read 3", and the position is the one after
        // those 3.
        throw std::runtime_error("Failed to read " + std::to_string(size) +
                                 " bytes from input stream! Read " + std::to_string(received) +
                                 " bytes, pos = " +
                                 std::to_string(static_cast<std::streamoff>(mStream.tellg())));
    }
}

namespace Graph {

CallbackStreamBuf::CallbackStreamBuf(std::streambuf* inner,
                                     std::function<void(uint64_t, uint64_t)> callback)
    : mInner(inner), mCallback(std::move(callback)) {}

CallbackStreamBuf::~CallbackStreamBuf() = default;

std::streamsize CallbackStreamBuf::xsgetn(char* data, std::streamsize count) {
    mBytesRead += static_cast<uint64_t>(count);
    // Runs before the transfer, so a callback that throws stops it. The callback must not be
    // empty.
    mCallback(mBytesRead, mBytesWritten);
    return mInner->sgetn(data, count);
}

std::streamsize CallbackStreamBuf::xsputn(const char* data, std::streamsize count) {
    mBytesWritten += static_cast<uint64_t>(count);
    mCallback(mBytesRead, mBytesWritten);
    return mInner->sputn(data, count);
}

SizeCounterStreamBuf::SizeCounterStreamBuf() = default;
SizeCounterStreamBuf::~SizeCounterStreamBuf() = default;

// Claims every byte as written, so saveBinary never sees a short write; the archive header is
// counted too.
std::streamsize SizeCounterStreamBuf::xsputn(const char* /*data*/, std::streamsize count) {
    mCount += static_cast<uint64_t>(count);
    return count;
}

} // namespace Graph

std::optional<int64_t> ReadOptionalInt64(VarnelBinaryInputArchive& archive)
{
    uint8_t present = 0;
    archive(present);
    // The writer stores no value after a zero flag; reading one here would consume the next field.
    if (present == 0) {
        return std::nullopt;
    }
    int64_t value = 0;
    archive(value);
    return value;
}

void WriteOptionalInt64(VarnelBinaryOutputArchive& archive, const std::optional<int64_t>& value)
{
    const uint8_t present = value ? 1 : 0;
    archive(present);
    if (value) {
        archive(*value);
    }
}

} // namespace Varnel
