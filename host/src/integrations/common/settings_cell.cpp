#include "integrations/common/settings_cell.hpp"

#include <system_error>

#include "core/async.hpp"
#include "core/text.hpp"

namespace morvik {

std::shared_ptr<Signal> settings_signal_new() { return std::make_shared<Signal>(); }

void settings_signal_notify(Signal& s) { s.notify_all(); }

std::optional<std::string> settings_file_text(const std::filesystem::path& path) {
    std::optional<std::string> bytes = vault_load_or_migrate(path);
    if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<Json> settings_file_json(const std::filesystem::path& path) {
    std::optional<std::string> text = settings_file_text(path);
    if (!text) return std::nullopt;
    return json_try_parse(*text);
}

Status settings_file_remove(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ctx_error("cannot remove", path, ec));
    return {};
}

}  // namespace morvik
