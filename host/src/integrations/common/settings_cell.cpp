#include "integrations/common/settings_cell.hpp"

#include <system_error>

#include "core/text.hpp"

namespace morvik {

std::optional<Json> settings_file_json(const std::filesystem::path& path) {
    std::optional<std::string> bytes = vault_load_or_migrate(path);
    if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
    return json_try_parse(*bytes);
}

Status settings_file_remove(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ctx_error("cannot remove", path, ec));
    return {};
}

}  // namespace morvik
