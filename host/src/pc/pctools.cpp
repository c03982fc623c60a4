/*
 * Prepares and carries out what a step asks for: text with live values in it, a file write, append
 * or read, and a popup. Templates are split by expand_keys twice: when the settings are checked,
 * to refuse bad keys early, and again in action_text_fill, which puts in values from the state. A
 * file step goes from file_verb_args, which settles path and kind, to file_step_run, which takes
 * the text already filled. Popups go from popup_verb_args to popup_thread_spawn, which shows each
 * on its own thread.
 */
#include "pc/pctools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/deck.hpp"
#include "state/state.hpp"
#include "state/state_keys.hpp"

namespace morvik {

namespace {

// Counted per placeholder and per text, not per distinct key: one key written nine times in a text
// is refused too.
constexpr size_t kMaxLiveValues = 8;

// Extensions of programs and scripts, which a button never writes. A
// ".desktop" file is a program on Linux desktops too.
constexpr std::array<std::string_view, 44> kRefusedExtensions{
    "exe", "com",  "bat",  "cmd", "ps1",     "psm1",    "psd1", "vbs",         "vbe",      "js",   "jse",
    "wsf", "wsh",  "hta",  "msi", "msp",     "msc",     "scr",  "pif",         "cpl",      "lnk",  "url",
    "reg", "dll",  "sys",  "inf", "sh",      "bash",    "zsh",  "command",     "tool",     "app",  "pkg",
    "scpt", "applescript", "workflow", "py", "pyw",     "rb",   "pl",          "php",      "jar",  "plist",
    "desktop"};

bool key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

// The inner dot and the narrow character set tell placeholders from ordinary braces: {game.deaths}
// has the shape of a key, while {name}, {Game.deaths} and a JSON object's braces stay literal
// text.
bool looks_like_key(std::string_view k) {
    return !k.empty() && k.find('.') != std::string_view::npos && k.front() != '.' && k.back() != '.' &&
           std::all_of(k.begin(), k.end(), key_char);
}

std::string cut_name(const std::filesystem::path& p) {
    return std::string(take_chars(p.filename().string(), 60));
}

std::string errno_text(int err) { return std::strerror(err); }

// The most a read takes in; a larger file is refused rather than read.
constexpr size_t kFileReadMax = 32 * 1024 * 1024;

// Files that a Linux login runs: a button that writes one could make the
// next session run anything.
constexpr std::array<std::string_view, 8> kLoginFiles{".bashrc",   ".bash_profile", ".profile",    ".zshrc",
                                                      ".zprofile", ".xprofile",     ".xsessionrc", ".pam_environment"};

// Folders whose files the session starts or reads as it starts, under the
// home folder (".config" also as $XDG_CONFIG_HOME).
std::vector<std::filesystem::path> login_folders() {
    namespace fs = std::filesystem;
    // The XDG folders are added to those under home, not put in their place. With HOME=/home/a and
    // XDG_CONFIG_HOME=/cfg, the two config folders give six entries, from
    // /home/a/.config/autostart to /cfg/environment.d. A relative XDG path is ignored.
    std::vector<fs::path> out;
    const char* home = std::getenv("HOME");
    std::vector<fs::path> config;
    if (home && *home) config.push_back(fs::path(home) / ".config");
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config.push_back(x);
    for (const auto& c : config)
        for (const char* sub : {"autostart", "systemd", "environment.d"}) out.push_back(c / sub);
    if (home && *home) out.push_back(fs::path(home) / ".local" / "share" / "applications");
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') out.push_back(fs::path(x) / "applications");
    return out;
}

// The path as the system will find it: `..` and symbolic links resolved as
// far as they exist.
std::filesystem::path resolved(const std::filesystem::path& p) {
    // A file that doesn't exist yet still gets a path, since only the existing part has to
    // resolve. On an error the path is merely tidied as text, with no link followed.
    std::error_code ec;
    auto r = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

// Compares whole components, so /a/systemd-old is not inside /a/systemd though the text begins
// alike. The folder itself counts as inside.
bool inside(const std::filesystem::path& p, const std::filesystem::path& folder) {
    auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return f == folder.end();
}

// The name a refused login file is called by, when the path is one: a
// shell start-up file in the home folder, or anything in a folder of
// `login_folders`, by the path as given or as the system resolves it.
std::optional<std::string> login_file(const std::filesystem::path& given) {
    // Both forms are needed: the given path catches a .bashrc that is itself a link to a file
    // elsewhere, and the resolved one catches another name that links to ~/.bashrc.
    auto real = resolved(given);
    if (const char* home = std::getenv("HOME"); home && *home) {
        const std::filesystem::path h(home);
        const auto real_home = resolved(h);
        for (const auto& [p, folder] : {std::pair{given.lexically_normal(), h.lexically_normal()}, std::pair{real, real_home}}) {
            std::string name = p.filename().string();
            if (p.parent_path() == folder && std::find(kLoginFiles.begin(), kLoginFiles.end(), name) != kLoginFiles.end())
                return name;
        }
    }
    for (const auto& folder : login_folders()) {
        auto real_folder = resolved(folder);
        if (inside(given.lexically_normal(), folder.lexically_normal()) || inside(real, real_folder))
            return given.filename().string();
    }
    return std::nullopt;
}

// Cuts UTF-8 text to at most `units` UTF-16 code units, never inside a character.
std::string cut_utf16(std::string_view s, size_t units) {
    // `end` moves only once a character fits, since `i` is already past the one being tried. With
    // 3 units, "ab" and an emoji would need 1 + 1 + 2 = 4, so the cut falls after "ab".
    size_t used = 0, i = 0, end = 0;
    while (i < s.size()) {
        char32_t c = utf8_next(s, i);
        size_t n = c > 0xFFFF ? 2 : 1;
        if (used + n > units) break;
        used += n;
        end = i;
    }
    return std::string(s.substr(0, end));
}

}  // namespace

// Literal text gathers in `pending` until a key or the end, so no literal piece is empty and
// neighbouring ones are joined: "Deaths: {game.deaths}!" gives "Deaths: ", the key and "!". An
// empty text gives no pieces. One refused key fails the whole text.
Result<std::vector<TextPiece>> expand_keys(std::string_view text) {
    std::vector<TextPiece> pieces;
    std::string pending;
    size_t keys = 0;
    size_t at = 0;
    while (true) {
        size_t open = text.find('{', at);
        if (open == std::string_view::npos) {
            pending.append(text.substr(at));
            break;
        }
        pending.append(text.substr(at, open - at));
        size_t close = text.find('}', open + 1);
        std::string_view key =
            close == std::string_view::npos ? std::string_view() : text.substr(open + 1, close - open - 1);
        // Only the brace becomes literal and the search goes on right behind it, so a key inside
        // other braces is still found. In {"n":{game.deaths}} the first try runs from the outer
        // brace to the first closing one and fails; the second finds the key.
        if (!looks_like_key(key)) {
            pending.push_back('{');
            at = open + 1;
            continue;
        }
        KeyInfo info = key_kind(key);
        if (info.unknown()) return fail(fmt::format("it reads \"{}\", which is nothing Morvik Deck knows", key));
        if (info.meter()) return fail(fmt::format("it reads \"{}\", a meter; a step sends settings and names", key));
        if (++keys > kMaxLiveValues) return fail(fmt::format("a step reads at most {} live values", kMaxLiveValues));
        if (!pending.empty()) pieces.push_back({false, std::exchange(pending, {})});
        pieces.push_back({true, std::string(key)});
        at = close + 1;
    }
    if (!pending.empty()) pieces.push_back({false, std::move(pending)});
    return pieces;
}

namespace {

// Where a JSON text stands after the literal text read so far: inside a
// string literal, and right after its backslash.
struct JsonPlace {
    bool in_string = false;
    bool escaped = false;

