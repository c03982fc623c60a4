#pragma once
// File helpers shared by every module that reads or rewrites files.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace morvik {

// The whole file. The error code tells a missing file (std::errc::no_such_file_or_directory)
// from other failures.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p);

// `p` with ".tmp" appended to its text.
std::filesystem::path tmp_path_for(const std::filesystem::path& p);

// Creates or truncates `p` with `mode` (for a new file), writes every byte,
// flushes it to the disk and closes it on every path.
std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view bytes,
                                                      unsigned mode = 0644);

// Writes `bytes` beside the target (tmp_path_for), flushes, then renames it
// over `target`, so a reader sees either the old file or the new one, never
// half of one. On failure the temporary file is removed and the target is
// untouched. Errors: "cannot write <tmp>" or "cannot replace <target>" over
// the system's error.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// Creates `dir` and its missing parents; the folders it creates get `mode`.
std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, unsigned mode = 0755);

}  // namespace morvik
