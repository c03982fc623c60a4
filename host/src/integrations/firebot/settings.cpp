/*
 * Ties the shared code for polled apps to Firebot by passing it kFirebotApp and firebot_refresh as
 * the poll's step.
 */
#include "integrations/firebot/settings.hpp"

#include "integrations/firebot/client.hpp"

namespace morvik {

std::shared_ptr<FirebotHandle> firebot_new(StateHandle state) { return std::make_shared<FirebotHandle>(std::move(state)); }

void firebot_start(const std::shared_ptr<FirebotHandle>& h, std::optional<std::filesystem::path> path,
                   boost::asio::any_io_executor ex) {
    polled_start(h, std::move(path), std::move(ex), firebot_refresh);
}

bool firebot_is_connected(const FirebotHandle& h) { return polled_is_connected(h); }

// The caller gets its own copy and can search it while the poll stores newer lists.
FirebotLists firebot_lists(const FirebotHandle& h) { return h.lists.copy(); }

Json firebot_app_info(const FirebotHandle& h) {
    return polled_app_info(h, kFirebotApp);
}

Status firebot_app_set(FirebotHandle& h, const std::optional<std::string>& url, bool clear) {
    return polled_app_set(h, kFirebotApp, url, clear);
}

}  // namespace morvik
