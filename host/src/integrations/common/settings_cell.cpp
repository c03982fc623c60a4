/*
 * Reads, describes and ends the settings files behind an integration's handle. A read goes through
 * the vault with a check, and yields the text, the place a refused file was kept, or word that
 * saves are refused; the status builders put the last two into sentences. Ending a file either
 * deletes it, link target first, or writes a "nothing set up" value through the link.
 */
#include "integrations/common/settings_cell.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace morvik {

std::shared_ptr<Signal> settings_signal_new() { return std::make_shared<Signal>(); }

void settings_signal_notify(Signal& s) { s.notify_all(); }

std::optional<std::string> settings_text_damage(std::string_view bytes) {
    // A NUL byte is valid UTF-8, so it needs its own search.
    if (!utf8_valid(bytes) || bytes.find('\0') != std::string_view::npos) return std::string(kVaultDamagedProblem);
    return std::nullopt;
}

SettingsFileRead settings_file_read(const std::filesystem::path& path, const VaultPlainCheck& check) {
    VaultRead read = vault_read(path, [&](std::string_view bytes) -> std::optional<std::string> {
        if (!utf8_valid(bytes) || bytes.find('\0') != std::string_view::npos) return std::string(kVaultDamagedProblem);
        return check(bytes);
    });
    SettingsFileRead out;
    out.kept_as = std::move(read.kept_as);
    out.problem = std::move(read.problem);
    out.save_refused = read.save_refused;
    // Bytes that fail the UTF-8 test leave `text` empty, which callers take as no settings.
    if (read.bytes && utf8_valid(*read.bytes)) out.text = std::move(read.bytes);
    return out;
}

std::optional<Json> settings_file_json(const std::filesystem::path& path) {
    SettingsFileRead read = settings_file_read(path, [](std::string_view text) -> std::optional<std::string> {
        Result<Json> doc = plain_json_read(text);
        if (doc) return std::nullopt;
        return doc.error().message();
    });
    if (!read.text) return std::nullopt;
    return json_try_parse(*read.text);
}

Error settings_refused(std::string_view rule) { return Error(fmt::format("can't be used: {}", rule)); }

Error settings_member_refused(std::string_view name, std::string_view kind) {
    return settings_refused(fmt::format("\"{}\" must be {}", name, kind));
}

std::string settings_damaged_status(std::string_view not_set_up, const std::filesystem::path& kept_as,
                                    std::string_view problem) {
    std::string out(not_set_up);
    // Keeps one full stop between the sentences whether or not the caller's text ends in one.
    if (!out.empty() && out.back() != '.') out += '.';
    out += fmt::format(" Its settings file {}; it is kept as {}.", problem, kept_as.filename().string());
    return out;
}

std::string settings_refused_status(std::string_view not_set_up, const std::filesystem::path& file,
                                    std::string_view problem) {
    std::string out(not_set_up);
    if (!out.empty() && out.back() != '.') out += '.';
    // A link to a disk that is not there was never to be set aside: it is the user's, and waits for its disk.
    if (problem.starts_with("is a link to ") && problem.ends_with(", which is not there")) {
        // `problem` reads on from the file name, as in "a.json is a link to b.json, which is not
        // there, so nothing is saved to it".
        out += fmt::format(" Its settings file {} {}, so nothing is saved to it until it leads to a file again.",
                           file.filename().string(), problem);
        return out;
    }
    out += fmt::format(" Its settings file {} {}, and it couldn't be set aside, so nothing is saved over it until it "
                       "is mended or removed.",
                       file.filename().string(), problem);
    return out;
}

Status settings_file_remove(const std::filesystem::path& path) {
    // A file the user keeps elsewhere and linked in holds the same secrets
    // as a plain one, and the writer wrote them there: the file the link
    // leads to goes first, then the link, so nothing sealed is left behind.
    struct stat st {};
    // The order matters: `lstat` looks at the link itself, then `stat` overwrites `st` with what
    // it leads to. A dangling link, or one to something other than a regular file, skips this
    // block.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        std::error_code ec;
        // Resolves a whole chain of links, so the file at its end is removed and not a link
        // halfway.
        const std::filesystem::path target = std::filesystem::canonical(path, ec);
        // `remove` gives false with no error when the target is already gone, which counts as
        // success here.
        if (!ec && !std::filesystem::remove(target, ec) && ec)
            return std::unexpected(ctx_error("cannot remove", target, ec));
        // Only a failed `canonical` gets here with an error. Like a failed removal, it returns
        // before the link is touched, so a later call can still find the target through it.
        if (ec) return std::unexpected(ctx_error("cannot remove", path, ec));
    }
    if (auto ec = file_remove(path)) return std::unexpected(ctx_error("cannot remove", path, ec));
    return {};
}

std::optional<Status> settings_link_end(const std::filesystem::path& path, std::string_view none,
                                        const SettingsWrite& write) {
    struct stat st {};
    // An empty optional hands the work back to the caller, and a missing path gives it too; a
    // `Status` means the link has been dealt with.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &st) != 0) return Status{};
    return write(path, none);
}

}  // namespace morvik
