/*
 * Moves decks between the host and files: an export writes the open deck to disk, and a read turns
 * an exported file's text back into a deck value. An export request waits for the hub's permit,
 * goes to the blocking pool and ends in deck_export, which leaves the written path in hub.exports.
 * The reveal request depends on that path and answers with an error until one is there. A read
 * works from the text in its request and touches neither the permit nor that path.
 */
#include "bench/export_requests.hpp"

#include <array>

#include <fmt/format.h>

#include "bench/deck_requests.hpp"
#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "deck/deck_io.hpp"
#include "deck/deck_keys.hpp"
#include "deck/numbering.hpp"
#include "hub/hub.hpp"
#include "pc/system.hpp"
#include "platform/known_folders.hpp"
#include "state/state.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

// Compares the whole message, so these texts must match the writer's errors character for
// character. One that differs at all is treated as a technical failure and gets the "couldn't save
// the file" prefix in deck_export.
bool is_plain_reply(std::string_view message) {
    return message == "That page isn't on your deck anymore." ||
           message == "Mixer and Persona are made from your Morvik, so export your whole deck to keep their settings.";
}

// Looks at the file as it was written, not at the deck in memory. A file that can't be read or
// parsed counts as having no headers, so this check can't turn a finished export into an error.
bool file_has_web_headers(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return false;
    auto doc = json_parse(*text);
    return doc && value_has_web_headers(*doc);
}

}  // namespace

Json deck_export(IntegrationHub& hub, const std::optional<std::string>& page_id) {
    const DeckRef open = deck_snapshot(hub);
    if (!open) return error_reply(kNoDeckToExportText);
    // The export carries the key records as they are now: the saver's thread
    // carries a change into the open deck only a moment after it.
    Deck deck = *open;
    (void)deck_keys_settle(deck);
    // The chosen folder is copied out first, so the folder lookup and the writing below run
    // outside this access to hub.exports.
    const std::optional<fs::path> chosen = hub.exports.with([](const ExportPlaces& e) { return e.folder; });
    XdgKnownFolders folders;
    const std::optional<fs::path> folder = downloads_dir(chosen, folders);
    if (!folder) return error_reply(kNoDownloadsText);
    // The view points into the caller's page_id, which outlives the write. Without an id it stays
    // empty, which asks for the whole deck.
    std::optional<std::string_view> page;
    if (page_id) page = *page_id;
    auto written = deck_export_write(deck, page, *folder);
    if (!written) {
        const std::string message = written.error().message();
        logf("host", "export failed: {}", message);
        if (is_plain_reply(message)) return error_reply(message);
        return error_reply(fmt::format("Morvik Deck couldn't save the file: {}", message));
    }
    const fs::path& path = *written;
    logf("host", "exported to {}", path.string());
    const bool headers = file_has_web_headers(path);
    // Set only after a successful write, so a failed export leaves the previous file as the one
    // export_reveal shows.
    hub.exports.with([&](ExportPlaces& e) { e.last_file = path; });
    Json reply = Json::object();
    reply["t"] = "deck_exported";
    reply["file"] = path.filename().string();
    // A path ending in a separator has an empty filename: "/data/exports/" gives "", and its
    // parent "/data/exports" gives "exports". Without the trailing separator the filename is
    // already "exports".
    reply["folder"] = folder->filename().empty() ? folder->parent_path().filename().string()
                                                 : folder->filename().string();
    reply["headers"] = headers;
    return reply;
}

Json export_reveal(IntegrationHub& hub) {
    const std::optional<fs::path> last = hub.exports.with([](const ExportPlaces& e) { return e.last_file; });
    if (!last) return error_reply(kExportFirstText);
    // Either the PC part or its deps may be absent, and both cases end as a null file manager.
    std::shared_ptr<FileManager> files = hub.pc && hub.pc->deps ? hub.pc->deps->desktop.files : nullptr;
    if (!files) return error_reply("Morvik Deck couldn't open the folder: this PC has no file manager to ask");
    if (auto shown = files->show_in_folder(*last); !shown)
        return error_reply(fmt::format("Morvik Deck couldn't open the folder: {}", shown.error().message()));
    return Json{{"t", "shown"}};
}

Json deck_read_reply(IntegrationHub& hub, const Json& request) {
    const std::string text = bench::json_str(request, "text");
    auto imported = deck_import_read(text);
    if (!imported) return error_reply(imported.error().message());
    // A page joins the deck on the Bench's side: its keys are this PC's
    // before it is shown there.
    (void)deck_keys_settle(imported->deck);
    // The output count the engine reports wins over the one stored in the tree: with 4 reported
    // and 2 stored, the deck is renumbered for 4. The test is for presence, so a reported 0 would
    // also win.
    const uint32_t count = hub.state->with([](const StateTree& t) {
        std::optional<uint32_t> engine = engine_hw_outputs(t);
        return engine ? *engine : t.deck_hw_outputs;
    });
    auto value = deck_to_value(deck_renumber_outputs(std::move(imported->deck), count));
    if (!value) return error_reply(value.error().message());
    Json reply = Json::object();
    reply["t"] = "deck_read";
    // Any kind other than "page" is answered as "deck". Only the deck member was moved from above,
    // so kind is still intact here.
    reply["of"] = imported->kind == "page" ? "page" : "deck";
    reply["deck"] = std::move(*value);
    return reply;
}

namespace {

// One export at a time, the writing on the blocking pool.
Json deck_export_request(IntegrationHub& hub, const Json& request) {
    return deck_export(hub, bench::json_str_opt(request, "page_id"));
}

// The permit lives in the coroutine's frame, so it is held across the wait for the pool and
// released only when the coroutine ends. Without a pool the export runs inline, still under the
// permit.
boost::asio::awaitable<Json> deck_export_branch(HubHandle hub, Json request) {
    auto take = hub->export_permit.acquire();
    AsyncPermit::Held held = co_await std::move(take);
    std::shared_ptr<BlockingPool> pool = hub->pc ? hub->pc->pool : nullptr;
    if (!pool) co_return deck_export_request(*hub, request);
    // The job owns what it reads: the request moves in whole, as the
    // dispatcher hands its jobs over.
    auto job = pool->run([hub, request = std::move(request)] { return deck_export_request(*hub, request); });
    Json reply = co_await std::move(job);
    co_return reply;
}

Json export_show_branch(IntegrationHub& hub, const Json&) { return export_reveal(hub); }

// The export has its flag off because its coroutine moves the work to the pool itself; the two
// plain handlers rely on the flag to run off the I/O thread.
constexpr std::array<BenchBranch, 3> kExportBranches = {{
    {"deck_export", nullptr, deck_export_branch, nullptr, false},
    {"deck_export_show", export_show_branch, nullptr, nullptr, true},
    {"deck_read", deck_read_reply, nullptr, nullptr, true},
}};

}  // namespace

std::span<const BenchBranch> export_request_branches() { return kExportBranches; }

}  // namespace morvik
