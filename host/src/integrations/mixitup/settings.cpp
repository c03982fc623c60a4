#include "integrations/mixitup/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "integrations/mixitup/client.hpp"

namespace morvik {

std::shared_ptr<MixitupHandle> mixitup_new(StateHandle state) { return std::make_shared<MixitupHandle>(std::move(state)); }

void mixitup_start(const std::shared_ptr<MixitupHandle>& h, std::optional<std::filesystem::path> path,
                   boost::asio::any_io_executor ex) {
    if (!h->settings.start_once_text(std::move(path), host_port_parse)) return;
    boost::asio::co_spawn(ex, poll_forever([h] { return mixitup_refresh(h); }), boost::asio::detached);
}

bool mixitup_is_connected(const MixitupHandle& h) { return polled_is_connected(h); }

MixitupLists mixitup_lists(const MixitupHandle& h) { return h.lists.copy(); }

Json mixitup_app_info(const MixitupHandle& h) {
    std::optional<mixitup::Settings> s = h.settings.copy();
    bool connected = h.lists.present();
    return host_port_view(kMixitupApp, s, connected, h.status.get());
}

Status mixitup_app_set(MixitupHandle& h, const std::optional<std::string>& url, bool clear) {
    return host_port_save(h.settings, kMixitupApp, url, clear);
}

}  // namespace morvik
