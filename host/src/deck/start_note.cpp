#include "deck/start_note.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

// One start's note as the file keeps it.
Json note_to_json(const DeckStartNote& n) {
    auto path = [](const std::optional<fs::path>& p) { return p ? Json(p->string()) : Json(); };
    return Json{{"text", n.text},       {"problem", n.problem}, {"kept_as", path(n.kept_as)},
                {"backup", path(n.backup)}, {"backup_made", n.backup_made}, {"saved", n.saved}};
}

std::optional<DeckStartNote> note_from_json(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto text = [&](const char* name) -> std::optional<std::string> {
        const Json* m = json_member(v, name);
        if (!m || !m->is_string()) return std::nullopt;
        return m->get<std::string>();
    };
    auto path = [&](const char* name, std::optional<fs::path>& into) {
        const Json* m = json_member(v, name);
        if (!m || m->is_null()) return true;
        if (!m->is_string() || m->get_ref<const std::string&>().empty()) return false;
        into = fs::path(m->get<std::string>());
        return true;
    };
    DeckStartNote n;
    auto t = text("text");
    auto p = text("problem");
    if (!t || t->empty() || !p) return std::nullopt;
    n.text = std::move(*t);
    n.problem = std::move(*p);
    n.backup_made = text("backup_made").value_or("");
    n.saved = text("saved").value_or("");
    if (!path("kept_as", n.kept_as) || !path("backup", n.backup)) return std::nullopt;
    return n;
}

// The notes a file holds, oldest first; its problem when it is no note file.
std::expected<std::vector<DeckStartNote>, std::string> notes_parse(std::string_view bytes) {
    auto doc = plain_json_read(bytes);
    if (!doc) return std::unexpected(doc.error().message());
    const Json* notes = doc->is_object() ? json_member(*doc, "notes") : nullptr;
    if (!notes || !notes->is_array()) return std::unexpected(std::string("can't be used: \"notes\" must be a list"));
    std::vector<DeckStartNote> out;
    for (const Json& e : *notes) {
        auto n = note_from_json(e);
        if (!n) return std::unexpected(std::string("can't be used: a note in it is not one this host writes"));
        out.push_back(std::move(*n));
    }
    return out;
}

std::string notes_text(const std::vector<DeckStartNote>& notes) {
    Json list = Json::array();
    for (const DeckStartNote& n : notes) list.push_back(note_to_json(n));
    return json_dump(Json{{"notes", std::move(list)}}) + "\n";
}

// What the user is shown: the newest note first, then the earlier ones.
DeckStartNote notes_joined(const std::vector<DeckStartNote>& notes) {
    DeckStartNote shown = notes.back();
    for (auto older = notes.rbegin() + 1; older != notes.rend(); ++older) {
        if (!shown.kept_as) shown.kept_as = older->kept_as;
        if (!shown.backup && older->backup) {
            shown.backup = older->backup;
            shown.backup_made = older->backup_made;
            shown.saved = older->saved;
        }
        shown.text += " At an earlier start: " + older->text;
    }
    return shown;
}

}  // namespace

std::optional<DeckStartNote> deck_note_carry(const fs::path& data_dir, std::optional<DeckStartNote> this_start) {
    const fs::path path = data_dir / kDeckNoteFile;
    std::vector<DeckStartNote> notes;
    const VaultRead read = plain_file_read(
        path,
        [](std::string_view bytes) -> std::optional<std::string> {
            if (auto parsed = notes_parse(bytes); !parsed) return parsed.error();
            return std::nullopt;
        },
        "deck", kDeckNoteFileMost);
    if (read.bytes) notes = notes_parse(*read.bytes).value_or(std::vector<DeckStartNote>{});
    bool changed = false;
    if (this_start) {
        bool known = false;
        for (const DeckStartNote& n : notes) known = known || n.text == this_start->text;
        if (!known) {
            notes.push_back(std::move(*this_start));
            changed = true;
        }
    }
    // The first start's note says what went wrong; the newest what is so now.
    while (notes.size() > kDeckNotesKept) notes.erase(notes.begin() + 1);
    if (notes.empty()) return std::nullopt;
    std::string text = notes_text(notes);
    // Never past what the next start reads: the earliest but the first go.
    while (text.size() > kDeckNoteFileMost && notes.size() > 1) {
        notes.erase(notes.size() > 2 ? notes.begin() + 1 : notes.begin());
        text = notes_text(notes);
    }
    if (changed && text.size() <= kDeckNoteFileMost) {
        if (auto refused = save_refusal(path)) {
            logf("deck", "the note of this start is not kept for the next: {}", log_escape(error_chain_text(*refused)));
        } else if (auto written = atomic_write(path, text, 0600); !written) {
            logf("deck", "the note of this start is not kept for the next: {}",
                 log_escape(error_chain_text(written.error())));
        }
    }
    return notes_joined(notes);
}

void deck_note_forget(const fs::path& data_dir) {
    const fs::path path = data_dir / kDeckNoteFile;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    // Only a note file this host reads is ended: anything else at its place
    // (a folder, a link that leads nowhere) is the user's, and stays.
    auto bytes = read_file(path, kDeckNoteFileMost);
    if (!bytes) return;
    auto notes = notes_parse(*bytes);
    if (!notes) return;
    if (!S_ISLNK(st.st_mode)) {
        if (auto gone = file_remove(path))
            logf("deck", "the note of an earlier start could not be removed: {}",
                 log_escape(error_chain_text(Error::from_code(gone).context("cannot remove " + display_path(path)))));
        return;
    }
    // A note the user keeps elsewhere and linked in (a sync folder) is
    // written through the link, so it is ended through it too: the file the
    // link leads to keeps no note, and the link stays the user's.
    if (notes->empty()) return;
    if (auto written = atomic_write(path, notes_text({}), 0600); !written)
        logf("deck", "the note of an earlier start could not be ended: {}",
             log_escape(error_chain_text(written.error())));
}

}  // namespace morvik