    // Keeps its state from one literal piece to the next. After {"n": it stands outside a string,
    // so a value there is written bare; after {"s":"x it stands inside, so a value is escaped. The
    // character after a backslash is content, which keeps \" from ending the string.
    void read(std::string_view literal) {
        for (char c : literal) {
            if (!in_string) in_string = c == '"';
            else if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        }
    }
};

// A placeholder standing where a JSON value goes: the value itself.
std::string json_bare_value(std::string_view key, const std::optional<Json>& value) {
    // A missing value still has to write something: an empty place, as in {"n":}, would not be
    // JSON.
    if (!value || value->is_null()) return key.starts_with("var.") ? "0" : "null";
    return label_json_value(*value);
}

}  // namespace

// Splits the template again, so a refused key fails the fill before any value is read. Values go
// straight to the output and are not searched for placeholders themselves.
Result<std::string> action_text_fill(std::string_view text, SharedState& state, FillForm form) {
    auto pieces = expand_keys(text);
    if (!pieces) return fail(pieces.error());
    std::string out;
    JsonPlace place;
    for (const TextPiece& piece : *pieces) {
        if (!piece.placeholder) {
            out += piece.text;
            // Only literal text moves the place: a filled value is a whole JSON value or escaped
            // string content, and neither opens or closes a string of the template.
            place.read(piece.text);
            continue;
        }
        const std::optional<Json> value = label_placeholder_value(state, piece.text);
        if (form == FillForm::Json && !place.in_string) {
            out += json_bare_value(piece.text, value);
            continue;
        }
        const std::string shown = label_value_text(piece.text, value ? &*value : nullptr);
        if (form == FillForm::Form) {
            out += url_encode(shown);
        } else if (form == FillForm::Json) {
            // The string's own quotes are the template's.
            std::string quoted;
            // The writer adds quotes of its own, which the next line cuts off: a"b becomes "a\"b"
            // and goes out as a\"b.
            json_write_string(quoted, shown);
            out.append(quoted, 1, quoted.size() - 2);
            place.escaped = false;
        } else {
            out += shown;
        }
    }
    return out;
}

// Case doesn't matter, so Stats.JSON counts as JSON. A file named just ".json" has no extension
// for std::filesystem and gets the plain form.
FillForm file_fill_form(const FileStep& step) {
    const std::string ext = unicode_lower(step.path.extension().string());
    return ext == ".json" || ext == ".jsonl" || ext == ".ndjson" ? FillForm::Json : FillForm::Plain;
}

// Turns the settings into a step, or into the sentence that says what is wrong. The path is
// brought to its final form first, because the refusals after it compare that form; they apply to
// writing and appending, not to reading. The text stays a template, to be filled before
// file_step_run.
Result<FileStep> file_verb_args(const Json& settings) {
    FileStep step;
    if (const std::string* d = json_member_str(settings, "do"); d && !d->empty() && *d != "write") {
        if (*d == "append") step.kind = FileStep::Kind::Append;
        else if (*d == "read") step.kind = FileStep::Kind::Read;
        else return fail("choose whether it writes, adds a line or reads");
    }
    const std::string* raw_path = json_member_str(settings, "path");
    std::string_view path = raw_path ? trim_space(*raw_path) : std::string_view();
    constexpr std::string_view kWholePath = "type the file's whole path, like ~/Documents/deaths.txt";
    if (path.empty()) return fail(std::string(kWholePath));
    bool control = false;
    for (size_t i = 0; i < path.size() && !control;) control = is_control(utf8_next(path, i));
    if (char_count(path) > 1024 || control) return fail("that path is too long or has a line break");
    std::string full;
    if (path.starts_with("~/") || path.starts_with("~\\")) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return fail("this PC has no home folder for ~");
        full = (std::filesystem::path(home) / std::string(path.substr(2))).string();
    } else {
        full = std::string(path);
    }
    if (full.empty() || full.front() != '/') return fail(std::string(kWholePath));
    // A trailing separator is ignored: "/tmp/" names the file "tmp".
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    step.path = full;
    std::string name = step.path.filename().string();
    if (full == "/" || name.empty() || name == "..") return fail("the path ends in a folder: name the file");
    if (step.kind != FileStep::Kind::Read) {
        size_t dot = name.rfind('.');
        // Only the last extension counts, in lower case: "run.txt.SH" gives "sh" and is refused. A
        // dot in front begins a hidden name, not an extension, so ".bashrc" is left to the login
        // check.
        if (dot != std::string::npos && dot != 0) {
            std::string ext = unicode_lower(std::string_view(name).substr(dot + 1));
            if (std::find(kRefusedExtensions.begin(), kRefusedExtensions.end(), ext) != kRefusedExtensions.end())
                return fail(fmt::format(
                    "Morvik Deck never writes a .{} file: a button writes text, never a program or a script", ext));
        }
        // Files a login runs are programs too, whatever their names.
        if (auto login = login_file(step.path))
            return fail(fmt::format("Morvik Deck never writes {}: a button writes text, never a program or a script",
                                    std::string(take_chars(*login, 60))));
        // A file that may be run is a program here, whatever its name.
        struct stat st {};
        // stat follows links, so a link is judged by the file it points to, and a single execute
        // bit is enough. A path that doesn't exist yet passes.
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
            return fail(fmt::format("Morvik Deck never writes {}: a button writes text, never a program or a script",
                                    cut_name(step.path)));
    }
    const std::string* text = json_member_str(settings, "text");
    step.text = text ? *text : std::string();
    if (char_count(step.text) > 20000) return fail(fmt::format("a file step writes at most {} characters", 20000));
    // Called only for its error, so that a bad key is reported with the settings and not first at
    // the run.
    if (auto keys = expand_keys(step.text); !keys) return fail(keys.error());
    if (step.kind == FileStep::Kind::Read) {
        const std::string* save = json_member_str(settings, "save");
        std::string_view s = save ? trim_space(*save) : std::string_view();
        bool ok = !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (!ok) return fail("name the text this file is read into: a-z, 0-9 and _");
        step.save = std::string(s);
    }
    return step;
}

// Returns the line for a read and an empty optional once a write or append is complete. The step
// must come from file_verb_args, which does the checks on names; a read ignores `filled`.
Result<std::optional<std::string>> file_step_run(const FileStep& step, const std::string& filled) {
    const std::string name = cut_name(step.path);
    const char* p = step.path.c_str();
    auto open_failed = [&](int err) -> Error {
        // ENOTDIR means that something in the middle of the path is a file. A write creates the
        // file itself, so for it a missing path means the folder, hence the separate sentences.
        bool missing = err == ENOENT || err == ENOTDIR;
        if (step.kind == FileStep::Kind::Read)
            return Error(missing ? fmt::format("{} isn't there now. Check the button in Morvik Deck on your PC.", name)
                                 : fmt::format("Your PC didn't let Morvik Deck read {}.", name));
        return Error(missing
                         ? fmt::format("The folder for {} isn't there. Check the button in Morvik Deck on your PC.", name)
                         : fmt::format("Your PC didn't let Morvik Deck write {}.", name));
    };
    const std::string not_regular = fmt::format("{} is not a regular file", name);
    if (step.kind == FileStep::Kind::Read) {
        // Read only when it is a regular file of a sane size: a FIFO would
        // wait for a writer forever, a device such as /dev/zero never ends.
        auto read = read_small_file(step.path, kFileReadMax);
        if (!read) {
            switch (read.error().kind) {
            case SmallReadFailure::Kind::not_regular: return fail(not_regular);
            case SmallReadFailure::Kind::too_large:
                return fail(fmt::format("{} is larger than {} MiB, more than a button reads", name,
                                        kFileReadMax / (1024 * 1024)));
            case SmallReadFailure::Kind::system: break;
            }
            return fail(open_failed(read.error().ec.value()));
        }
        const std::string raw = std::move(*read);
        const std::string* bytes = &raw;
        std::string text;
        size_t i = 0;
        bool start = true;
        while (i < bytes->size()) {
            char32_t c = utf8_next(*bytes, i);
            if (start && c == 0xFEFF) continue;
            start = false;
            utf8_append(text, c);
        }
        size_t at = 0;
        // Finds the first line that isn't blank: "\n  \nHello\nBye" gives "Hello". A last line
        // without a newline ends at the text's size; `at` then becomes size + 1 and the loop
        // stops. A blank file gives an empty text, not an error.
        while (at <= text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string_view line = trim_space(std::string_view(text).substr(at, nl - at));
            if (!line.empty()) return std::optional<std::string>(std::string(take_chars(line, 200)));
            at = nl + 1;
        }
        return std::optional<std::string>(std::string());
    }
    // Without blocking, so a FIFO without a reader fails at once; and
    // emptied only once it is known to be a regular file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                (step.kind == FileStep::Kind::Append ? O_APPEND : 0);
    int fd = ::open(p, flags, 0666);
    // ENXIO is what this non-blocking open gets from a FIFO without a reader, so it is told apart
    // from a refused permission.
    if (fd < 0) return fail(errno == ENXIO ? Error(not_regular) : open_failed(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(not_regular);
    }
    if (step.kind == FileStep::Kind::Write && ::ftruncate(fd, 0) != 0) {
        // Kept before close, which may change errno.
        int err = errno;
        ::close(fd);
        return fail(errno_text(err));
    }
    std::string out;
    if (step.kind == FileStep::Kind::Append) {
        // The write descriptor can't read, so a second one looks at the last byte. Adding "b" to
        // "a" or to "a\n" gives "a\nb\n" both times. In an empty file the seek fails and `last`
        // keeps its newline, so no blank line comes first.
        int rd = ::open(p, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (rd >= 0) {
            char last = '\n';
            if (::lseek(rd, -1, SEEK_END) >= 0 && ::read(rd, &last, 1) == 1 && last != '\n') out.push_back('\n');
            ::close(rd);
        }
        out += filled;
        out.push_back('\n');
    } else {
        out = filled;
    }
    size_t done = 0;
    while (done < out.size()) {
        // A write may take only part of the text, so `done` counts what went out and the loop
        // sends the rest. EINTR means a signal came before any byte was written, so the same part
        // is tried again.
        ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        done += size_t(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return fail(errno_text(errno));
    return std::optional<std::string>();
}

// The title may be empty, the text may not. The limits count the templates, placeholders as
// written; popup_texts cuts what is finally shown.
Result<PopupArgs> popup_verb_args(const Json& settings) {
    const std::string* t = json_member_str(settings, "title");
    const std::string* x = json_member_str(settings, "text");
    PopupArgs a{std::string(t ? trim_space(*t) : std::string_view()), std::string(x ? trim_space(*x) : std::string_view())};
    if (a.text.empty()) return fail("type what the popup says");
    if (char_count(a.title) > 64 || char_count(a.text) > 240)
        return fail("a popup's title is at most 64 characters, and what it says 240");
    if (auto k = expand_keys(a.title); !k) return fail(k.error());
    if (auto k = expand_keys(a.text); !k) return fail(k.error());
    return a;
}

std::pair<std::string, std::string> popup_texts(std::string_view title, std::string_view text) {
    return {cut_utf16(title.empty() ? std::string_view("Morvik Deck") : title, 63), cut_utf16(text, 255)};
}

// The notifier and both texts move into the thread's function, so it needs nothing from the caller
// after the return. A popup that fails later can therefore only be logged.
Status popup_thread_spawn(ThreadGroup& popups, std::shared_ptr<Notifier> notifier, std::string title, std::string text) {
    if (popups.size() >= kPopupsAtOnce)
        return fail(fmt::format("{} popups are already showing; wait for one to go", kPopupsAtOnce));
    auto [shown_title, shown_text] = popup_texts(title, text);
    const bool started = popups.start(
        "popup", [notifier = std::move(notifier), t = std::move(shown_title), x = std::move(shown_text)](std::stop_token stop) {
            if (auto r = notifier->show(t, x, kPopupShowMs, stop); !r)
                log_line("pc", "a popup couldn't be shown: " + log_escape(r.error().message()));
        });
    if (!started) return fail("the host is stopping or has no thread for it");
    return {};
}

}  // namespace morvik
