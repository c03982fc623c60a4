/*
 * Decides whether a dotted state key is one the host knows, and if so which kind of value it holds
 * and whether it counts as a meter. The pattern table is built once, on the first lookup that
 * needs it, into rows sorted and grouped by first piece. `key_kind` splits a key at its dots,
 * sends "osc" keys to their own check, finds the group by binary search and tries its rows in
 * turn. A key that matches nothing gets a default `KeyInfo`. The built schema is never changed
 * afterwards, so lookups can share it without a lock.
 */
#include "state_keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "webcam.hpp"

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
    // The schema keeps slices of this text, not copies. That holds because the rows are string
    // literals, which live as long as the program; text built at run time could not be used here.
    std::string_view text;
    KeyKind kind;
    bool meter = false;
};

constexpr KeyKind N = KeyKind::Number;
constexpr KeyKind B = KeyKind::Bool;
constexpr KeyKind T = KeyKind::Text;
constexpr bool METER = true;

// One row gives all its alternatives the same kind and meter flag, so "sound.in|out.volume" covers
// sound.in.volume and sound.out.volume, and a key of another kind needs a row of its own. If two
// rows could match the same key, the one higher up wins.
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

// Each byte maps to a set of class bits, so one lookup answers for either class. Bytes not set
// here stay 0 and belong to neither: spaces, punctuation and the bytes of non-ASCII letters.
// Capitals and "-" get the node bit alone, so they pass in {node} and fail in {name}, {id} and
// {slug}.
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

// An empty piece is refused, so "var." matches nothing although it splits into two pieces. The
// length limit is inclusive: with 32, a name of 32 characters passes and one of 33 fails.
bool all_of_class(std::string_view s, size_t max_len, uint8_t cls) noexcept {
    if (s.empty() || s.size() > max_len) return false;
    // The cast matters where char is signed: a byte from 0x80 up would otherwise turn into a
    // negative index.
    for (char c : s)
        if (!(kCharClasses[static_cast<unsigned char>(c)] & cls)) return false;
    return true;
}

// Decimal digits only, no sign, no leading zero ("0" itself allowed), within [lo, hi].
bool decimal_in(std::string_view s, unsigned lo, unsigned hi) noexcept {
    // Five digits at most keep the value at 99999 or below, so the sum below cannot overflow. The
    // largest bound in use is 9999, so no valid number is lost.
    if (s.empty() || s.size() > 5) return false;
    // Gives each number a single spelling: "mixer.ch.3.name" is a key and "mixer.ch.03.name" is
    // not, so one channel cannot appear under two keys.
    if (s[0] == '0' && s.size() > 1) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // The range check waits until every character has proved to be a digit. For "16" the value
    // goes 1, then 1 * 10 + 6 = 16, which passes for {mch} (1 to 16) and fails for {ch} (0 to 6).
    return v >= lo && v <= hi;
}

// The size is tested first, so an empty piece never reaches s[0], and "10" is refused for {n}
// although it starts with a valid digit.
bool one_char_in(std::string_view s, char lo, char hi) noexcept {
    return s.size() == 1 && s[0] >= lo && s[0] <= hi;
}

// The piece equals the lower-case form of the display name.
bool equals_lowered(std::string_view piece, std::string_view display) noexcept {
    // Just the display name is lowered, and just its ASCII capitals. The piece is taken as it
    // stands, so for a display name "Mic" the piece "mic" matches and "Mic" does not.
    if (piece.size() != display.size()) return false;
    for (size_t i = 0; i < piece.size(); ++i) {
        char d = display[i];
        if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
        if (piece[i] != d) return false;
    }
    return true;
}

// What a piece of a row accepts. {n} and {strip} share OneToEight. A new class needs a name in
// `placeholder_class` and a case in `piece_matches`.
enum class Cls : uint8_t {
    Literal, Name, Id, Slug, Node, Ch, Out, Control, Track, Mch, Num,
    OneToEight, OneToSix, AToD, AToC, Webcam, Goxlr, Elite,
};

// The two alternative fields have a meaning for Literal pieces alone. They are indexes, not
// pointers, because `Schema::alts` still grows while rows are built and may move its elements.
struct Piece {
    Cls cls = Cls::Literal;
    uint16_t alt_begin = 0;  // literal alternatives in Schema::alts
    uint16_t alt_count = 0;
};

