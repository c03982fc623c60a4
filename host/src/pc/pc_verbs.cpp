/*
 * Adapts the media, webcam and Photoshop functions to the verb-family table. Each family brings a
 * check and a run that answer with a Status; row_of wraps the pair, so that the table gets an
 * optional error text from the check and a VerbResult from the run. pc_verb_families adds one such
 * row per family.
 */
#include "pc/pc_verbs.hpp"

#include "pc/media.hpp"
#include "pc/photoshop.hpp"
#include "pc/webcam.hpp"

namespace morvik {

namespace {

using StatusCheck = Status (*)(std::string_view, const Json&);
using StatusRun = boost::asio::awaitable<Status> (*)(std::shared_ptr<IntegrationHub>, std::string, Json);

// Turns the answer round: nullopt means the settings pass, and a text is the reason they don't.
std::optional<std::string> check_text(StatusCheck check, std::string_view id, const Json& settings) {
    Status s = check(id, settings);
    if (s) return std::nullopt;
    return s.error().message();
}

// The PC's runners answer an error whose message is the sentence to show.
boost::asio::awaitable<VerbResult> run_as_verb(StatusRun run, std::shared_ptr<IntegrationHub> hub, std::string id,
                                               Json settings) {
    boost::asio::awaitable<Status> running = run(std::move(hub), std::move(id), std::move(settings));
    Status r = co_await std::move(running);
    if (!r) co_return std::unexpected(error_from_text(r.error().message()));
    co_return VerbResult{};
}

VerbFamilyRow row_of(StatusCheck check, StatusRun run) {
    VerbFamilyRow row;
    row.check = [check](std::string_view id, const Json& settings) { return check_text(check, id, settings); };
    // The coroutine takes the function pointer and its arguments by value, so it needs nothing of
    // this lambda while suspended.
    row.run = [run](std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
        return run_as_verb(run, std::move(hub), std::move(id), std::move(settings));
    };
    return row;
}

}  // namespace

void pc_verb_families(VerbFamilyTable& table) {
    table.add(RouterFamily::Media, row_of(media_verb_check, media_verb_run));
    table.add(RouterFamily::Webcam, row_of(webcam_adjust_check, webcam_verb_run));
    table.add(RouterFamily::Photoshop, row_of(photoshop_action_check, photoshop_verb_run));
}

}  // namespace morvik
