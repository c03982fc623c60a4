#pragma once
// Libraries that only some features need (the sound server's client, the
// desktop's, MIDI, audio decoders, recurrence rules) are opened the first
// time a feature calls them, not at start: mapped, relocated and initialised
// at start, with everything they pull in, they cost resident memory and
// start-up time on every host, most of which never uses them.
//
// A family's calls sit in a table of function pointers typed from the
// library's own header, so a changed signature still fails the build, and
// are filled once with dlsym. The first use is safe from any thread (the
// table is a function-local static).
#include <initializer_list>
#include <string>
#include <vector>

namespace morvik {

class SharedLibrary {
public:
    // Opens `soname` with every symbol bound now, so a broken install fails
    // here and not in the middle of a call. It is never closed: its
    // functions and the threads it starts may be in use anywhere.
    explicit SharedLibrary(const char* soname);
    // Several libraries of one family, as one: a name is looked up in each
    // in turn, and every one must load.
    explicit SharedLibrary(std::initializer_list<const char*> sonames);

    // Sets `slot` to the library's function `name` (nullptr when missing).
    template <class F>
    void bind(F*& slot, const char* name) {
        slot = reinterpret_cast<F*>(find(name));
    }
    // Opened, and every name bound so far was found.
    bool usable() const { return !handles_.empty() && error_.empty(); }
    // Why it is not usable: the loader's text.
    const std::string& why() const { return error_; }

private:
    void* find(const char* name);
    std::vector<void*> handles_;
    std::string error_;
};

// One log line for a library that cannot be used.
void library_unusable_log(const char* soname, const std::string& why);

// The table of `Calls` from `soname` (or the family `sonames`), filled by `bind_all(library, calls)`
// once; nullptr (and one log line) when the library cannot be loaded or
// lacks a call. Call it from a function-local static of the family's own
// accessor, which makes the first use thread-safe.
template <class Calls, class BindAll>
const Calls* library_calls_open(std::initializer_list<const char*> sonames, BindAll bind_all) {
    static Calls calls;
    SharedLibrary library(sonames);
    bind_all(library, calls);
    if (library.usable()) return &calls;
    library_unusable_log(*sonames.begin(), library.why());
    return nullptr;
}
template <class Calls, class BindAll>
const Calls* library_calls_open(const char* soname, BindAll bind_all) {
    return library_calls_open<Calls>({soname}, bind_all);
}

}  // namespace morvik

// A table member typed from the library's declaration of `fn`, and the line
// that fills it (inside a `bind_all(SharedLibrary& library, Calls& calls)`).
#define MORVIK_LIBRARY_CALL(fn) decltype(&::fn) fn = nullptr;
#define MORVIK_LIBRARY_BIND(fn) library.bind(calls.fn, #fn);

// Defines `const Calls* accessor()`: the table whose names `LIST` gives
// (an X-macro of MORVIK_LIBRARY_CALL entries), from the sonames after it.
#define MORVIK_LIBRARY_ACCESSOR(Calls, accessor, LIST, ...)                                                       \
    const Calls* accessor() {                                                                                  \
        static const Calls* const calls = ::morvik::library_calls_open<Calls>(                                 \
            {__VA_ARGS__}, [](::morvik::SharedLibrary& library, Calls& calls) { LIST(MORVIK_LIBRARY_BIND) }); \
        return calls;                                                                                          \
    }
