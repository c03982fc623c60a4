/*
 * Binds the GoXLR handle to the helpers shared by polled integrations, adding its own check
 * function, poll period and app description.
 */
#include "integrations/goxlr/settings.hpp"

#include "integrations/goxlr/client.hpp"

namespace morvik {

std::shared_ptr<GoxlrHandle> goxlr_new(StateHandle state) { return std::make_shared<GoxlrHandle>(std::move(state)); }

void goxlr_start(const std::shared_ptr<GoxlrHandle>& h, std::optional<std::filesystem::path> path,
                 boost::asio::any_io_executor ex) {
    // goxlr_check is the whole work of one poll: it reads the settings afresh, so a changed
    // address is used from the next check on.
    polled_start(h, std::move(path), std::move(ex), goxlr_check, kGoxlrPollPeriod);
}

bool goxlr_is_connected(const GoxlrHandle& h) { return polled_is_connected(h); }

std::optional<GoxlrStatus> goxlr_status_snapshot(const GoxlrHandle& h) { return h.lists.snapshot(); }

Json goxlr_app_info(const GoxlrHandle& h) { return polled_app_info(h, kGoxlrApp); }

Status goxlr_app_set(GoxlrHandle& h, const std::optional<std::string>& url, bool clear) {
    return polled_app_set(h, kGoxlrApp, url, clear);
}

}  // namespace morvik
