#include "integrations/firebot/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "integrations/firebot/client.hpp"

namespace morvik {

std::shared_ptr<FirebotHandle> firebot_new(StateHandle state) { return std::make_shared<FirebotHandle>(std::move(state)); }

void firebot_start(const std::shared_ptr<FirebotHandle>& h, std::optional<std::filesystem::path> path,
                   boost::asio::any_io_executor ex) {
    if (!h->settings.start_once_text(std::move(path), host_port_parse)) return;
    boost::asio::co_spawn(ex, poll_forever([h] { return firebot_refresh(h); }), boost::asio::detached);
}

bool firebot_is_connected(const FirebotHandle& h) { return polled_is_connected(h); }

FirebotLists firebot_lists(const FirebotHandle& h) { return h.lists.copy(); }

Json firebot_app_info(const FirebotHandle& h) {
    std::optional<firebot::Settings> s = h.settings.copy();
    bool connected = h.lists.present();
    return host_port_view(kFirebotApp, s, connected, h.status.get());
}

Status firebot_app_set(FirebotHandle& h, const std::optional<std::string>& url, bool clear) {
    return host_port_save(h.settings, kFirebotApp, url, clear);
}

}  // namespace morvik