// The longest rows, such as "dsp.ch.{ch}.node.{node}.type", have exactly six pieces. A longer row
// aborts in `build_schema` until this is raised.
constexpr size_t kMaxRowPieces = 6;
// OSC keys are the longest: "osc", "text" or "num", then 1 to 8 names.
constexpr size_t kMaxKeyPieces = 10;

// A pattern after splitting. Entries of `pieces` from `count` on are unused defaults, so loops
// must stop at `count`.
struct Row {
    uint8_t count = 0;
    KeyInfo info;
    std::array<Piece, kMaxRowPieces> pieces{};
};

// The rows that share a first piece, as the half-open range from `begin` up to but not including
// `end` in `Schema::rows`.
struct Group {
    std::string_view first;
    uint16_t begin = 0, end = 0;
};

// The three lists refer to each other by index: groups to rows, and rows to alternatives.
// Reordering `alts` or `rows` after the build would break those references.
struct Schema {
    std::vector<std::string_view> alts;
    std::vector<Row> rows;
    std::vector<Group> groups;  // sorted by first piece
};

// A bad pattern is a mistake in the table, not in a key, so no lookup can report it as a result;
// the process stops at the first use of the schema. The length is printed explicitly because a
// string_view need not end in a null character.
[[noreturn]] void bad_pattern(std::string_view text) {
    std::fprintf(stderr, "key schema: bad pattern %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

// `p` is compared whole, braces or "@" included. A misspelt placeholder ends in `bad_pattern`, so
// it cannot become a row that silently matches nothing. `pattern` is the full row, passed along
// for that message.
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
        {"@webcam", Cls::Webcam},    {"@goxlr", Cls::Goxlr},    {"@elite", Cls::Elite},
    };
    for (const Named& n : kNamed)
        if (n.name == p) return n.cls;
    bad_pattern(pattern);
}

