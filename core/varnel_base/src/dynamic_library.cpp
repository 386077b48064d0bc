/*
 * Holds a dlopen handle for the lifetime of the object, so symbols taken from it must not be used
 * after destruction.
 */
#include "varnel_base/dynamic_library.h"

#include "varnel_base/varnel_exception.h"

#include <dlfcn.h>

#include <cstring>

namespace Varnel {

// RTLD_NOW resolves undefined functions during loading, so a missing one fails here and not at its
// first call.
DynamicLibrary::DynamicLibrary(const std::filesystem::path& path)
    : mHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (mHandle == nullptr) {
        throw VarnelException("Unable to load library: " + path.string());
    }
}

DynamicLibrary::~DynamicLibrary() {
    if (mHandle != nullptr) {
        dlclose(mHandle);
    }
}

void* DynamicLibrary::GetSymbol(const std::string& name) const {
    return dlsym(mHandle, name.c_str());
}

bool HasSharedLibraryExtension(const char* text, std::size_t length)
{
    return text != nullptr && length == 3 && std::memcmp(text, ".so", 3) == 0;
}

} // namespace Varnel
