/*
 * Loads a native library at run time and looks up addresses in it, through dlopen and dlsym or
 * their Windows counterparts. An object owns at most one handle: opening closes the previous
 * library first, moving hands the handle over, and destruction releases it. Addresses obtained
 * from a library must not be used once it is closed.
 */
#include "hand/platform/dynlib.hpp"

#include "hand/platform/errors.hpp"

#include <filesystem>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace hand::platform {

namespace {
// On POSIX, dlerror() also clears the message it returns, so this can be asked only once per
// failure.
std::string last_error() {
#if defined(_WIN32)
    return "error " + std::to_string(::GetLastError());
#else
    const char* e = ::dlerror();
    return e ? e : "unknown error";
#endif
}
}  // namespace

DynamicLibrary::~DynamicLibrary() { close(); }

// Emptying the source's handle keeps its destructor from unloading the library now owned here.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void DynamicLibrary::open(const std::string& path) {
    close();
    std::error_code ec;
    // A bare name is tested as a path relative to the working directory, so the loader's own
    // search never finds it; a failing test counts as absent too.
    if (!std::filesystem::exists(path, ec))
        throw FileNotFoundError("library not found: " + path);
#if defined(_WIN32)
    handle_ = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
#else
    // RTLD_NOW makes unresolved references fail here, not at a first call; RTLD_LOCAL hides the
    // symbols from libraries loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (!handle_) throw MissingComponentError("cannot load " + path + ": " + last_error());
    path_ = path;
}

void DynamicLibrary::close() {
    if (!handle_) return;
#if defined(_WIN32)
    ::FreeLibrary(static_cast<HMODULE>(handle_));
#else
    ::dlclose(handle_);
#endif
    handle_ = nullptr;
}

void* DynamicLibrary::raw_symbol(const std::string& name) const {
    if (!handle_) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
#else
    ::dlerror();
    return ::dlsym(handle_, name.c_str());
#endif
}

void* DynamicLibrary::required_symbol(const std::string& name) const {
    if (!handle_) throw MissingComponentError("library not loaded; cannot resolve " + name);
#if defined(_WIN32)
    void* p = raw_symbol(name);
    if (!p) throw MissingComponentError("symbol " + name + " missing in " + path_ + ": " + last_error());
#else
    ::dlerror();
    void* p = ::dlsym(handle_, name.c_str());
    if (!p) throw MissingComponentError("symbol " + name + " missing in " + path_ + ": " + last_error());
#endif
    return p;
}

void DynamicLibrary::add_search_directory([[maybe_unused]] const std::string& dir) {
#if defined(_WIN32)
    std::wstring w(dir.begin(), dir.end());
    ::AddDllDirectory(w.c_str());
#endif
}

}  // namespace hand::platform
