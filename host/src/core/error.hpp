#pragma once
// One error type for the whole host: a message over an ordered chain of causes
// (outermost first), and the `Result` alias every fallible operation returns.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace morvik {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // An error from the operating system, worded the way its text reads.
    static Error from_errno(int err);
    static Error from_code(const std::error_code& ec);

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // A new error whose message is `context` and whose first cause is this
    // error's message, followed by this error's own causes.
    Error context(std::string context) const&;
    Error context(std::string context) &&;

    // The message alone, as the "{}" of a log line.
    const std::string& what() const noexcept { return message_; }

    // "Error: <message>" then, when there are causes, an empty line,
    // "Caused by:" and one line per cause; always ends with a line break.
    // Control characters in the texts are escaped as in a log line (a cause
    // of several lines stays on one).
    std::string report() const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Path in the form the operating system shows it.
std::string display_path(const std::filesystem::path& p);

// Error-context builders for file-system failures: a success passes through,
// a failure becomes "<context> <path>" over the system's error as its cause.
Error ctx_error(std::string_view what, const std::filesystem::path& p, const std::error_code& ec);
Error ctx_error(std::string_view what, const std::filesystem::path& p, const Error& cause);

#define MORVIK_CTX_BUILDER(name, text)                                                          \
    inline Error name(const std::filesystem::path& p, const std::error_code& ec) {              \
        return ctx_error(text, p, ec);                                                          \
    }                                                                                           \
    inline Error name(const std::filesystem::path& p, const Error& cause) {                     \
        return ctx_error(text, p, cause);                                                       \
    }                                                                                           \
    template <class T>                                                                          \
    Result<T> name(Result<T> r, const std::filesystem::path& p) {                               \
        if (r) return r;                                                                        \
        return std::unexpected(ctx_error(text, p, r.error()));                                  \
    }

MORVIK_CTX_BUILDER(ctx_cannot_read, "cannot read")
MORVIK_CTX_BUILDER(ctx_cannot_create, "cannot create")
MORVIK_CTX_BUILDER(ctx_cannot_back_up, "cannot back up")
MORVIK_CTX_BUILDER(ctx_cannot_write, "cannot write")
MORVIK_CTX_BUILDER(ctx_cannot_replace, "cannot replace")
MORVIK_CTX_BUILDER(ctx_cannot_remove, "cannot remove")
MORVIK_CTX_BUILDER(ctx_could_not_make, "could not make")
MORVIK_CTX_BUILDER(ctx_could_not_write, "could not write")

#undef MORVIK_CTX_BUILDER

}  // namespace morvik
