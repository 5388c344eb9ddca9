// Loads the fake module for a test and hands out its control state; the
// library stays loaded while the loader lives.
#ifndef TESTING_FAKE_P11_FAKE_P11_LOADER_H
#define TESTING_FAKE_P11_FAKE_P11_LOADER_H

#include <dlfcn.h>

#include <string>

#include "testing/fake_p11/fake_p11_control.h"

namespace fake_p11 {

class Loader {
public:
    explicit Loader(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {
        if (handle_ != nullptr) {
            auto control = reinterpret_cast<FakeP11_Control_t>(dlsym(handle_, "FakeP11_Control"));
            state_ = control != nullptr ? control() : nullptr;
        }
    }
    ~Loader() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Null when the library could not be loaded.
    State* state() const { return state_; }

private:
    void* handle_;
    State* state_ = nullptr;
};

// Whether the library at path is loaded in this process.
inline bool IsResident(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

}  // namespace fake_p11

#endif  // TESTING_FAKE_P11_FAKE_P11_LOADER_H
