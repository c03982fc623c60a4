#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include "core/log.hpp"

namespace morvik {

SharedLibrary::SharedLibrary(const char* soname) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = dlerror();
        error_ = e ? e : soname;
    }
}

void* SharedLibrary::find(const char* name) {
    if (!handle_) return nullptr;
    dlerror();
    void* f = dlsym(handle_, name);
    if (!f && error_.empty()) {
        const char* e = dlerror();
        error_ = e ? e : std::string(name) + " is missing";
    }
    return f;
}

void library_unusable_log(const char* soname, const std::string& why) {
    logf("platform", "{} cannot be used: {}", soname, log_cut(why));
}

}  // namespace morvik
