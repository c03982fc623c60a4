/*
 * Ties REAPER's handle to the helpers shared by polled apps, giving them `reaper_check`, the poll
 * period and `kReaperApp`.
 */
#include "integrations/reaper/settings.hpp"

#include "integrations/reaper/client.hpp"

namespace morvik {

std::shared_ptr<ReaperHandle> reaper_new(StateHandle state) { return std::make_shared<ReaperHandle>(std::move(state)); }

void reaper_start(const std::shared_ptr<ReaperHandle>& h, std::optional<std::filesystem::path> path,
                boost::asio::any_io_executor ex) {
    polled_start(h, std::move(path), std::move(ex), reaper_check, kReaperPollPeriod);
}

bool reaper_is_connected(const ReaperHandle& h) { return polled_is_connected(h); }

// The list comes from a copy of the snapshot, so a later check doesn't change it in the caller's
// hands.
std::vector<ReaperTrack> reaper_lists(const ReaperHandle& h) { return h.lists.copy().tracks; }

Json reaper_app_info(const ReaperHandle& h) { return polled_app_info(h, kReaperApp); }

Status reaper_app_set(ReaperHandle& h, const std::optional<std::string>& url, bool clear) {
    return polled_app_set(h, kReaperApp, url, clear);
}

}  // namespace morvik
