#pragma once

// The archives of data collection files, built on cereal. Every file starts
// with a 16-byte header: the 8 bytes "<VARNEL>", the format version (uint32,
// 4 when written) and the file type (uint32, BinaryFileType), all in host
// byte order (little-endian). The collection's own serialize function writes
// the body with cereal's plain binary rules: arithmetic values as their raw
// bytes, container sizes as a 64-bit count, binary blocks as raw bytes, no
// names, no padding.
//
// An archive is used once, by one thread: constructed (header done), applied
// to one collection, destroyed.

#include <cereal/cereal.hpp>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>

namespace Varnel {

enum class BinaryFileType : uint32_t {
    Digital = 100,
    Analog = 101,
    Waveform = 102,
    Trigger = 103,
};

class VarnelBinaryOutputArchive
    : public cereal::OutputArchive<VarnelBinaryOutputArchive, cereal::AllowEmptyClassElision> {
public:
    static constexpr uint32_t kVersion = 4;

    // Writes the header. Throws as saveBinary does.
    VarnelBinaryOutputArchive(std::ostream& stream, BinaryFileType fileType);
    ~VarnelBinaryOutputArchive() override;

    // Hands the bytes to the stream's buffer in one block; throws
    // VarnelException "Failed to write <size> bytes to output stream! Wrote
    // <taken>" when fewer were taken. The stream's state flags are not used.
    void saveBinary(const void* data, std::streamsize size);

    uint32_t mVersion = kVersion;  // the version written into the header

private:
    std::ostream& mStream;
};

class VarnelBinaryInputArchive
    : public cereal::InputArchive<VarnelBinaryInputArchive, cereal::AllowEmptyClassElision> {
public:
    // Reads and checks the header, leaving the stream just after it. Throws
    // std::runtime_error "Invalid header" (magic), "Unknown file version"
    // (above 4), "Unexpected file type" (not `expectedFileType`), "Unknown file
    // type" (expected type outside 100 to 103), or the short-read error.
    VarnelBinaryInputArchive(std::istream& stream, BinaryFileType expectedFileType);
    ~VarnelBinaryInputArchive() override;

    // Takes the bytes from the stream's buffer in one block; throws
    // std::runtime_error "Failed to read <size> bytes from input stream! Read
    // <received> bytes, pos = <position>" when fewer arrived.
    void loadBinary(void* data, std::streamsize size);

    uint32_t mVersion = 0;  // the version read from the header, 0 to 4; bodies branch on it

private:
    std::istream& mStream;
};

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_SAVE_FUNCTION_NAME(VarnelBinaryOutputArchive& ar,
                                                                    const T& t) {
    ar.saveBinary(std::addressof(t), sizeof(t));
}

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_LOAD_FUNCTION_NAME(VarnelBinaryInputArchive& ar,
                                                                    T& t) {
    ar.loadBinary(std::addressof(t), sizeof(t));
}

template <class Archive, class T>
CEREAL_ARCHIVE_RESTRICT(VarnelBinaryInputArchive, VarnelBinaryOutputArchive)
CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, cereal::NameValuePair<T>& t) {
    ar(t.value);
}

template <class Archive, class T>
CEREAL_ARCHIVE_RESTRICT(VarnelBinaryInputArchive, VarnelBinaryOutputArchive)
CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, cereal::SizeTag<T>& t) {
    ar(t.size);
}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(VarnelBinaryOutputArchive& ar, const cereal::BinaryData<T>& bd) {
    ar.saveBinary(bd.data, static_cast<std::streamsize>(bd.size));
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(VarnelBinaryInputArchive& ar, cereal::BinaryData<T>& bd) {
    ar.loadBinary(bd.data, static_cast<std::streamsize>(bd.size));
}

// An optional 64-bit value as stored in collection bodies: a presence byte
// (0 or 1) followed by the value when present.
std::optional<int64_t> ReadOptionalInt64(VarnelBinaryInputArchive& archive);
void WriteOptionalInt64(VarnelBinaryOutputArchive& archive, const std::optional<int64_t>& value);

} // namespace Varnel

CEREAL_REGISTER_ARCHIVE(Varnel::VarnelBinaryOutputArchive)
CEREAL_REGISTER_ARCHIVE(Varnel::VarnelBinaryInputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(Varnel::VarnelBinaryInputArchive, Varnel::VarnelBinaryOutputArchive)

namespace Varnel::Graph {

// A pass-through stream buffer that reports the running byte totals of a
// save or load (bytes read, bytes written) before each block goes through.
// The totals grow by the requested count. Only blocks are forwarded:
// single-character transfers, seeks and sync keep std::streambuf's defaults.
// The inner buffer must outlive this object. The callback runs on the thread
// of the transfer; an empty one throws std::bad_function_call.
struct CallbackStreamBuf : std::streambuf {
    CallbackStreamBuf(std::streambuf* inner,
                      std::function<void(uint64_t bytesRead, uint64_t bytesWritten)> callback);
    ~CallbackStreamBuf() override;

    std::streambuf* mInner;
    std::function<void(uint64_t bytesRead, uint64_t bytesWritten)> mCallback;
    uint64_t mBytesWritten = 0;
    uint64_t mBytesRead = 0;

protected:
    std::streamsize xsgetn(char* data, std::streamsize count) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
};

// Counts the bytes written through it and drops them: the size of a file
// before it is written.
struct SizeCounterStreamBuf : std::streambuf {
    SizeCounterStreamBuf();
    ~SizeCounterStreamBuf() override;

    uint64_t mCount = 0;

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
};

} // namespace Varnel::Graph
