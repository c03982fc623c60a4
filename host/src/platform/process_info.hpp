#pragma once
// Facts about the running program and its account.
#include <filesystem>
#include <optional>
#include <string>

namespace morvik {

// The running program's own file, or none when the system will not say.
std::optional<std::filesystem::path> program_path();

// The account the host runs as, in its standard text form: here the
// effective user id in decimal. Computed once per process; every call gives
// the first call's answer.
const std::optional<std::string>& user_sid();

}  // namespace morvik
