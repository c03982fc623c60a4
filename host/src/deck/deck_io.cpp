/*
 * Turns a deck, or one custom page of it, into a JSON file the user can carry away, and reads such
 * a text back into a deck. An export first builds the document in memory, then turns it into text,
 * and only then touches the disk, trying numbered names until one is free. An import goes the
 * other way: size, JSON form, page list and schema are checked in that order before the deck
 * reader takes the value. The two meet in the "exported" member, which the writer adds and the
 * reader uses to tell a page from a deck, then removes.
 */
#include "deck/deck_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "deck/deck_keys.hpp"
#include "deck/deck_names.hpp"
#include "deck/flows.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotADeckFile = "That file isn't a Morvik Deck file.";

bool is_blank(std::string_view s) { return trim_space(s).empty(); }

// The flows of the deck that `page` runs, directly or through other flows,
// in the deck's order.
Json flows_run_by(const Deck& deck, const Page& page) {
    const Json* flows_member = nullptr;
    if (auto it = deck.extra.find("flows"); it != deck.extra.end() && it->second.is_array())
        flows_member = &it->second;
    // A named empty array gives the reference below something that outlives it, and lets both
    // loops run unchanged when the deck has no flows.
    const Json no_flows = Json::array();
    const Json& flows = flows_member ? *flows_member : no_flows;

    Json tiles = Json::array();
    for (const auto& tile : page.tiles) {
        auto v = control_to_value(tile);
        if (!v) {
            tiles = nullptr;
            break;
        }
        tiles.push_back(std::move(*v));
    }
    // Work still to be searched for flow ids: the tiles as one item first, then each flow found.
    // With a tile running flow a, a running b and b running a, the second a is already in `seen`,
    // so the search ends with a and b.
    std::vector<Json> work;
    work.push_back(std::move(tiles));
    std::set<std::string, std::less<>> seen;
    while (!work.empty()) {
        Json item = std::move(work.back());
        work.pop_back();
        for (const auto& id : flow_ids_of_steps(item)) {
            if (!seen.insert(id).second) continue;
            for (const auto& flow : flows) {
                const std::string* fid = flow.is_object() ? json_member_str(flow, "id") : nullptr;
                if (fid && *fid == id) {
                    work.push_back(flow);
                    break;
                }
            }
        }
    }
    // The search finds flows in the order they are reached, so a second pass over the deck's own
    // list restores its order. An id that no flow carries matches nothing here.
    Json kept = Json::array();
    for (const auto& flow : flows) {
        const std::string* fid = flow.is_object() ? json_member_str(flow, "id") : nullptr;
        if (fid && seen.contains(*fid)) kept.push_back(flow);
    }
    return kept;
}

// Takes over `fd`: it is closed on every way out, so the caller must not close it again.
Status write_all_and_close(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is taken before the close, which may set errno anew.
            auto e = Error::from_errno(errno);
            ::close(fd);
            return fail(std::move(e));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at the close, so its result counts as part of
    // the write.
    if (::close(fd) != 0) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace

std::string export_file_base(std::string_view title, bool page) {
    const std::string clean = sanitize_file_name(title);
    // Runs of white space become one blank.
    std::string joined;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
    };
    for (size_t i = 0; i < clean.size();) {
        size_t at = i;
        // `utf8_next` moves `i` past the character, so the bytes from `at` to `i` are copied whole
        // and a multi-byte character is never split.
        char32_t c = utf8_next(clean, i);
        if (is_unicode_space(c)) flush();
        else piece.append(clean, at, i - at);
    }
    flush();
    std::string_view base = joined;
    while (!base.empty() && (base.front() == '.' || base.front() == ' ')) base.remove_prefix(1);
    while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.remove_suffix(1);
    // The limit counts characters, not bytes, and covers the title alone, as the ending is added
    // after it. A cut just after a word would leave a blank before that ending, hence the trim.
    if (char_count(base) > 60) base = trim_space_end(take_chars(base, 60));
    std::string out(base.empty() ? (page ? "Page" : "My deck") : base);
    out += page ? " (Morvik Deck page)" : " (Morvik Deck)";
    return out;
}

