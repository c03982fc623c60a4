/*
 * Opens every library of a family with dlopen and looks names up across them in order. The first
 * failure's text stays in error_, which keeps the object unusable from then on.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include "core/log.hpp"

namespace morvik {

SharedLibrary::SharedLibrary(const char* soname) : SharedLibrary({soname}) {}

SharedLibrary::SharedLibrary(std::initializer_list<const char*> sonames) {
    for (const char* soname : sonames) {
        void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            error_ = e ? e : soname;
            // Without handles every later find returns nullptr, so a family that loaded only in
            // part binds no calls.
            handles_.clear();
            return;
        }
        handles_.push_back(h);
    }
}

void* SharedLibrary::find(const char* name) {
    if (handles_.empty()) return nullptr;
    for (void* h : handles_) {
        dlerror();
        if (void* f = dlsym(h, name)) return f;
    }
    // The first missing name is kept as the reason; later lookups that succeed do not clear it.
    if (error_.empty()) error_ = std::string(name) + " is missing";
    return nullptr;
}

void library_unusable_log(const char* soname, const std::string& why) {
    logf("platform", "{} cannot be used: {}", soname, log_cut(why));
}

}  // namespace morvik
