/*
 * Issues one-time pairing offers, holds the single request awaiting a decision, and keeps the open
 * phone connections so they can be ended. pair_begin_with issues a nonce that pair_offer_take uses
 * up; pair_pending_set parks a request that pair_decide, or the next pair_begin_with, answers
 * through its reply channel. Offer, pending request and links each have their own mutex, and no
 * function here holds two at once.
 */
#include "lan/pairing.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/text.hpp"
#include "net/lan_addresses.hpp"
#include "lan/qr.hpp"
#include "lan/window_proof.hpp"
#include "hub/hub.hpp"

namespace morvik {

PairingHandle pairing_hub_new(IdentityHandle id) { return std::make_shared<PairingHub>(std::move(id)); }

std::string pair_address(std::string_view host_fp, const std::vector<std::string>& addrs, std::uint16_t port,
                         std::string_view nonce) {
    // The link carries just the first 16 characters of the fingerprint, and the values go in as
    // they are, without URL escaping.
    return fmt::format("morvik://pair?v=1&fp={}&a={}&p={}&n={}", host_fp.substr(0, 16), fmt::join(addrs, ","), port,
                       nonce);
}

Json pair_begin_with(PairingHub& hub, std::uint16_t port, const std::vector<std::string>& addrs) {
    std::optional<PendingPair> old;
    {
        std::lock_guard lk(hub.pending_mu);
        // Taken out under the lock and answered after it, so the old phone hears `superseded`
        // before the new offer opens.
        old.swap(hub.pending);
    }
    if (old) old->reply.try_send(PairDecision::superseded);
    std::string nonce = random_hex(16);
    {
        std::lock_guard lk(hub.offer_mu);
        // Overwrites an earlier offer, so an older QR code stops working even if it had time left.
        hub.offer = PairOffer{nonce, std::chrono::steady_clock::now() + kPairOfferLife};
    }
    const std::string& fp = hub.identity->fingerprint;
    std::string uri = pair_address(fp, addrs, port, nonce);
    std::string svg = qr_svg(uri);
    // `expires_in` is kPairOfferLife in seconds, written out separately: change both together.
    // `qr_svg` is empty when the link fits no QR code.
    return Json{{"t", "pair_info"}, {"fp", fp},           {"addrs", addrs}, {"port", port}, {"nonce", nonce},
                {"expires_in", 120}, {"uri", std::move(uri)}, {"qr_svg", std::move(svg)}};
}

Json pair_begin(PairingHub& hub, std::uint16_t port) { return pair_begin_with(hub, port, lan_ipv4_list()); }

// A wrong nonce leaves a live offer open, while an expired offer is cleared by any attempt. With
// the right nonce at 119 seconds the first call gives true and a second false; at 120 seconds it
// is already too late.
bool pair_offer_take(PairingHub& hub, std::string_view nonce) {
    std::lock_guard lk(hub.offer_mu);
    if (!hub.offer) return false;
    const bool live = std::chrono::steady_clock::now() < hub.offer->expiry;
    const bool same = equal_constant_time(nonce, hub.offer->nonce);
    if (same || !live) hub.offer.reset();
    return same && live;
}

Status pair_pending_set(PairingHub& hub, PendingPair pending) {
    std::lock_guard lk(hub.pending_mu);
    if (hub.pending) return fail("another pairing is already awaiting approval");
    hub.pending = std::move(pending);
    return {};
}

void pair_pending_clear(PairingHub& hub, std::string_view fp) {
    std::lock_guard lk(hub.pending_mu);
    // The fingerprint must match, so a connection clearing up late cannot remove another phone's
    // request.
    if (hub.pending && hub.pending->fp == fp) hub.pending.reset();
}

Result<bool> pair_decide(PairingHub& hub, std::string_view fp, bool allow) {
    // Held through the save as well, so no new request can take the place until this one is
    // settled.
    std::lock_guard lk(hub.pending_mu);
    if (!hub.pending || hub.pending->fp != fp) return false;
    PendingPair taken = std::move(*hub.pending);
    hub.pending.reset();
    if (allow) {
        // Saved before the phone hears anything: a phone is never told it is
        // paired when the next start would not know it.
        if (auto saved = paired_add(*hub.identity, taken.fp, taken.nickname); !saved) {
            taken.reply.try_send(PairDecision::not_saved);
            return fail(std::move(saved).error());
        }
    }
    taken.reply.try_send(allow ? PairDecision::allowed : PairDecision::denied);
    return true;
}

Json pair_waiting(PairingHub& hub) {
    std::lock_guard lk(hub.pending_mu);
    if (!hub.pending) return nullptr;
    return Json{{"fp", hub.pending->fp}, {"nickname", hub.pending->nickname}, {"sas", hub.pending->sas}};
}

std::uint64_t phone_link_add(PairingHub& hub, PhoneLink link) {
    std::lock_guard lk(hub.links_mu);
    // Numbers only count up, so a late phone_link_drop cannot hit a newer connection.
    const std::uint64_t number = hub.links_next++;
    hub.links.emplace(number, std::move(link));
    return number;
}

void phone_link_drop(PairingHub& hub, std::uint64_t number) {
    std::lock_guard lk(hub.links_mu);
    hub.links.erase(number);
}

std::size_t phone_links_replace(PairingHub& hub, std::string_view fp, std::uint64_t keep) {
    // Callbacks are copied under links_mu and called after it is released: one that came back into
    // phone_link_drop would otherwise lock the same mutex twice.
    std::vector<std::function<void()>> drops;
    {
        std::lock_guard lk(hub.links_mu);
        for (const auto& [number, link] : hub.links)
            if (number != keep && link.fp == fp && link.drop) drops.push_back(link.drop);
    }
    for (auto& drop : drops) drop();
    return drops.size();
}

Result<bool> pair_remove(PairingHub& hub, std::string_view fp) {
    // The list changes before the connections are cut, so a phone that reconnects at once is no
    // longer on it. On an error nothing is cut.
    auto removed = paired_remove(*hub.identity, fp);
    if (!removed) return removed;
    // Also when it was no longer on the list (taken out of the file by
    // hand while connected): nothing of that phone stays.
    std::vector<std::function<void()>> cuts;
    {
        std::lock_guard lk(hub.links_mu);
        for (const auto& [number, link] : hub.links)
            if (link.fp == fp) cuts.push_back(link.cut);
    }
    for (auto& cut : cuts) cut();
    return removed;
}

std::string pair_sas(std::string_view host_fp, std::string_view phone_fp, std::string_view nonce) {
    std::string input;
    // Both sides must join the three texts in this order, with no separators, to get the same
    // code.
    input.append(host_fp).append(phone_fp).append(nonce);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // Six base32 digits take the first 30 bits.
    uint32_t bits = (uint32_t(md[0]) << 24) | (uint32_t(md[1]) << 16) | (uint32_t(md[2]) << 8) | md[3];
    std::string out;
    // Shifts run 27, 22, 17, 12, 7, 2, leaving the lowest two bits unused. Digest bytes 00 44 32
    // 14 (hex) give "ABCDEF".
    for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[(bits >> (27 - 5 * i)) & 31]);
    return out;
}

std::string pair_nickname(const Json& frame) {
    const std::string* raw = frame.is_object() ? json_member_str(frame, "nickname") : nullptr;
    // Controls go first so they don't use up the 32 characters. Trimming only tests for blankness;
    // a kept name keeps its outer spaces.
    std::string kept = drop_controls(raw ? std::string_view(*raw) : std::string_view());
    std::string cut(take_chars(kept, 32));
    if (trim_space(cut).empty()) return "Unnamed device";
    return cut;
}

void window_broadcast(IntegrationHub& hub, const Json& value) {
    hub.surface_broadcast.send(WindowText{std::make_shared<const std::string>(json_dump(value))});
}

}  // namespace morvik