Result<fs::path> deck_export_write(const Deck& deck, std::optional<std::string_view> page_id,
                                   const fs::path& folder) {
    const bool page_export = page_id.has_value();
    Deck doc;
    std::string title;
    if (page_export) {
        const Page* page = nullptr;
        for (const auto& p : deck.pages)
            if (p.page_id == *page_id) {
                page = &p;
                break;
            }
        if (!page) return fail("That page isn't on your deck anymore.");
        if (page->kind != "custom")
            return fail("Mixer and Persona are made from your Morvik, so export your whole deck to keep their "
                        "settings.");
        title = is_blank(page->name) ? "Page" : page->name;
        doc.schema = kDeckSchema;
        doc.name = title;
        doc.pages.push_back(*page);
        if (auto it = deck.extra.find("hw_outputs"); it != deck.extra.end()) doc.extra["hw_outputs"] = it->second;
        // The member is left out altogether when the page runs no flow.
        if (Json flows = flows_run_by(deck, *page); !flows.empty()) doc.extra["flows"] = std::move(flows);
        // What the page's keys were made for goes with it (the reader keeps
        // only the records of what the page binds).
        if (auto it = deck.extra.find(kDeckKeyHolders); it != deck.extra.end())
            doc.extra[std::string(kDeckKeyHolders)] = it->second;
    } else {
        title = is_blank(deck.name) ? "My deck" : deck.name;
        doc = deck;
    }

    // Converted before the folder is made, so a deck that can't be written leaves nothing behind
    // on disk.
    auto value = deck_to_value(doc);
    if (!value) return fail(std::move(value.error()));
    (*value)["exported"] = Json{{"by", "Morvik Deck"}, {"of", page_export ? "page" : "deck"}};
    const std::string text = json_pretty(*value);

    if (auto r = create_dirs(folder); !r) return fail(ctx_could_not_make(folder, r.error()));

    const std::string base = export_file_base(title, page_export);
    // The first try has no number, so the names run "base.json", "base 2.json" and on to "base
    // 99.json".
    for (int n = 1; n <= 99; ++n) {
        const fs::path path = folder / (n == 1 ? base + ".json" : fmt::format("{} {}.json", base, n));
        // Created only when nothing is there yet, so an existing file is never opened.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            int err = errno;
            // With O_EXCL a symbolic link counts as taken even when it points nowhere, so the next
            // number is tried. Other errors end the export at once, as another number would hardly
            // help.
            if (err == EEXIST) continue;
            return fail(fmt::format("could not write {}: {}", display_path(path), Error::from_errno(err).message()));
        }
        if (auto w = write_all_and_close(fd, text); !w) {
            // Half a deck file is worse than none: it would import as broken.
            ::unlink(path.c_str());
            return fail(ctx_could_not_write(path, w.error()));
        }
        return path;
    }
    return fail(fmt::format("there are already 99 files named {} in {}", base, display_path(folder)));
}

// No choice is checked for existence here; the export makes the folder when it writes. An empty
// HOME counts as unset, since it would give a path relative to the working folder.
std::optional<fs::path> downloads_dir(const std::optional<fs::path>& override_dir, KnownFolders& folders) {
    if (override_dir) return override_dir;
    if (auto d = folders.downloads()) return d;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "Downloads";
    return std::nullopt;
}

// Walks with its own stack of pointers into `value`, so deep nesting uses no call stack and
// nothing is copied. The headers count only in the "settings" of the same object that holds the
// action.
bool value_has_web_headers(const Json& value) {
    std::vector<const Json*> todo{&value};
    while (!todo.empty()) {
        const Json* v = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            for (const auto& e : *v) todo.push_back(&e);
        } else if (v->is_object()) {
            const std::string* action = json_member_str(*v, "action");
            const Json* settings = json_member(*v, "settings");
            const Json* headers = settings ? json_member(*settings, "headers") : nullptr;
            if (action && *action == "system.web" && headers && headers->is_string() &&
                !is_blank(headers->get_ref<const std::string&>()))
                return true;
            for (const auto& [k, e] : v->items()) todo.push_back(&e);
        }
    }
    return false;
}

Result<ImportedDeck> deck_import_read(std::string_view text) {
    // Tested before parsing, so an oversized text is never built into a JSON tree; exactly 48 MiB
    // still passes.
    if (text.size() > kImportMaxBytes) return fail("That file is too big to be a Morvik Deck file.");
    // A file passed through more than one editor may carry a mark from each.
    for (std::string_view past = text_past_bom(text); past.size() != text.size(); past = text_past_bom(text))
        text = past;
    auto parsed = json_parse(text);
    // The reader's words name the line and column, as a start's log does
    // for the same text in a deck file.
    if (!parsed)
        return fail(fmt::format("{} It isn't JSON: {}.", kNotADeckFile, parsed.error().message()));
    Json& v = *parsed;
    const Json* pages = json_member(v, "pages");
    if (!v.is_object() || !pages || !pages->is_array()) return fail(std::string(kNotADeckFile));
    // Tested before the deck is read, so a newer file gets its own message. Schema 2 passes and 3
    // is refused; a missing schema, or one that isn't an unsigned integer, is left to the deck
    // reader.
    if (const Json* schema = json_member(v, "schema"); schema && json_is_uint(*schema) && *json_as_uint(*schema) > 2)
        return fail("That file was made by a newer Morvik Deck. Update Morvik Deck on this PC to import it.");
    std::string kind = "deck";
    if (const Json* exported = json_member(v, "exported")) {
        const std::string* of = json_member_str(*exported, "of");
        if (of && *of == "page") kind = "page";
    }
    // Moves the value out, so `kind` has to be settled above.
    auto deck = deck_read(std::move(v));
    if (!deck) return fail(std::string(kNotADeckFile));
    // The marker describes the file rather than the deck, so it doesn't stay with the imported
    // one.
    deck->extra.erase("exported");
    if (deck->pages.empty()) return fail("That file has no pages in it.");
    return ImportedDeck{std::move(*deck), std::move(kind)};
}

}  // namespace morvik