// Splits each pattern at ".", and literal pieces again at "|". "sound.in|out.volume" becomes three
// pieces and adds four alternatives; if `alts` was empty before, they begin at 0, 1 and 3 with
// counts 1, 2 and 1.
Schema build_schema() {
    Schema s;
    for (const Pattern& pat : kPatterns) {
        Row row;
        row.info = {pat.meter ? KeyClass::Meter : KeyClass::Ordinary, pat.kind};
        std::string_view rest = pat.text;
        for (;;) {
            // On the last piece `find` gives npos, and substr(0, npos) then takes all that is
            // left; the same holds for the bars below.
            size_t dot = rest.find('.');
            std::string_view p = rest.substr(0, dot);
            // The count must be tested before the line below stores a piece, or a seventh piece
            // would be written past the array. An empty piece comes from a doubled, leading or
            // trailing dot.
            if (row.count == kMaxRowPieces || p.empty()) bad_pattern(pat.text);
            Piece& piece = row.pieces[row.count++];
            if (p.front() == '{' || p.front() == '@') {
                piece.cls = placeholder_class(p, pat.text);
            } else {
                piece.alt_begin = static_cast<uint16_t>(s.alts.size());
                for (;;) {
                    size_t bar = p.find('|');
                    s.alts.push_back(p.substr(0, bar));
                    if (bar == std::string_view::npos) break;
                    p.remove_prefix(bar + 1);
                }
                piece.alt_count = static_cast<uint16_t>(s.alts.size() - piece.alt_begin);
            }
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        // Sorting and grouping read the first piece as one fixed word, so a placeholder or several
        // alternatives there cannot work. Rows of one piece are refused because `key_kind` turns
        // such keys away before it looks at the rows.
        if (row.count < 2 || row.pieces[0].cls != Cls::Literal || row.pieces[0].alt_count != 1)
            bad_pattern(pat.text);
        s.rows.push_back(row);
    }
    auto first_of = [&](const Row& r) { return s.alts[r.pieces[0].alt_begin]; };
    // The sort has to be stable: rows with the same first piece keep their table order, and that
    // order decides which row wins when two could match.
    std::stable_sort(s.rows.begin(), s.rows.end(),
                     [&](const Row& a, const Row& b) { return first_of(a) < first_of(b); });
    // After the sort, rows with the same first piece lie side by side, so a change of word opens a
    // new group. Each row then moves the end of the current group one past itself. The groups come
    // out sorted too, which the binary search in `key_kind` relies on.
    for (size_t i = 0; i < s.rows.size(); ++i) {
        std::string_view f = first_of(s.rows[i]);
        if (s.groups.empty() || s.groups.back().first != f)
            s.groups.push_back({f, static_cast<uint16_t>(i), static_cast<uint16_t>(i)});
        s.groups.back().end = static_cast<uint16_t>(i + 1);
    }
    return s;
}

// The language runs the initialisation of a local static once even when several threads arrive
// together, so the first lookup may come from any thread.
const Schema& schema() {
    static const Schema s = build_schema();
    return s;
}

// Tests one piece of a key against one piece of a row; the numeric bounds here are the ones the
// placeholder list at the top promises.
bool piece_matches(const Schema& s, const Piece& piece, std::string_view p) noexcept {
    switch (piece.cls) {
        case Cls::Literal:
            for (uint16_t i = 0; i < piece.alt_count; ++i)
                if (s.alts[piece.alt_begin + i] == p) return true;
            return false;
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
        // The names come from the webcam control table itself, so a control added there becomes a
        // valid key without a new pattern.
        case Cls::Webcam: return webcam_control_by_name(p) != nullptr;
        case Cls::Goxlr:
            for (std::string_view name : kGoxlrChannels)
                if (equals_lowered(p, name)) return true;
            return false;
        // The Elite names are compared exactly, unlike the GoXLR channels above, whose display
        // names are lowered first.
        case Cls::Elite:
            for (std::string_view name : kEliteStatusFlags)
                if (name == p) return true;
            return false;
    }
    return false;
}

// OSC names are free, up to eight of them, so they fit no fixed row and are checked here. The
// second piece alone sets the kind: "osc.num.desk.fader" is a Number, "osc.text.desk" a Text, and
// "osc.num" without a name is unknown.
KeyInfo osc_kind(const std::array<std::string_view, kMaxKeyPieces>& p, size_t n) noexcept {
    if (n < 3) return {};
    KeyKind kind;
    if (p[1] == "text") kind = KeyKind::Text;
    else if (p[1] == "num") kind = KeyKind::Number;
    else return {};
    for (size_t i = 2; i < n; ++i)
        if (!all_of_class(p[i], 32, kLowerWord)) return {};
    return {KeyClass::Ordinary, kind};
}

}  // namespace

// Works on slices of `key`, so it copies no text and the result holds no reference to the key. The
// checks run from cheap to costly: piece count, first piece, then the rows of one group.
KeyInfo key_kind(std::string_view key) noexcept {
    std::array<std::string_view, kMaxKeyPieces> p;
    size_t n = 0;
    for (size_t start = 0;;) {
        // Tested before the store below, so a key with an eleventh piece is refused and never
        // overruns the array.
        if (n == kMaxKeyPieces) return {};
        size_t dot = key.find('.', start);
        // Empty pieces are kept, not skipped: "var..x" gives three pieces, the middle one empty,
        // and so cannot pass for "var.x".
        p[n++] = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (n < 2) return {};
    if (p[0] == "osc") return osc_kind(p, n);

    const Schema& s = schema();
    // The search gives the first group not less than the word, which may be a different one: "foo"
    // lands on "goxlr". The equality test after it is what refuses an unknown first piece.
    auto g = std::lower_bound(s.groups.begin(), s.groups.end(), p[0],
                              [](const Group& grp, std::string_view f) { return grp.first < f; });
    if (g == s.groups.end() || g->first != p[0]) return {};
    for (uint16_t r = g->begin; r < g->end; ++r) {
        const Row& row = s.rows[r];
        // Rows have no optional pieces, so a different count rules a row out before its pieces are
        // compared.
        if (row.count != n) continue;
        // Piece 0 already matched through the group. For "mixer.ch.2.muted", the row ending in
        // "volume|volume_db" stops at i = 3, and the next row, with "muted" among its
        // alternatives, reaches i = 4 = n and gives Bool.
        size_t i = 1;
        while (i < n && piece_matches(s, row.pieces[i], p[i])) ++i;
        if (i == n) return row.info;
    }
    return {};
}

}  // namespace morvik
