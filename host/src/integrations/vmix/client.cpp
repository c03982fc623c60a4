/*
 * Reads vMix's state over its web API and turns it into a VmixState. vmix_check does one round: it
 * copies the saved address, sends the GET, passes the body to vmix_parse_state and hands the
 * result to vmix_publish. The parser is no XML reader: it searches the text for fixed tags, with
 * the small helpers taking out attributes, element texts, numbers and flags. A failed round
 * publishes no state, which turns "vmix.connected" false, except where polled_too_big has taken
 * over the answer.
 */
#include "integrations/vmix/client.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/common/decimal.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/common/polled.hpp"
#include "integrations/vmix/keys.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace {

// Works in one pass over the old text, so what was put in is not searched again. `from` must not
// be empty, or `start` would never move on.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    size_t start = 0;
    for (; at != std::string::npos; at = s.find(from, start)) {
        out.append(s, start, at - start).append(to);
        start = at + from.size();
    }
    out.append(s, start);
    s = std::move(out);
}

// `name="value"` in a tag, its character references replaced ("&amp;" last,
// so "&amp;lt;" stays "&lt;").
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    // The leading space makes the whole attribute name match: without it, "key" would also be
    // found at the end of a name such as "hotkey".
    std::string needle(1, ' ');
    needle.append(name).append("=\"");
    size_t at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    size_t from = at + needle.size();
    size_t end = tag.find('"', from);
    if (end == std::string_view::npos) return std::nullopt;
    std::string v(tag.substr(from, end - from));
    replace_all(v, "&quot;", "\"");
    replace_all(v, "&apos;", "'");
    replace_all(v, "&lt;", "<");
    replace_all(v, "&gt;", ">");
    replace_all(v, "&amp;", "&");
    return v;
}

// The text between the first <name> and the first </name> after it, trimmed.
std::optional<std::string_view> element_text(std::string_view body, std::string_view name) {
    // Only a bare opening tag matches, not one with attributes. The result is a view into `body`
    // and lives no longer than it.
    std::string open(1, '<');
    open.append(name).append(">");
    std::string close("</");
    close.append(name).append(">");
    size_t at = body.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    size_t from = at + open.size();
    size_t end = body.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return trim_space(body.substr(from, end - from));
}

// Zero stands for a missing element as well as for a text that is no number.
uint64_t element_number(std::string_view body, std::string_view name) {
    auto t = element_text(body, name);
    return t ? decimal_unsigned(*t).value_or(0) : 0;
}

// The comparison is exact: "true" in lower case, or no element at all, reads as false.
bool element_true(std::string_view body, std::string_view name) {
    auto t = element_text(body, name);
    return t && *t == "True";
}

}  // namespace

std::optional<VmixState> vmix_parse_state(std::string_view body) {
    if (body.find("<vmix>") == std::string_view::npos) return std::nullopt;
    VmixState st;
    // Without an "<inputs>" section the view is empty, so the loop ends at once and the state has
    // no inputs but is still valid.
    std::string_view section = element_text(body, "inputs").value_or(std::string_view());
    size_t pos = 0;
    for (;;) {
        // The space after "input" is part of the search, so a tag that only begins with that word,
        // like "<inputs>", is passed over.
        size_t at = section.find("<input ", pos);
        if (at == std::string_view::npos) break;
        size_t end = section.find('>', at);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view tag = section.substr(at, end - at);
        pos = end;
        std::optional<std::string> key = attribute(tag, "key");
        std::optional<std::string> number = attribute(tag, "number");
        std::optional<uint64_t> n = number ? decimal_unsigned(*number) : std::nullopt;
        // An input without a key cannot be named by a state key or a verb.
        if (!key || key->empty() || !n) continue;
        // Tested only once a further usable input has been found: exactly 1000 leave `capped`
        // false, the 1001st sets it and ends the loop.
        if (st.inputs.size() == kVmixInputsMost) {
            st.capped = true;
            break;
        }
        VmixInput in;
        in.key = std::move(*key);
        in.number = *n;
        if (auto title = attribute(tag, "title")) in.title = outside_name(*title);
        auto muted = attribute(tag, "muted");
        in.muted = muted && *muted == "True";
        st.inputs.push_back(std::move(in));
    }
    // These are looked up in the whole body, not in the inputs' section. `active` and `preview`
    // hold input numbers, which vmix_publish compares with each input's own.
    st.active = element_number(body, "active");
    st.preview = element_number(body, "preview");
    st.streaming = element_true(body, "streaming");
    st.recording = element_true(body, "recording");
    return st;
}

boost::asio::awaitable<void> vmix_check(std::shared_ptr<VmixHandle> h) {
    // A copy, so a save made while the request is under way does not change the address in use.
    std::optional<vmix::Settings> s = h->settings.copy();
    if (!s) {
        h->status.set(h->settings.unset_status(kVmixNotSetUp));
        vmix_publish(*h, std::nullopt);
        co_return;
    }
    LanRequest req{"GET", s->host, s->port, "/api/", std::nullopt};
    auto op = lan_request(std::move(req));
    HttpResult<LanAnswer> got = co_await std::move(op);
    if (!got) {
        if (polled_too_big(*h, got.error(), "vMix", "its inputs", "vmix.connected")) co_return;
        h->status.set(kVmixNotAnswering);
        vmix_publish(*h, std::nullopt);
        co_return;
    }
    // 401 is let through here because it gets a status text of its own below.
    if (got->status != 200 && got->status != 401) {
        h->status.set(kVmixNotAnswering);
        vmix_publish(*h, std::nullopt);
        co_return;
    }
    if (got->status == 401) {
        h->status.set(kVmixPassword);
        vmix_publish(*h, std::nullopt);
        co_return;
    }
    std::optional<VmixState> state = vmix_parse_state(got->body);
    // A 200 that is not vMix's state leaves the status as it was: the host
    // cannot tell what answered.
    const bool connected = state.has_value();
    // The exchange stores the new flag whenever a state was read, but only a change from false to
    // true logs. Capped twice in a row logs once; a state under the cap resets the flag, so the
    // next capped one logs again. Without a state the flag stays.
    if (state && state->capped != h->capped.exchange(state->capped) && state->capped)
        logf("vmix", "vMix listed more than the {} inputs Morvik Deck keeps; the rest are left out", kVmixInputsMost);
    // The inputs first: whoever reads "connected" finds them there.
    vmix_publish(*h, std::move(state));
    if (connected) h->status.set(kVmixConnected);
}

}  // namespace morvik
