#pragma once

// A dynamic library (.so) loaded by path and unloaded when the object is
// destroyed. Used from one thread at a time; GetSymbol is safe from any thread
// while the object lives.

#include <cstddef>
#include <filesystem>
#include <string>

namespace Varnel {

class DynamicLibrary {
public:
    // Throws VarnelException "Unable to load library: <path>" when the library
    // cannot be loaded (missing file, missing dependency, wrong architecture).
    explicit DynamicLibrary(const std::filesystem::path& path);
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The address of an exported symbol, or null when the library has none of
    // that name.
    [[nodiscard]] void* GetSymbol(const std::string& name) const;

private:
    void* mHandle;  // never null in a constructed object
};

// True exactly when the text is the extension of a loadable library, ".so",
// compared byte for byte (".SO" is not one).
[[nodiscard]] bool HasSharedLibraryExtension(const char* text, std::size_t length);

} // namespace Varnel
