/*
 * Ties the shared polled-app helpers to Mix It Up. Starting hands mixitup_refresh to the poll, the
 * view and the save pass kMixitupApp along, and the lists come out as a copy taken from the
 * handle, so a caller's search doesn't touch the shared ones.
 */
#include "integrations/mixitup/settings.hpp"

#include "integrations/mixitup/client.hpp"

namespace morvik {

std::shared_ptr<MixitupHandle> mixitup_new(StateHandle state) { return std::make_shared<MixitupHandle>(std::move(state)); }

void mixitup_start(const std::shared_ptr<MixitupHandle>& h, std::optional<std::filesystem::path> path,
                   boost::asio::any_io_executor ex) {
    polled_start(h, std::move(path), std::move(ex), mixitup_refresh);
}

bool mixitup_is_connected(const MixitupHandle& h) { return polled_is_connected(h); }

MixitupLists mixitup_lists(const MixitupHandle& h) { return h.lists.copy(); }

Json mixitup_app_info(const MixitupHandle& h) {
    return polled_app_info(h, kMixitupApp);
}

Status mixitup_app_set(MixitupHandle& h, const std::optional<std::string>& url, bool clear) {
    return polled_app_set(h, kMixitupApp, url, clear);
}

}  // namespace morvik
