#include "state/state_keys.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/webcam_controls.hpp"

namespace morvik {

namespace {

// ---- the tables ----
//
// One row per group of keys of one kind. Pieces are separated by "."; a piece
// is either literal alternatives separated by "|", a placeholder in braces, or
// a name list after "@". The first piece of every row is one literal.
//
// Placeholders:
//   {name}    1-32 of a-z 0-9 _          {id}   1-64 of a-z 0-9 _
//   {slug}    1-48 of a-z 0-9 _          {node} 1-64 of A-Z a-z 0-9 - _
//   {ch} 0-6  {out} 0-11  {control} 0-7  {track} 0-9999  {mch} 1-16  {num} 0-127
//   {n} and {strip} "1"-"8"  {preset} "1"-"6"  {fader} "a"-"d"  {bank} "a"-"c"
// Name lists: @webcam (the webcam control table), @goxlr (GoXLR channels,
// lower-cased), @elite (Elite status flags).

struct Pattern {
    std::string_view text;
    KeyKind kind;
    bool meter = false;
};

constexpr KeyKind N = KeyKind::Number;
constexpr KeyKind B = KeyKind::Bool;
constexpr KeyKind T = KeyKind::Text;
constexpr bool METER = true;

constexpr Pattern kPatterns[] = {
    // Host: engine, link, deck, mixer, persona, DSP and user keys.
    {"engine.connected|state_protocol", B},
    {"engine.sample_rate", N},
    {"engine.latency_ms|xruns", N, METER},
    {"link.rtt_ms", N, METER},
    {"deck.page", T},
    {"mixer.hw_count", N},
    {"mixer.ch.{ch}.volume|volume_db", N},
    {"mixer.ch.{ch}.muted|soloed|visible|has_device", B},
    {"mixer.ch.{ch}.name|source", T},
    {"mixer.ch.{ch}.peak_db", N, METER},
    {"mixer.ch.{ch}.clip", B, METER},
    {"mixer.out.{out}.volume|icon_num", N},
    {"mixer.out.{out}.muted|visible", B},
    {"mixer.out.{out}.name|icon", T},
    {"mixer.out.{out}.peak_db", N, METER},
    {"mixer.route.{ch}.{out}.gain", N},
    {"mixer.route.{ch}.{out}.on", B},
    {"persona.ch.{ch}.pitch", N},
    {"persona.ch.{ch}.enabled|failed|warming", B},
    {"persona.ch.{ch}.voice_id|voice_name", T},
    {"persona.ch.{ch}.live", B, METER},
    {"persona.ch.{ch}.control.{control}", N},
    {"persona.ch.{ch}.voice.{id}.on", B},
    {"dsp.ch.{ch}.node.{node}.type", T},
    {"dsp.ch.{ch}.node.{node}.bypassed", B},
    {"var.{name}", N},
    {"text.{name}", T},
    {"tile.{id}.text|avail|why", T},
    {"tile.{id}.state", N},
    {"page.{id}.shown", B},

    // PC: clock, statistics, now-playing, running apps, webcams, PC sound,
    // soundboard, timers, web values and the calendar.
    {"clock.time|date|time24|weekday", T},
    {"clock.hour|minute", N},
    {"stats.cpu|gpu|memory|memory_gb|gpu_temp|gpu_temp_f|disk_free|upload_mbps|download_mbps", N},
    {"stats.upload|download", T},
    {"media.app|title|artist|repeat", T},
    {"media.playing|shuffle|repeating", B},
    {"running.{slug}.on", B},
    {"running.{slug}.name", T},
    {"webcam.{slug}.name", T},
    {"webcam.{slug}.@webcam", N},
    {"webcam.{slug}.@webcam.auto", B},
    {"sound.in|out.volume", N},
    {"sound.in|out.muted", B},
    {"sound.in|out|app.{slug}.name", T},
    {"sound.in|out.{slug}.default", B},
    {"sound.app.{slug}.volume", N},
    {"sound.app.{slug}.muted", B},
    {"soundboard.{slug}.name", T},
    {"soundboard.{slug}.playing", B},
    {"timer.{name}.text|phase", T},
    {"timer.{name}.done|running", B},
    {"timer.{name}.seconds", N},
    {"web.{slug}", T},
    {"web.{slug}.num", N},
    {"cal.next.in|time|title", T},
    {"cal.next.now|soon|has_link", B},
    {"cal.next.minutes", N},
    {"cal.{n}.in|time|title", T},
    {"cal.{n}.now|has_link", B},

    // Streaming studios and stream tools.
    {"obs.connected|streaming|recording|replay|studio|virtualcam|record_paused", B},
    {"obs.scene|preview", T},
    {"obs.scene.{slug}.live|preview", B},
    {"obs.scene.{slug}.name", T},
    {"obs.input.{slug}.playing|muted", B},
    {"obs.input.{slug}.name", T},
    {"obs.filter|profile|transition|collection.{slug}.on", B},
    {"obs.filter.{slug}.name|source", T},
    {"obs.profile|transition|collection.{slug}.name", T},
    {"slobs.connected|streaming|recording|replay", B},
    {"slobs.scene.{slug}.live", B},
    {"slobs.input.{slug}.muted", B},
    {"slobs.scene|input.{slug}.name", T},
    {"meld.connected|streaming|recording", B},
    {"meld.scene.{slug}.live|staged", B},
    {"meld.layer.{slug}.visible", B},
    {"meld.track.{slug}.monitoring|muted", B},
    {"meld.effect.{slug}.on", B},
    {"meld.track.{slug}.level", N},
    {"meld.scene|layer|track|effect.{slug}.name", T},
    {"vmix.connected|streaming|recording", B},
    {"vmix.input.{slug}.live|preview|muted", B},
    {"vmix.input.{slug}.name", T},
    {"streamerbot.connected", B},
    {"vts.connected", B},
    {"vts.model.{slug}.loaded", B},
    {"vts.expression.{slug}.active", B},
    {"vts.model|expression.{slug}.name", T},
    {"firebot.connected|chat", B},
    {"firebot.timer.{slug}.on", B},
    {"firebot.queue.{slug}.paused", B},
    {"firebot.queue.{slug}.waiting", N},
    {"firebot.counter.{slug}.value", N},
    {"firebot.var.{slug}.value|name", T},
    {"firebot.timer|queue|counter.{slug}.name", T},
    {"mixitup.connected", B},
    {"mixitup.command.{slug}.on", B},
    {"mixitup.counter.{slug}.value", N},
    {"mixitup.command|counter.{slug}.name", T},
    {"twitch.connected|live|sub|gift|raid|cheer|shield|follow|redeem", B},
    {"twitch.viewers", N},
    {"twitch.chat.slow|emote|unique|follower|subscriber", B},
    {"twitch.poll.active", B},
    {"twitch.prediction.active|locked", B},
    {"twitch.last.bits|gifts|raid_viewers", N},
    {"twitch.last.follower|subscriber|gifter|raider|cheerer|redeemer|reward", T},
    {"twitch.reward.{slug}.redeemed", B},
    {"twitch.reward.{slug}.name", T},

    // Audio, voice and production apps, control surfaces (OSC is matched apart).
    {"goxlr.connected", B},
    {"goxlr.profile", T},
    {"goxlr.cough.muted", B},
    {"goxlr.fx|robot|hardtune|megaphone.on", B},
    {"goxlr.volume.@goxlr", N},
    {"goxlr.fader.{fader}.muted", B},
    {"goxlr.fader.{fader}.channel", T},
    {"goxlr.preset.{preset}.on", B},
    {"goxlr.sample.{bank}.top_left|top_right|bottom_left|bottom_right.playing", B},
    {"nvb.connected", B},
    {"nvb.noise_removal|room_echo_removal|studio_voice|speaker_noise_removal|speaker_echo_removal"
     "|background_blur|background_remove|background_replace|virtual_key_light|eye_contact"
     "|auto_frame|vignette|video_noise_removal.on",
     B},
    {"ts.connected|away|mic_muted|speakers_muted", B},
    {"reaper.connected|playing|recording|paused|metronome", B},
    {"reaper.track.{track}.soloed|muted|armed", B},
    {"reaper.track.{track}.name", T},
    {"mcu.online", B},
    {"mcu.master.fader", N},
    {"mcu.led.play|record|stop|cycle|click|rewind|fast_forward|flip", B},
    {"mcu.ch.{strip}.rec|solo|mute|select", B},
    {"mcu.ch.{strip}.fader", N},
    {"mcu.ch.{strip}.name|value", T},
    {"mcu.ch.{strip}.meter", N, METER},
    {"midi.ch.{mch}.note.{num}", B},
    {"midi.ch.{mch}.cc.{num}", N},

    // Lights and Home Assistant.
    {"light.{slug}.on", B},
    {"light.{slug}.level", N},
    {"light.{slug}.name", T},
    {"ha.connected", B},
    {"ha.entity.{slug}.on", B},
    {"ha.entity.{slug}.num|target|current", N},
    {"ha.entity.{slug}.name|state|title|artist", T},

    // Simulators.
    {"ir.running|pit_limiter|on_pit_road|in_pit_stall", B},
    {"ir.lap|fuel|fuel_pct|position|class_position|laps_left", N},
    {"ir.last_lap|best_lap|time_left", T},
    {"ir.pit.tires|fuel|tearoff|fast_repair", B},
    {"ir.flag.checkered|white|green|yellow|red|blue|black", B},
    {"acc.live|running|in_pit|in_pit_lane|pit_limiter|ignition|flashing|tc_acting|abs_acting"
     "|lights_on|wipers_on|rain_lights",
     B},
    {"acc.lap|position|fuel|fuel_laps|tc|tc_cut|abs|engine_map|lights|wipers", N},
    {"acc.last_lap|best_lap|time_left", T},
    {"acc.flag.blue|yellow|black|white|checkered|penalty|green|orange", B},
    {"elite.running", B},
    {"elite.@elite", B},
    {"elite.fuel|cargo|pips_sys|pips_eng|pips_wep|fire_group", N},
    {"elite.legal", T},
    {"xp.connected", B},
    {"xp.gear_down|landing_lights|beacon|nav_lights|strobes|taxi_light|autopilot|parking_brake"
     "|paused",
     B},
    {"xp.flaps|fuel_kg|altitude|speed|heading|vspeed", N},
};

// ---- character and piece classes ----

enum : uint8_t { kLowerWord = 1, kNodeChar = 2 };

constexpr std::array<uint8_t, 256> make_char_classes() {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kLowerWord | kNodeChar;
    for (int c = '0'; c <= '9'; ++c) t[c] = kLowerWord | kNodeChar;
    t['_'] = kLowerWord | kNodeChar;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNodeChar;
    t['-'] = kNodeChar;
    return t;
}
constexpr std::array<uint8_t, 256> kCharClasses = make_char_classes();

bool all_of_class(std::string_view s, size_t max_len, uint8_t cls) noexcept {
    if (s.empty() || s.size() > max_len) return false;
    for (char c : s)
        if (!(kCharClasses[static_cast<unsigned char>(c)] & cls)) return false;
    return true;
}

// Decimal digits only, no sign, no leading zero ("0" itself allowed), within [lo, hi].
bool decimal_in(std::string_view s, unsigned lo, unsigned hi) noexcept {
    if (s.empty() || s.size() > 5) return false;
    if (s[0] == '0' && s.size() > 1) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= lo && v <= hi;
}

bool one_char_in(std::string_view s, char lo, char hi) noexcept {
    return s.size() == 1 && s[0] >= lo && s[0] <= hi;
}

enum class Cls : uint8_t {
    Literal, Name, Id, Slug, Node, Ch, Out, Control, Track, Mch, Num,
    OneToEight, OneToSix, AToD, AToC,
};

// A piece's tag: its length (capped, no literal is that long), first and
// last byte. Literal pieces are compared by tag first and by bytes only when
// the tags agree; it costs nothing per character, so the key is read once,
// by the split.
constexpr uint32_t piece_tag(std::string_view p) noexcept {
    if (p.empty()) return 0;
    const uint32_t len = static_cast<uint32_t>(std::min<size_t>(p.size(), 0xffff));
    return (len << 16) | (static_cast<uint32_t>(static_cast<unsigned char>(p.front())) << 8) |
           static_cast<unsigned char>(p.back());
}

// The literal equals the piece (short texts, so no library call).
inline bool same_literal(std::string_view lit, uint32_t lit_tag, std::string_view piece, uint32_t tag) noexcept {
    if (lit_tag != tag || lit.size() != piece.size()) return false;
    for (size_t i = 0; i < lit.size(); ++i)
        if (lit[i] != piece[i]) return false;
    return true;
}

constexpr size_t bucket_of(uint32_t tag) noexcept { return (tag * 2654435761u) >> 25; }  // 0..127

// The schema as a tree of pieces below each first piece: a node's children
// are literal pieces (found by tag, then bytes) and placeholder classes.
// The rows are merged into it once, on first use.
struct Node {
    uint32_t lit_begin = 0, lit_count = 0;  // into Schema::lit_*
    uint32_t cls_begin = 0, cls_count = 0;  // into Schema::cls_*
    KeyInfo leaf;                           // unknown unless a row ends here
};

constexpr size_t kMaxRowPieces = 6;
// OSC keys are the longest: "osc", "text" or "num", then 1 to 8 names.
constexpr size_t kMaxKeyPieces = 10;
constexpr size_t kBuckets = 128;

struct Schema {
    std::vector<Node> nodes;
    std::vector<uint32_t> lit_tag;
    std::vector<std::string_view> lit_text;
    std::vector<uint32_t> lit_child;
    std::vector<Cls> cls_class;
    std::vector<uint32_t> cls_child;
    // First pieces: the root's literal children, by tag bucket.
    std::array<std::vector<uint32_t>, kBuckets> first_bucket;  // indices into lit_*
};

[[noreturn]] void bad_pattern(std::string_view text) {
    std::fprintf(stderr, "key schema: bad pattern %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

Cls placeholder_class(std::string_view p, std::string_view pattern) {
    struct Named {
        std::string_view name;
        Cls cls;
    };
    static constexpr Named kNamed[] = {
        {"{name}", Cls::Name},       {"{id}", Cls::Id},         {"{slug}", Cls::Slug},
        {"{node}", Cls::Node},       {"{ch}", Cls::Ch},         {"{out}", Cls::Out},
        {"{control}", Cls::Control}, {"{track}", Cls::Track},   {"{mch}", Cls::Mch},
        {"{num}", Cls::Num},         {"{n}", Cls::OneToEight},  {"{strip}", Cls::OneToEight},
        {"{preset}", Cls::OneToSix}, {"{fader}", Cls::AToD},    {"{bank}", Cls::AToC},
    };
    for (const Named& n : kNamed)
        if (n.name == p) return n.cls;
    bad_pattern(pattern);
}

// The tree while it is built: children kept per node, flattened afterwards.
struct BuildNode {
    std::vector<std::pair<std::string_view, size_t>> lits;
    std::vector<std::pair<Cls, size_t>> classes;
    KeyInfo leaf;
};

size_t child_for(std::vector<BuildNode>& nodes, size_t at, std::string_view lit) {
    for (auto& [text, child] : nodes[at].lits)
        if (text == lit) return child;
    nodes.emplace_back();
    nodes[at].lits.emplace_back(lit, nodes.size() - 1);
    return nodes.size() - 1;
}

size_t child_for(std::vector<BuildNode>& nodes, size_t at, Cls cls) {
    for (auto& [c, child] : nodes[at].classes)
        if (c == cls) return child;
    nodes.emplace_back();
    nodes[at].classes.emplace_back(cls, nodes.size() - 1);
    return nodes.size() - 1;
}

// The literal alternatives of a pattern piece: "a|b|c", or a name list.
std::vector<std::string_view> literal_alternatives(std::string_view p) {
    std::vector<std::string_view> alts;
    if (p == "@webcam") {
        // Exactly the names the webcam control table knows.
        for (const WebcamControl& c : webcam_controls()) alts.push_back(c.name);
    } else if (p == "@goxlr") {
        static const std::vector<std::string> lowered = [] {
            std::vector<std::string> v;
            for (std::string_view name : kGoxlrChannels) {
                std::string l(name);
                for (char& c : l)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                v.push_back(std::move(l));
            }
            return v;
        }();
        alts.assign(lowered.begin(), lowered.end());
    } else if (p == "@elite") {
        alts.assign(kEliteStatusFlags.begin(), kEliteStatusFlags.end());
    } else {
        for (;;) {
            size_t bar = p.find('|');
            alts.push_back(p.substr(0, bar));
            if (bar == std::string_view::npos) break;
            p.remove_prefix(bar + 1);
        }
    }
    return alts;
}

Schema build_schema() {
    std::vector<BuildNode> tree(1);  // node 0: the root
    for (const Pattern& pat : kPatterns) {
        const KeyInfo info{pat.meter ? KeyClass::Meter : KeyClass::Ordinary, pat.kind};
        std::vector<size_t> at{0}, next;  // literal alternatives fan out
        size_t count = 0;
        for (std::string_view rest = pat.text;;) {
            size_t dot = rest.find('.');
            std::string_view p = rest.substr(0, dot);
            if (++count > kMaxRowPieces || p.empty()) bad_pattern(pat.text);
            next.clear();
            if (p.front() == '{') {
                if (count == 1) bad_pattern(pat.text);
                Cls cls = placeholder_class(p, pat.text);
                for (size_t n : at) next.push_back(child_for(tree, n, cls));
            } else {
                std::vector<std::string_view> alts = literal_alternatives(p);
                if (count == 1 && alts.size() != 1) bad_pattern(pat.text);
                for (std::string_view alt : alts)
                    for (size_t n : at) next.push_back(child_for(tree, n, alt));
            }
            std::swap(at, next);
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (count < 2) bad_pattern(pat.text);
        for (size_t n : at) {
            if (tree[n].leaf.known()) bad_pattern(pat.text);  // two rows claim one key
            tree[n].leaf = info;
        }
    }

    Schema s;
    s.nodes.resize(tree.size());
    for (size_t i = 0; i < tree.size(); ++i) {
        Node& n = s.nodes[i];
        n.leaf = tree[i].leaf;
        n.lit_begin = static_cast<uint32_t>(s.lit_tag.size());
        n.lit_count = static_cast<uint32_t>(tree[i].lits.size());
        for (auto& [text, child] : tree[i].lits) {
            s.lit_tag.push_back(piece_tag(text));
            s.lit_text.push_back(text);
            s.lit_child.push_back(static_cast<uint32_t>(child));
        }
        n.cls_begin = static_cast<uint32_t>(s.cls_class.size());
        n.cls_count = static_cast<uint32_t>(tree[i].classes.size());
        for (auto& [cls, child] : tree[i].classes) {
            s.cls_class.push_back(cls);
            s.cls_child.push_back(static_cast<uint32_t>(child));
        }
    }
    const Node& root = s.nodes[0];
    for (uint32_t e = root.lit_begin; e < root.lit_begin + root.lit_count; ++e)
        s.first_bucket[bucket_of(s.lit_tag[e])].push_back(e);
    return s;
}

const Schema& schema() {
    static const Schema s = build_schema();
    return s;
}

bool class_matches(Cls cls, std::string_view p) noexcept {
    switch (cls) {
        case Cls::Literal: return false;
        case Cls::Name: return all_of_class(p, 32, kLowerWord);
        case Cls::Id: return all_of_class(p, 64, kLowerWord);
        case Cls::Slug: return all_of_class(p, 48, kLowerWord);
        case Cls::Node: return all_of_class(p, 64, kNodeChar);
        case Cls::Ch: return decimal_in(p, 0, 6);
        case Cls::Out: return decimal_in(p, 0, 11);
        case Cls::Control: return decimal_in(p, 0, 7);
        case Cls::Track: return decimal_in(p, 0, 9999);
        case Cls::Mch: return decimal_in(p, 1, 16);
        case Cls::Num: return decimal_in(p, 0, 127);
        case Cls::OneToEight: return one_char_in(p, '1', '8');
        case Cls::OneToSix: return one_char_in(p, '1', '6');
        case Cls::AToD: return one_char_in(p, 'a', 'd');
        case Cls::AToC: return one_char_in(p, 'a', 'c');
    }
    return false;
}

// The pieces of a key. Left uninitialised past `count`: zeroing it would
// cost more than the split itself.
struct Span {
    const char* data;
    size_t size;
    operator std::string_view() const noexcept { return {data, size}; }
};

struct SplitKey {
    size_t count;
    Span piece[kMaxKeyPieces];
    uint32_t tag[kMaxKeyPieces];
};

// 0x80 in each byte of `x` that is a ".", nothing elsewhere (exact, no carries).
constexpr uint64_t dot_bytes(uint64_t x) noexcept {
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    constexpr uint64_t kDots = 0x2e2e2e2e2e2e2e2eULL;
    const uint64_t y = x ^ kDots;  // zero bytes where x has "."
    return ~(((y & kLow7) + kLow7) | y | kLow7);
}

// Splits at every "." (empty pieces count). False when the key has more
// pieces than any known key. Dots are found eight bytes at a time, so the
// branches follow the dots, not the characters.
bool split_key(std::string_view key, SplitKey& k) noexcept {
    const char* const data = key.data();
    const size_t size = key.size();
    size_t n = 0, begin = 0;
    auto cut = [&](size_t dot) {
        k.piece[n] = {data + begin, dot - begin};
        k.tag[n] = piece_tag(k.piece[n]);
        ++n;
        begin = dot + 1;
    };
    if constexpr (std::endian::native == std::endian::little) {
        for (size_t at = 0; at < size; at += 8) {
            const size_t left = size - at;
            uint64_t word = 0;
            if (left >= 8) {
                std::memcpy(&word, data + at, 8);
            } else if (size >= 8) {
                // The last eight bytes, shifted so the unread ones come first.
                std::memcpy(&word, data + size - 8, 8);
                word >>= 8 * (8 - left);
            } else {
                for (size_t i = 0; i < left; ++i)
                    word |= static_cast<uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
            }
            for (uint64_t dots = dot_bytes(word); dots != 0; dots &= dots - 1) {
                if (n == kMaxKeyPieces - 1) return false;
                cut(at + static_cast<size_t>(std::countr_zero(dots)) / 8);
            }
        }
    } else {
        for (size_t at = 0; at < size; ++at) {
            if (data[at] != '.') continue;
            if (n == kMaxKeyPieces - 1) return false;
            cut(at);
        }
    }
    cut(size);
    k.count = n;
    return true;
}

KeyInfo osc_kind(const SplitKey& k) noexcept {
    if (k.count < 3) return {};
    KeyKind kind;
    if (std::string_view(k.piece[1]) == "text") kind = KeyKind::Text;
    else if (std::string_view(k.piece[1]) == "num") kind = KeyKind::Number;
    else return {};
    for (size_t i = 2; i < k.count; ++i)
        if (!all_of_class(k.piece[i], 32, kLowerWord)) return {};
    return {KeyClass::Ordinary, kind};
}

// Walks the tree from `node` with the pieces from `i` on. A piece may match
// both a literal and a placeholder ("sound.in.volume" against
// "sound.in.{slug}.name"), so a dead end goes back and tries the next child.
// The depth is bounded by the piece count.
KeyInfo walk(const Schema& s, uint32_t node, const SplitKey& k, size_t i) noexcept {
    const Node& n = s.nodes[node];
    if (i == k.count) return n.leaf;
    const uint32_t tag = k.tag[i];
    for (uint32_t e = n.lit_begin, end = n.lit_begin + n.lit_count; e < end; ++e) {
        if (!same_literal(s.lit_text[e], s.lit_tag[e], k.piece[i], tag)) continue;
        KeyInfo r = walk(s, s.lit_child[e], k, i + 1);
        if (r.known()) return r;
        break;  // literal children of a node are distinct
    }
    for (uint32_t e = n.cls_begin, end = n.cls_begin + n.cls_count; e < end; ++e) {
        if (!class_matches(s.cls_class[e], k.piece[i])) continue;
        KeyInfo r = walk(s, s.cls_child[e], k, i + 1);
        if (r.known()) return r;
    }
    return {};
}

}  // namespace

KeyInfo key_kind(std::string_view key) noexcept {
    SplitKey k;  // NOLINT: filled by split_key
    if (!split_key(key, k) || k.count < 2) return {};
    if (std::string_view(k.piece[0]) == "osc") return osc_kind(k);

    const Schema& s = schema();
    for (uint32_t e : s.first_bucket[bucket_of(k.tag[0])])
        if (same_literal(s.lit_text[e], s.lit_tag[e], k.piece[0], k.tag[0]))
            return walk(s, s.lit_child[e], k, 1);
    return {};
}

}  // namespace morvik
