#pragma once
// A deck's file as the store writes it: replaced whole through a temporary
// file beside it, the text handed over in pieces as it is made, and the
// digests that name a deck's revision and a file's bytes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "deck/deck.hpp"

namespace morvik {

// The most a deck file may hold: a deck of 1,000 tiles takes about 0.5 MB.
// Larger files are never read (nor written: a save of a deck past it is
// refused), so a stray huge file costs no memory.
inline constexpr std::size_t kDeckFileMost = std::size_t{64} << 20;

// SHA-256 over a text fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::string_view piece);
    // The first `bytes` bytes of the hash (at most 32) in lower-case hex; once.
    std::string hex(unsigned int bytes);
    // A revision: the first 8 bytes.
    std::string rev() { return hex(8); }

private:
    void* ctx_;
};
// The whole SHA-256 of `bytes` in hex.
std::string bytes_sha256(std::string_view bytes);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 of the compact text.
std::string deck_digest(const Deck& deck);
// The same digest of the text `write` hands, piece by piece, to the sink it
// is given: the text is never held whole.
std::string text_rev(const std::function<void(const TextSink&)>& write);

// Replaces `path` whole through its temporary file beside it (tmp_path_for).
Status deck_write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same with the text handed over in pieces by `write` as it makes them;
// a failure of `write` leaves no temporary file and is given back as it is.
Status deck_write_atomic_pieces(const std::filesystem::path& path,
                                const std::function<Status(const TextSink&)>& write);

}  // namespace morvik
