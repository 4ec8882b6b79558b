#pragma once
// Run-time loading of native libraries (dlopen/dlsym; LoadLibrary on Windows).
// Errors: FileNotFoundError when the file does not exist, MissingComponentError when it
// exists but cannot be loaded or lacks a symbol. Thread safety: a loaded library may be
// used from any thread; load/close are not synchronised.
#include <string>

namespace hand::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    explicit DynamicLibrary(const std::string& path) { open(path); }
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    void open(const std::string& path);
    void close();
    bool is_open() const { return handle_ != nullptr; }
    const std::string& path() const { return path_; }

    /// Address of `name`, or nullptr when absent.
    void* raw_symbol(const std::string& name) const;
    /// Typed symbol; throws MissingComponentError when absent.
    template <class Fn>
    Fn* symbol(const std::string& name) const {
        return reinterpret_cast<Fn*>(required_symbol(name));
    }

    /// Adds a folder to the library search path (Windows only; no-op elsewhere).
    static void add_search_directory(const std::string& dir);

private:
    void* required_symbol(const std::string& name) const;
    void* handle_ = nullptr;
    std::string path_;
};

}  // namespace hand::platform
