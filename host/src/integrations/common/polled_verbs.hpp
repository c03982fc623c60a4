#pragma once
// The verb side every polled application shares: the test that it is set up
// and connected before a verb's call, and its row of the verb-family table
// over the hub's handle.
//
// Use:
//   auto ready = polled_ready(*h, "Firebot is not set up", "Firebot is not connected");
//   if (!ready) co_return std::unexpected(ready.error());
//   table.add(RouterFamily::Firebot, polled_verb_row(&IntegrationHub::firebot, check, run, "Firebot is not set up"));
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/hub.hpp"
#include "hub/verb_families.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/polled.hpp"

namespace morvik {

// The saved address, or the verb's error: not set up, then not connected
// (the last poll failed).
template <class Handle>
std::expected<HostPort, VerbError> polled_ready(const Handle& h, std::string_view not_set_up,
                                               std::string_view not_connected) {
    std::optional<HostPort> s = h.settings.copy();
    if (!s) return std::unexpected(error_from_text(not_set_up));
    if (!polled_is_connected(h)) return std::unexpected(error_from_text(not_connected));
    return std::move(*s);
}

boost::asio::awaitable<VerbResult> verb_fails(std::string text);

// A verb's call, then one refresh at once, so the lists already show what
// the call changed when the verb is done.
template <class Handle>
boost::asio::awaitable<VerbResult> polled_send_refresh(
    std::shared_ptr<Handle> h, HostPort at, HttpCall call, std::string app, std::string (*why)(const Json& body),
    boost::asio::awaitable<void> (*refresh)(std::shared_ptr<Handle>)) {
    auto send_op = http_verb_send(std::move(at.host), at.port, std::move(call), std::move(app), why);
    VerbResult sent = co_await std::move(send_op);
    if (!sent) co_return sent;
    auto refresh_op = refresh(std::move(h));
    co_await std::move(refresh_op);
    co_return VerbResult{};
}

// The row of a polled application's verbs, over the hub's handle `member`.
template <class Handle>
VerbFamilyRow polled_verb_row(std::shared_ptr<Handle> IntegrationHub::*member,
                              std::optional<std::string> (*check)(std::string_view, const Json&),
                              boost::asio::awaitable<VerbResult> (*run)(std::shared_ptr<Handle>, std::string, Json),
                              std::string_view not_set_up) {
    VerbFamilyRow row;
    row.check = check;
    row.run = [member, run, text = std::string(not_set_up)](std::shared_ptr<IntegrationHub> hub, std::string id,
                                                             Json settings) {
        std::shared_ptr<Handle> h = (*hub).*member;
        if (!h) return verb_fails(text);
        return run(std::move(h), std::move(id), std::move(settings));
    };
    row.connected = [member](IntegrationHub& hub) {
        const std::shared_ptr<Handle>& h = hub.*member;
        return h && polled_is_connected(*h);
    };
    return row;
}

}  // namespace morvik
