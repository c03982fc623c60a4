/*
 * Turns the tick's shared value lists into the frames one session receives. tick_message_frame
 * first asks tick_message_for whether the message fits the session's deck generation and page,
 * then builds a patch, a meters frame or a keyframe. Patches and meters share slot_frame, which
 * drops touched slots. patch_text_direct writes the same patch straight to text for sessions with
 * nothing to leave out, so its member order and its handling of duplicates must stay in step with
 * slot_frame. slot_hash computes a signature over the values a page's slots hold.
 */
#include "surface/patch.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "core/json_sink.hpp"
#include "ir/signature.hpp"
#include "state/state.hpp"
#include "pages/compile.hpp"

namespace morvik {

namespace {

std::optional<Json> slot_frame(std::string_view kind, std::string_view number_name, std::uint64_t number,
                               std::string_view values_name, const SlotValueList& values,
                               const TouchedSlots& touched) {
    Json members = Json::object();
    for (const auto& [slot, value] : values) {
        if (touched.contains(slot)) continue;
        // Assignment, not insertion: when a slot is listed twice, the later value replaces the
        // earlier one.
        members[std::to_string(slot)] = value;
    }
    if (members.empty()) return std::nullopt;
    Json frame = Json::object();
    frame["t"] = kind;
    frame[std::string(number_name)] = number;
    frame[std::string(values_name)] = std::move(members);
    return frame;
}

}  // namespace

std::optional<Json> build_patch(std::uint64_t seq, const SlotValueList& values, const TouchedSlots& touched) {
    return slot_frame("patch", "seq", seq, "v", values, touched);
}

std::string patch_text_direct(std::uint64_t seq, const SlotValueList& values, const std::string* page_id) {
    if (values.empty()) return {};
    // The members of "v" go out in the byte order of their decimal names
    // ("10" before "2"), as the JSON writer orders an object's members; of
    // two entries for one slot the later one counts.
    struct Member {
        // The decimal name's characters from the top byte down, zeros after:
        // as no digit is a zero byte, these order as the names do.
        std::uint64_t order;
        std::uint32_t at;  // the entry's place, which orders equal names
        std::uint8_t size;
        const Json* value;
    };
    std::vector<Member> members;
    members.reserve(values.size());
    for (const auto& [slot, value] : values) {
        // A slot is 16 bits, so its name has at most five digits ("65535"). It fits both this
        // buffer and the eight bytes of order.
        char name[8];
        Member m{};
        m.size = static_cast<std::uint8_t>(std::to_chars(name, name + sizeof name, slot).ptr - name);
        // Slot 10 packs as 0x31 0x30 and slot 2 as 0x32, each followed by zeros, so 10 sorts
        // before 2. Slot 1 (0x31, then zeros) sorts before 10, as a shorter name that begins a
        // longer one should.
        for (std::uint8_t i = 0; i < m.size; ++i) m.order |= std::uint64_t(static_cast<unsigned char>(name[i])) << (56 - 8 * i);
        m.at = static_cast<std::uint32_t>(members.size());
        // Points into the caller's list, which outlives this call, so long values are not copied.
        m.value = &value;
        members.push_back(m);
    }
    // Stable by the places, without the merge buffer a stable sort takes.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.order != b.order ? a.order < b.order : a.at < b.at; });
    std::string out;
    out.reserve(48 + values.size() * 32);
    // The members are written in byte order of their names: page_id, seq, t, v. A new member has
    // to go in at its sorted place, or the text would differ from what the JSON writer makes.
    if (page_id) {
        out += "{\"page_id\":";
        json_write_string(out, *page_id);
        out += ",\"seq\":";
    } else {
        out += "{\"seq\":";
    }
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, seq).ptr);
    out += ",\"t\":\"patch\",\"v\":{";
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Equal names stand together, sorted by place, so skipping an entry whose successor has
        // the same name leaves the last one. The comma depends on first rather than on i because
        // the entry at index 0 may be skipped.
        if (i + 1 < members.size() && members[i + 1].order == members[i].order) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        // Unpacks the name from the top byte down, the reverse of the packing above; the cast
        // keeps the low byte of each shift.
        for (std::uint8_t k = 0; k < members[i].size; ++k) out += static_cast<char>(members[i].order >> (56 - 8 * k));
        out += "\":";
        json_dump_append(out, *members[i].value);
    }
    out += "}}";
    return out;
}

// Collects the value slots of the page's controls first, then looks for one among the entries. An
// empty list gives false.
bool patch_touchable(const CompiledPage& page, const SlotValueList& values) {
    std::set<std::uint16_t> faders;
    for (const auto& [id, control] : page.controls)
        if (auto slot = control_value_slot(page, id)) faders.insert(*slot);
    for (const auto& entry : values)
        if (faders.contains(entry.first)) return true;
    return false;
}

std::optional<Json> build_meters(std::uint64_t meter_seq, const SlotValueList& values, const TouchedSlots& touched) {
    return slot_frame("meters", "ts", meter_seq, "m", values, touched);
}

bool tick_message_for(const StateBroadcast& message, const TickTarget& target) {
    return std::visit(
        [&target](const auto& m) {
            // Decided at compile time for each message type: one without a page_ref belongs to no
            // page and is refused. A type that gains a page_ref must also have a deck_generation,
            // or this will not compile.
            if constexpr (requires { m.page_ref; })
                return target.page && m.deck_generation == target.deck_generation && m.page_ref == *target.page;
            else
                return false;
        },
        message);
}

std::optional<Json> tick_message_frame(const StateBroadcast& message, const TickTarget& target,
                                       const TouchedSlots& touched, std::uint64_t* own_meter_ts) {
    if (!tick_message_for(message, target)) return std::nullopt;
    if (const auto* c = std::get_if<BroadcastChanges>(&message)) {
        if (!c->values) return std::nullopt;
        return build_patch(c->seq, *c->values, touched);
    }
    if (const auto* m = std::get_if<BroadcastMeters>(&message)) {
        if (!m->values) return std::nullopt;
        auto frame = build_meters(own_meter_ts ? *own_meter_ts : m->meter_seq, *m->values, touched);
        // Counted up only when a frame was built, so the surface sees no gap. With the count at 7,
        // a frame carries 7 and leaves 8; if every slot was touched, the count stays at 7.
        if (frame && own_meter_ts) ++*own_meter_ts;
        return frame;
    }
    if (const auto* h = std::get_if<BroadcastHash>(&message)) {
        // The touched slots play no part here: the hash goes out as the tick computed it.
        return Json{{"t", "keyframe"}, {"seq", h->seq}, {"hash", signature_hex(h->slot_hash)}};
    }
    return std::nullopt;
}

std::uint32_t slot_hash(const CompiledPage& page, const StateTree& tree) {
    // Hashed in place: a copy of every value (a long label) would be made
    // only to be hashed.
    ValueSignature signature;
    for (const auto& [slot, key] : page.state_slots)
        if (const Json* value = state_get(tree, key)) signature.add(slot, *value);
    return signature.value();
}

}  // namespace morvik
