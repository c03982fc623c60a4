#include "integrations/common/settings_cell.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/text.hpp"

namespace morvik {

std::shared_ptr<Signal> settings_signal_new() { return std::make_shared<Signal>(); }

void settings_signal_notify(Signal& s) { s.notify_all(); }

SettingsFileRead settings_file_read(const std::filesystem::path& path) {
    VaultRead read = vault_read(path, plain_json_document);
    SettingsFileRead out;
    out.kept_as = std::move(read.kept_as);
    if (read.bytes && utf8_valid(*read.bytes)) out.text = std::move(read.bytes);
    return out;
}

std::optional<std::string> settings_file_text(const std::filesystem::path& path) {
    return settings_file_read(path).text;
}

std::string settings_damaged_status(std::string_view not_set_up, const std::filesystem::path& kept_as) {
    std::string out(not_set_up);
    if (!out.empty() && out.back() != '.') out += '.';
    out += fmt::format(" Its settings file was damaged and is kept as {}.", kept_as.filename().string());
    return out;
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
