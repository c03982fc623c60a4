#include "deck/deck_file.hpp"

#include <openssl/evp.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

std::error_code file_errno() { return std::error_code(errno, std::generic_category()); }

// Fetched once: a compile digests every page, and each fetch by name costs
// more than digesting a small page.
const EVP_MD* sha256_md() {
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::add(std::string_view piece) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size()); }

std::string Sha256::hex(unsigned int bytes) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), hash, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < std::min(bytes, size); ++i) {
        out += kHex[hash[i] >> 4];
        out += kHex[hash[i] & 15];
    }
    return out;
}

std::string bytes_sha256(std::string_view bytes) {
    Sha256 digest;
    digest.add(bytes);
    return digest.hex(32);
}

std::string text_rev(const std::function<void(const TextSink&)>& write) {
    Sha256 digest;
    write([&](std::string_view piece) { digest.add(piece); });
    return digest.rev();
}

std::string deck_digest(const Deck& deck) {
    Sha256 digest;
    // A deck too deep to write digests as the empty text.
    if (!deck_write_compact(deck, [&](std::string_view piece) { digest.add(piece); })) return Sha256().rev();
    return digest.rev();
}

namespace {

// A new file (made as `write_new_file` makes one: exclusive, never through a
// link) written piece by piece as the pieces come, then flushed and closed.
// The first failure is kept and later pieces are dropped.
class PieceFile {
public:
    explicit PieceFile(const fs::path& p) {
        ::unlink(p.c_str());
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) error_ = file_errno();
    }
    ~PieceFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;

    bool created() const { return fd_ >= 0 || closed_; }
    const std::error_code& error() const { return error_; }

    void add(std::string_view bytes) {
        while (!error_ && !bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = file_errno();
            else bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Flushes and closes; false with `error()` set when anything failed.
    bool finish() {
        if (!error_ && ::fsync(fd_) != 0) error_ = file_errno();
        const int fd = std::exchange(fd_, -1);
        closed_ = true;
        if (::close(fd) != 0 && !error_) error_ = file_errno();
        return !error_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::error_code error_;
};

}  // namespace

Status deck_write_atomic(const fs::path& path, std::string_view bytes) {
    return deck_write_atomic_pieces(path, [&](const TextSink& sink) -> Status {
        sink(bytes);
        return {};
    });
}

Status deck_write_atomic_pieces(const fs::path& path, const std::function<Status(const TextSink&)>& write) {
    if (!path.has_filename()) return fail(fmt::format("no file name in {}", display_path(path)));
    if (auto moved = data_folder_check(path)) return fail(ctx_cannot_write(path, moved));
    // A deck file the user linked in from elsewhere is written where it is.
    auto real = write_target(path);
    if (!real) return fail(ctx_cannot_write(path, real.error()));
    const fs::path tmp = tmp_path_for(*real);
    {
        PieceFile out(tmp);
        // A failure names the file the user knows, never the temporary one;
        // after a failed write or flush the temporary file stays for a look.
        if (!out.created()) return fail(ctx_cannot_write(path, out.error()));
        Status made = write([&](std::string_view piece) { out.add(piece); });
        const bool written = out.finish();
        if (!made) {
            ::unlink(tmp.c_str());
            return fail(std::move(made.error()));
        }
        if (!written) return fail(ctx_cannot_write(path, out.error()));
    }
    if (::rename(tmp.c_str(), real->c_str()) != 0) {
        auto ec = file_errno();
        ::unlink(tmp.c_str());
        return fail(ctx_cannot_replace(path, ec));
    }
    return {};
}

}  // namespace morvik
