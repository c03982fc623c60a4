#include "bench/pairing.hpp"

#include <fmt/format.h>

#include "core/vault.hpp"
#include "lan/identity.hpp"
#include "lan/pairing.hpp"
#include "router/hub.hpp"

namespace morvik {

namespace {

Json error_reply(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }

Json pair_begin_request(IntegrationHub& hub) {
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        if (!pairing) return error_reply("Pairing is off. Restart the Morvik Deck host with --lan, then click Pair a device.");
        std::uint16_t port = hub.lan_port.copy().value_or(kDefaultLanPort);
        return pair_begin(*pairing, port);
    });
}

Json pair_decide_request(IntegrationHub& hub, const Json& request) {
    const std::string* fp_member = json_member_str(request, "fp");
    const std::string fp = fp_member ? *fp_member : std::string();
    const Json* allow_member = json_member(request, "allow");
    const bool allow = allow_member && allow_member->is_boolean() && allow_member->get<bool>();
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        if (!pairing) return error_reply("Pairing is off. Restart the Morvik Deck host with --lan.");
        auto decided = pair_decide(*pairing, fp, allow);
        if (!decided)
            return error_reply(fmt::format("Morvik Deck couldn't save the pairing ({}), so the phone is not paired. "
                                           "Check the data folder, then click Pair a device to try again.",
                                           error_chain_text(decided.error())));
        if (!*decided) return error_reply("That pairing request is no longer open. Click Pair a device to start again.");
        return Json{{"t", "pair_decided"}, {"fp", fp}, {"allow", allow}};
    });
}

Json pair_list_request(IntegrationHub& hub) {
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        Json devices = Json::array();
        if (pairing)
            for (auto& row : paired_list(*pairing->identity))
                devices.push_back(Json{{"fp", row.fp}, {"nickname", row.nickname}, {"paired_at", row.paired_at}});
        return Json{{"t", "pair_list"}, {"devices", std::move(devices)}};
    });
}

Json pair_waiting_request(IntegrationHub& hub) {
    return hub.lan_pairing.with([&](std::shared_ptr<PairingHub>& pairing) -> Json {
        if (!pairing) return error_reply("Pairing is off. Restart Morvik Deck on this PC with --lan, then pair again.");
        return Json{{"t", "pair_waiting"}, {"request", pair_waiting(*pairing)}};
    });
}

Json phone_info_request(IntegrationHub& hub) {
    return hub.phone_link.with([&](std::optional<PhoneRig>& rig) -> Json {
        if (!rig) return error_reply("Phone browser is off. Restart the Morvik Deck host with --phone to use it.");
        return Json{{"t", "phone_info"}, {"url", rig->url}, {"qr_svg", rig->qr_svg}};
    });
}

}  // namespace

std::optional<Json> pairing_request(IntegrationHub& hub, std::string_view type, const Json& request) {
    if (type == "pair_begin") return pair_begin_request(hub);
    if (type == "pair_decide") return pair_decide_request(hub, request);
    if (type == "pair_list") return pair_list_request(hub);
    if (type == "pair_waiting") return pair_waiting_request(hub);
    if (type == "phone_info") return phone_info_request(hub);
    return std::nullopt;
}

}  // namespace morvik
