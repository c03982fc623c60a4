#include "surface/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/crypto.h>

#include "core/log.hpp"
#include "core/work_gate.hpp"
#include "core/workers.hpp"
#include "ir/signature.hpp"
#include "pages/deck_view.hpp"
#include "pages/served.hpp"
#include "hub/hub.hpp"
#include "pages/compile.hpp"
#include "surface/flat_frame.hpp"
#include "surface/gestures.hpp"
#include "surface/patch.hpp"
#include "surface/press_book.hpp"
#include "surface/session_fields.hpp"
#include "surface/session_table.hpp"
#include "surface/snapshot.hpp"

namespace morvik {

namespace {

// The rig key is a secret: compared without an early exit.
bool key_matches(std::string_view given, std::string_view key) {
    return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

Json error_frame(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }

// The user's gestures on a surface's page.
bool is_gesture_type(std::string_view t) {
    for (std::string_view own : {"view", "down", "up", "cancel", "abs", "delta", "touch", "release"})
        if (t == own) return true;
    return false;
}

// The tick's values for a page: patches, meters and keyframes.
bool is_tick_values(const StateBroadcast& message) {
    return std::holds_alternative<BroadcastChanges>(message) || std::holds_alternative<BroadcastMeters>(message) ||
           std::holds_alternative<BroadcastHash>(message);
}

// Frames the session handles itself; every other is a request.
bool is_session_type(std::string_view t) { return t == "register" || t == "resync" || is_gesture_type(t); }

// A member that is text, or `fallback`.
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback) {
    if (const std::string* s = obj.is_object() ? json_member_str(obj, key) : nullptr) return *s;
    return std::string(fallback);
}

enum class RegisterOutcome { registered, no_deck, write_failed };

// The longest a big message's permit waits for the install of the deck its
// request handed to the tick; a tick that never comes does not keep every
// later big message out for good.
constexpr std::chrono::seconds kInstallWaitMax{10};

std::uint64_t next_deck_newest(IntegrationHub& hub) {
    return hub.next_deck.with([](NextSlot& slot) { return slot.newest; });
}

// Keeps a big message's permit while the deck its request handed to the tick
// is installed (compiled pages taken up, labels drawn, changes sent), so a
// second big document is not read and parsed while the first one's copies
// are being made.
asio::awaitable<void> permit_keep_through_install(std::shared_ptr<IntegrationHub> hub, AsyncPermit::Held permit) {
    const auto give_up = std::chrono::steady_clock::now() + kInstallWaitMax;
    while (deck_install_under_way(*hub) && std::chrono::steady_clock::now() < give_up) {
        auto pause = async_sleep(std::chrono::milliseconds(2));
        co_await std::move(pause);
    }
    permit.release();
}

struct Session {
    SessionServices svc;
    IntegrationHub& hub;
    SurfaceWriter writer;
    SurfaceSessionParams params;

    bool key_ok = true;
    bool registered = false;
    std::optional<Json> hello;
    bool shows_pages = false;
    std::optional<std::size_t> shown_index;
    std::optional<std::string> page_id;
    Json page_rev;  // null: none
    DeckView live;
    // The press book, the fader flag, the downs' stamps and the touch marks.
    GestureState gestures{svc.hub};
    std::shared_ptr<Guarded<PressBook>>& press_book = gestures.book;
    std::shared_ptr<std::atomic<bool>>& fader_touched = gestures.fader_touched;
    std::uint64_t session_no = 0;

    std::uint64_t own_meter_ts = 0;    // meters frames built for a surface that shows pages
    std::uint64_t goto_seen = hub.follow_seq.load();  // the last page move applied
    PageHistory page_move;             // the move in progress (no `sent_page`: none)
    std::optional<std::chrono::steady_clock::time_point> last_resync;
    // Parked with nothing to do: the tick's messages may be taken for it.
    bool idle = false;
    // What the tick's hand-over took and left for the session to finish:
    // a message (or lag, or end) to take first, a quick write's rest.
    std::optional<BroadcastRecv<StateBroadcast>> bcast_taken;
    bool rest_due = false;
    // A gesture before the first "register" has been told so (once a session).
    bool register_first_told = false;
    // The phone has gone quiet (`LinkQuiet`): it holds nothing, its page
    // does not count as shown and the tick's values are not sent to it until
    // it speaks again; then a fresh picture of its page is due first.
    bool quiet = false;
    bool fresh_due = false;
    // The phone's story (`gestures.story`): its token, and the end of its
    // queue that the story's results reach from another connection.
    std::string story_token;
    ChannelSender<std::string> story_out;
    // Set when a later connection of the phone took its story: the session
    // ends at its next turn, and what the phone left queued here never runs.
    std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Signal> wake;
    // Lines the surface can have written as often as it likes: once a spell.
    PeerLineSpell register_lines{"surface", "a surface registered"};
    PeerLineSpell failed_requests{"host", "a request failed"};

    // The watch over the phone's link changed its mind. Called on the
    // session's strand, also while the session waits on a write that a dead
    // link holds up: what the phone held must not wait for that write.
    void quiet_changed() {
        const bool now_quiet = params.quiet && params.quiet->quiet;
        if (now_quiet == quiet) return;
        quiet = now_quiet;
        if (quiet) {
            gesture_link_lost(gestures, current_page());
            page_shown_update(hub, session_no, std::nullopt);
            fresh_due = false;
            return;
        }
        if (page_id) page_shown_update(hub, session_no, page_id);
        fresh_due = registered;
        if (wake) wake->notify();
    }

    // A phone's story, taken at its first register on this connection: a
    // paired phone's by its certificate, a rig phone's by the token it
    // presents; a new one otherwise.
    void story_take(const Json& frame) {
        if (!params.is_phone || gestures.story->story) return;
        const Json* resume = frame.is_object() ? json_member(frame, "resume") : nullptr;
        auto drop = [dropped = dropped, wake = wake, link = params.drop] {
            dropped->store(true);
            if (wake) wake->notify();
            if (link) link();
        };
        StoryTaken taken = hub.phone_stories->take(params.phone_fp, resume, std::move(drop));
        gestures.story->story = taken.story;
        gestures.story->connection = taken.connection;
        story_token = std::move(taken.token);
        taken.story->live_set(taken.connection,
                              [out = story_out](std::string text) mutable { return out.try_send(std::move(text)); });
    }

    // The connection ended: the story is kept for the phone's return.
    void story_end() {
        const auto& held = *gestures.story;
        if (!held.story) return;
        held.story->live_end(held.connection);
        hub.phone_stories->ended(story_token, held.connection);
    }

    // Where a surface with pages opens: the page its story was on, while
    // it is served; else the deck's open page (none without pages).
    std::optional<std::size_t> open_index() const {
        if (!live.served || live.served->open_index >= live.served->pages.size()) return std::nullopt;
        if (gestures.story->story) {
            if (auto back = gestures.story->story->page())
                if (auto at = page_index(*live.served, *back)) return at;
        }
        return live.served->open_index;
    }

    asio::awaitable<bool> write(const Json& frame) {
        std::string text = json_dump(frame);
        auto writer_op = writer(std::move(text));
        bool ok = co_await std::move(writer_op);
        co_return ok;
    }

    // A frame refused with an error reply, matched to its "qid" like a
    // request's.
    asio::awaitable<bool> refuse(const Json& frame, std::string_view text) {
        Json reply = error_frame(text);
        if (const Json* q = frame.is_object() ? json_member(frame, "qid") : nullptr; q && json_is_uint(*q))
            reply["re"] = *q;
        auto write_op = write(reply);
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // The session's spells of repeated lines are told as it ends.
    void log_spells_end() {
        register_lines.end();
        failed_requests.end();
        gestures.unknown_downs.end();
        gestures.refused_downs.end();
    }

    // A page's picture shaped for the surface's caps, sent as the text it was compiled to.
    asio::awaitable<bool> write_picture(const CompiledPage& page, const Json* caps) {
        auto picture = surface_caps(page, caps);
        if (!picture) co_return false;
        auto writer_op = writer(std::string(*picture));
        bool ok = co_await std::move(writer_op);
        co_return ok;
    }

    const Json* hello_caps() const { return hello && hello->is_object() ? json_member(*hello, "caps") : nullptr; }

    std::shared_ptr<const CompiledPage> current_page() const {
        return surface_deck_for(live, shows_pages, shown_index);
    }

    // Answers a register frame: the no-deck notice, or "registered" and the
    // first picture.
    asio::awaitable<RegisterOutcome> surface_register(const Json& frame, bool pages) {
        const bool no_deck = pages ? (!live.served || live.served->pages.empty()) : !live.compiled;
        if (no_deck) {
            Json notice = notice_frame(kNoDeckCode, no_deck_text(hub.saved_deck), false);
            auto write_op = write(notice);
            bool ok = co_await std::move(write_op);
            co_return ok ? RegisterOutcome::no_deck : RegisterOutcome::write_failed;
        }
        std::string nickname = "surface";
        if (const Json* surface = frame.is_object() ? json_member(frame, "surface") : nullptr)
            nickname = text_or(*surface, "nickname", "surface");
        static const Json kNone;
        const Json* app = frame.is_object() ? json_member(frame, "app") : nullptr;
        if (!app || !app->is_object()) app = &kNone;
        std::uint64_t proto = 1;
        if (const Json* p = frame.is_object() ? json_member(frame, "proto") : nullptr)
            proto = json_as_uint(*p).value_or(1);
        if (register_lines.due())
            logf("surface", "'{}' registered: {} {} (build {}, {}), proto {}, pages {}", log_cut(nickname),
                 log_cut(text_or(*app, "name", "?")), log_cut(text_or(*app, "ver", "?")),
                 log_cut(text_or(*app, "build", "?")), log_cut(text_or(*app, "platform", "?")), proto,
                 pages ? 1 : 0);
        const std::uint64_t seq = live.compiled ? live.compiled->seq.load() : 0;
        Json answer = {{"t", "registered"}, {"surface_id", nickname}, {"seq", seq},
                       {"since", pages ? Json{{"pages", 1}} : Json::object()}};
        story_take(frame);
        if (!story_token.empty()) answer["resume"] = story_token;
        auto write_op = write(answer);
        bool ok = co_await std::move(write_op);
        if (ok && pages) {
            // A phone back from an ended connection opens where it was.
            const std::optional<std::size_t> open = open_index();
            std::optional<Json> moved;
            if (open && *open != live.served->open_index) {
                moved = live.served->doc;
                (*moved)["open"] = live.served->pages[*open]->page_id;
            }
            auto write_op = write(moved ? *moved : live.served->doc);
            ok = co_await std::move(write_op);
        } else if (ok) {
            const Json* caps = frame.is_object() ? json_member(frame, "caps") : nullptr;
            auto write_picture_op = write_picture(*live.compiled, caps);
            ok = co_await std::move(write_picture_op);
            if (ok) {
                Json snapshot = full_picture(*live.compiled, hub);
                auto write_op = write(snapshot);
                ok = co_await std::move(write_op);
            }
        }
        co_return ok ? RegisterOutcome::registered : RegisterOutcome::write_failed;
    }

    // Runs the register step; false when the session must end.
    asio::awaitable<bool> register_with(const Json& frame) {
        auto surface_register_op = surface_register(frame, shows_pages);
        RegisterOutcome outcome = co_await std::move(surface_register_op);
        if (outcome == RegisterOutcome::write_failed) co_return false;
        if (outcome == RegisterOutcome::registered) registered = true;
        co_return true;
    }

    // A new live deck: the surface is brought up to date (or, while it is
    // not registered, its held register frame is answered again).
    asio::awaitable<bool> deck_changed(DeckView view) {
        live = std::move(view);
        gestures.touch = touch_marks_new();
        touch_flag_refresh(*fader_touched, gestures.touch);
        if (!registered) {
            if (!hello) co_return true;
            Json copy = *hello;
            auto register_with_op = register_with(copy);
            bool ok = co_await std::move(register_with_op);
            co_return ok;
        }
        if (!shows_pages) {
            if (!live.compiled) co_return true;
            auto write_picture_op = write_picture(*live.compiled, hello_caps());
            bool ok = co_await std::move(write_picture_op);
            if (!ok) co_return false;
            Json snapshot = full_picture(*live.compiled, hub);
            auto write_op = write(snapshot);
            ok = co_await std::move(write_op);
            co_return ok;
        }
        if (!live.served || live.served->pages.empty()) co_return true;
        auto write_op = write(live.served->doc);
        bool ok = co_await std::move(write_op);
        if (!ok) co_return false;
        std::optional<std::size_t> at;
        if (page_id) at = page_index(*live.served, *page_id);
        shown_index = at;
        if (!at) co_return true;
        const auto& page = *live.served->pages[*at];
        Json rev = nullptr;
        if (!page.rev.empty()) rev = page.rev;
        if (rev != page_rev) {
            auto write_picture_op = write_picture(page, hello_caps());
            ok = co_await std::move(write_picture_op);
            if (!ok) co_return false;
            page_rev = rev;
        }
        Json snapshot = page_id_of(full_picture(page, hub), page, true);
        auto write_op2 = write(snapshot);
        ok = co_await std::move(write_op2);
        co_return ok;
    }

    // The tick's messages this session takes: the live deck's generation,
    // for the picture it shows (none while a surface with pages shows none).
    TickTarget tick_target() const {
        TickTarget target{live.deck_generation, std::nullopt};
        if (!shows_pages) target.page = PageRef{true, 0};
        else if (shown_index) target.page = PageRef{false, *shown_index};
        return target;
    }

    // A held control or a finger on a fader: the front-app follower does not
    // move the surface away under it.
    bool busy() const {
        if (fader_touched->load()) return true;
        return press_book->with([](PressBook& book) { return !book.entries.empty(); });
    }

    bool served_has(const std::string& id) const { return live.served && page_index(*live.served, id).has_value(); }

    // Writes a text shared with other sessions: as it is where the link can,
    // else a copy.
    asio::awaitable<bool> write_shared(std::shared_ptr<const std::string> text) {
        if (params.shared_writer) {
            auto shared_writer_op = params.shared_writer(std::move(text));
            bool ok = co_await std::move(shared_writer_op);
            co_return ok;
        }
        std::string frame = *text;
        auto writer_op = writer(std::move(frame));
        bool ok = co_await std::move(writer_op);
        co_return ok;
    }

    // Writes a text made only when there is something to write.
    asio::awaitable<bool> write_text(std::optional<std::string> text) {
        if (!text) co_return true;
        std::string frame = std::move(*text);
        auto writer_op = writer(std::move(frame));
        bool ok = co_await std::move(writer_op);
        co_return ok;
    }

    // An app with its own page came to the front: the surface is asked to
    // show it, remembering where to come back to.
    asio::awaitable<bool> follow_page(const FollowPage& move) {
        if (!shows_pages || move.follow <= goto_seen || busy()) co_return true;
        goto_seen = move.follow;
        if (!move.page_id || !served_has(*move.page_id) || !page_id || *page_id == *move.page_id) co_return true;
        auto text = goto_with_history(true, page_move, page_id, move.follow, *move.page_id);
        auto write_text_op = write_text(std::move(text));
        bool ok = co_await std::move(write_text_op);
        co_return ok;
    }

    // That app left the front: back to the page the first move left, when
    // the surface still shows where the move sent it.
    asio::awaitable<bool> follow_leave(const FollowLeave& leave) {
        if (!page_move.sent_page || page_move.goto_number != leave.follow || busy()) co_return true;
        PageHistory record = std::exchange(page_move, PageHistory{});
        if (!leave.go_back || !page_id || *page_id != *record.sent_page || !record.return_page ||
            !served_has(*record.return_page))
            co_return true;
        auto text = goto_text(record.return_page);
        auto write_text_op = write_text(std::move(text));
        bool ok = co_await std::move(write_text_op);
        co_return ok;
    }

    // A message of the hub's broadcast channel. Only registered sessions
    // take them: the tick's messages for the picture this surface shows
    // become its patch, meters and keyframe frames; page moves become gotos.
    asio::awaitable<bool> broadcast(StateBroadcast message) {
        if (!registered) co_return true;
        if (auto* text = std::get_if<WindowText>(&message)) {
            if (!text->text || params.is_phone) co_return true;
            auto write_shared_op = write_shared(text->text);
            bool ok = co_await std::move(write_shared_op);
            co_return ok;
        }
        if (auto* move = std::get_if<FollowPage>(&message)) {
            auto follow_page_op = follow_page(*move);
            bool ok = co_await std::move(follow_page_op);
            co_return ok;
        }
        if (auto* leave = std::get_if<FollowLeave>(&message)) {
            auto follow_leave_op = follow_leave(*leave);
            bool ok = co_await std::move(follow_leave_op);
            co_return ok;
        }
        // The rest are the tick's values: a quiet phone gets the picture of
        // now when it is heard again.
        if (quiet) co_return true;
        if (auto* changes = std::get_if<BroadcastChanges>(&message);
            changes && changes->text && (gestures.touch.empty() || !changes->values)) {
            // No fader held back (or none of the page's faders in a long
            // patch that came without its values): the same patch as every
            // other session of this page, made once by the tick.
            if (!tick_message_for(message, tick_target()) || changes->text->empty()) co_return true;
            auto write_shared_op = write_shared(changes->text);
            bool ok = co_await std::move(write_shared_op);
            co_return ok;
        }
        const TouchedSlots touched = touch_snapshot(gestures.touch);
        auto frame = tick_message_frame(message, tick_target(), touched, shows_pages ? &own_meter_ts : nullptr);
        auto page = current_page();
        auto text = patch_text(std::move(frame), page.get(), shows_pages);
        auto write_text_op = write_text(std::move(text));
        bool ok = co_await std::move(write_text_op);
        co_return ok;
    }

    // The tick's patch shared by every session of the page, put on the link
    // at once where it can take it: no frame, no wait, no turn. `whole` also
    // for a message `broadcast` would write nothing for; `unable` for one
    // that goes the usual way.
    QuickWrite quick_broadcast(const StateBroadcast& message) {
        if (!params.quick_write || !registered) return QuickWrite::unable;
        if (quiet && is_tick_values(message)) return QuickWrite::whole;
        const auto* changes = std::get_if<BroadcastChanges>(&message);
        if (!changes || !changes->text || !gestures.touch.empty()) return QuickWrite::unable;
        if (!tick_message_for(message, tick_target()) || changes->text->empty()) return QuickWrite::whole;
        return params.quick_write(*changes->text);
    }

    // The picture of now of the page the surface shows, stamped with it.
    asio::awaitable<bool> write_snapshot() {
        auto page = current_page();
        if (!page) co_return true;
        Json snapshot = page_id_of(full_picture(*page, hub), *page, shows_pages);
        auto write_op = write(snapshot);
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // The session fell more than the channel's size behind: one fresh
    // snapshot replaces what was lost. A quiet phone gets one when it is
    // heard again.
    asio::awaitable<bool> lagged(std::uint64_t missed) {
        if (!registered || quiet) co_return true;
        logf("host", "surface lagged {} frames -- fresh snapshot, backlog dropped", missed);
        auto write_op = write_snapshot();
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // A quiet phone is heard again: what the tick sent meanwhile was not
    // sent to it, so it gets the picture of now before the tick's next values.
    asio::awaitable<bool> fresh_picture() {
        fresh_due = false;
        if (!registered || quiet) co_return true;
        auto write_op = write_snapshot();
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // The surface asks for its page's values again: a full picture and the
    // hash it should match, made under one hold of the state lock. At most
    // one is honoured per second.
    asio::awaitable<bool> resync() {
        auto page = current_page();
        if (!page || !registered) co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (last_resync && std::chrono::duration_cast<std::chrono::seconds>(now - *last_resync).count() == 0)
            co_return true;
        last_resync = now;
        Json snapshot;
        std::uint32_t hash = 0;
        {
            auto tree = hub.state->lock();
            snapshot = full_picture_locked(*page, hub, *tree);
            hash = slot_hash(*page, *tree);
        }
        logf("surface", "resync requested; authoritative hash {} over {} slots", signature_hex(hash),
             page->state_slots.size());
        Json stamped = page_id_of(std::move(snapshot), *page, shows_pages);
        auto write_op = write(stamped);
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // A request of the Bench (or a one-shot client); false when the session
    // must end.
    // `big`: the request came in a big message and `permit` is that
    // message's hold of the big-message permit.
    asio::awaitable<bool> request(Json frame, AsyncPermit::Held permit = {}, bool big = false) {
        const std::string* type = frame.is_object() ? json_member_str(frame, "t") : nullptr;
        if (params.is_phone) {
            if (!type) co_return true;
            if (*type != "ping") {
                if (!is_pc_only_request(*type)) co_return true;
                Json refusal = error_frame(kPcOnlyText);
                auto write_op = write(refusal);
                bool ok = co_await std::move(write_op);
                co_return ok;
            }
        }
        // A member of the wrong type is refused here, before a reader further
        // on takes it for an absent one.
        if (type) {
            if (std::optional<std::string> wrong = field_type_error(*type, frame)) {
                permit.release();
                auto refuse_op = refuse(frame, *wrong);
                bool ok = co_await std::move(refuse_op);
                co_return ok;
            }
        }
        std::optional<Json> qid;
        if (const Json* q = frame.is_object() ? json_member(frame, "qid") : nullptr; q && json_is_uint(*q)) qid = *q;
        // Once the host is stopping no request runs: what it changed could
        // miss the last save.
        WorkGate::Pass pass;
        if (!type || *type != "ping") {
            pass = hub.taking.enter();
            if (!pass) {
                permit.release();
                auto refuse_op = refuse(frame, kHostStoppingText);
                bool ok = co_await std::move(refuse_op);
                co_return ok;
            }
        }
        const std::uint64_t placed_before = big ? next_deck_newest(hub) : 0;
        Json reply;
        if (svc.dispatch) {
            // A branch that throws is answered like any failed request; the
            // session, and the surface's other frames, go on.
            const std::string shown_type = type ? log_cut(*type) : std::string("(none)");
            std::optional<std::string> thrown;
            try {
                auto dispatch_op = svc.dispatch(svc.hub, std::move(frame));
                reply = co_await std::move(dispatch_op);
            } catch (const std::exception& e) {
                thrown = e.what();
            } catch (...) {
                thrown = "an unknown failure";
            }
            if (thrown) {
                if (failed_requests.due())
                    logf("host", "the \"{}\" request failed: {}", shown_type, log_cut(*thrown));
                reply = error_frame(kRequestFailedText);
            }
        } else {
            reply = error_frame("Morvik Deck on your PC can't answer this yet.");
        }
        // Answered by what it did, even when it ran on into the stop: its
        // steps stop at the gate and say so, and no saved value changes
        // after the last save. The pass is given back once the answer is
        // written, so the stop waits for it to leave.
        // A big request that handed a deck to the tick keeps the permit until
        // the install is over; the reply goes out meanwhile.
        if (big && next_deck_newest(hub) != placed_before) {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, permit_keep_through_install(svc.hub, std::move(permit)), asio::detached);
        }
        permit.release();
        if (reply.is_string()) {
            // The frame's text, written ahead by the branch.
            std::string text = std::move(reply.get_ref<std::string&>());
            reply = Json();
            auto writer_op = writer(std::move(text));
            bool ok = co_await std::move(writer_op);
            co_return ok;
        }
        if (qid && reply.is_object()) reply["re"] = *qid;
        auto write_op = write(reply);
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // One frame from the surface; false when the session must end.
    asio::awaitable<bool> surface_frame(WsFrame f) {
        if (!f.text) co_return true;
        // A big message is parsed and handled only while no other is (its
        // parsed form can take many times its size), and refused when that
        // form would be too large to hold; a deck it saves is installed
        // before the next big message is parsed. The session never writes to
        // the surface, which may be slow to read, with the permit in hand.
        AsyncPermit::Held permit;
        const bool big = f.data.size() > kBigMessageBytes;
        if (big) {
            auto take = big_message_permit().acquire();
            permit = co_await std::move(take);
        }
        // Presses and lifts are small flat objects: read quickly, the rest
        // by the general reader.
        std::optional<Json> parsed = surface_frame_parse(std::move(f.data), big);
        std::string().swap(f.data);  // the text is not needed past here
        if (!parsed) {
            permit.release();
            Json unreadable = error_frame(kUnreadableText);
            auto write_op = write(unreadable);
            co_await std::move(write_op);  // a failure shows at the next read or write
            co_return true;
        }
        Json frame = std::move(*parsed);
        const std::string* type = frame.is_object() ? json_member_str(frame, "t") : nullptr;
        if (!key_ok || (type && is_session_type(*type))) permit.release();  // only requests keep it
        if (!key_ok) {
            const std::string* k = frame.is_object() ? json_member_str(frame, "k") : nullptr;
            if (!type || *type != "register" || !key_matches(k ? *k : std::string_view(), *params.rig_key)) {
                Json refusal = error_frame(kRigKeyText);
                auto write_op = write(refusal);
                co_await std::move(write_op);
                co_return false;
            }
            key_ok = true;
            Json greeting = hello_frame(false);
            auto write_op = write(greeting);
            bool ok = co_await std::move(write_op);
            if (!ok) co_return false;
        }
        if (type && *type == "resync") {
            bool ok = co_await resync();
            co_return ok;
        }
        if (type && *type == "register") {
            hello = frame;
            shows_pages = hello_shows_pages(frame);
            auto register_with_op = register_with(frame);
            bool ok = co_await std::move(register_with_op);
            co_return ok;
        }
        if (type && is_gesture_type(*type)) {
            // Before its first "register" a surface's gestures are not run:
            // it is told so once, then they are dropped.
            if (!hello) {
                if (register_first_told) co_return true;
                register_first_told = true;
                auto refuse_op = refuse(frame, kRegisterFirstText);
                bool ok = co_await std::move(refuse_op);
                co_return ok;
            }
            if (std::optional<std::string> wrong = field_type_error(*type, frame)) {
                auto refuse_op = refuse(frame, *wrong);
                bool ok = co_await std::move(refuse_op);
                co_return ok;
            }
        }
        if (type) {
            const std::string_view kind = *type;
            auto step = gesture(kind, frame);
            std::optional<bool> handled = co_await std::move(step);
            if (handled) co_return *handled;
        }
        auto request_op = request(std::move(frame), std::move(permit), big);
        bool ok = co_await std::move(request_op);
        co_return ok;
    }

    // A gesture frame (or "resync"): whether the session goes on, or none
    // when the type is not one of them.
    asio::awaitable<std::optional<bool>> gesture(std::string_view type, const Json& frame) {
        gestures.shows_pages = shows_pages;
        if (type == "view") {
            auto view_op = view(frame);
            bool ok = co_await std::move(view_op);
            co_return ok;
        }
        if (type == "down") {
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::string> answers = gesture_down(gestures, ex, current_page(), frame);
            for (std::string& text : answers) {
                auto writer_op = writer(std::move(text));
                bool ok = co_await std::move(writer_op);
                if (!ok) co_return false;
            }
            co_return true;
        }
        if (type == "up" || type == "cancel") {
            auto ex = co_await asio::this_coro::executor;
            gesture_up(gestures, ex, current_page(), frame, type == "cancel");
            co_return true;
        }
        if (type == "abs" || type == "delta") {
            gesture_fader(gestures, current_page(), frame, type == "delta");
            co_return true;
        }
        if (type == "touch" || type == "release") {
            auto page = current_page();
            gesture_touch(gestures, page.get(), frame, type == "release");
            co_return true;
        }
        if (type == "resync") co_return true;  // served with the session's output
        co_return std::nullopt;
    }

    // "view": the surface shows a page; the page it leaves lets go of what
    // its presses hold.
    asio::awaitable<bool> view(const Json& frame) {
        if (!registered || !shows_pages || !live.served) co_return true;
        const ServedPages& served = *live.served;
        const Json* wanted = json_member(frame, "page_id");
        std::optional<std::size_t> target;
        if (!wanted || wanted->is_null()) {
            target = open_index();
            if (!target) co_return true;
        } else if (wanted->is_string()) {
            target = page_index(served, wanted->get_ref<const std::string&>());
        }
        if (!target) {
            // A page this surface cannot have: it learns the pages there are.
            auto write_op = write(served.doc);
            bool ok = co_await std::move(write_op);
            co_return ok;
        }
        if (shown_index != target) gesture_leave_page(gestures, current_page());
        const std::shared_ptr<const CompiledPage> page = served.pages[*target];
        shown_index = target;
        page_id = page->page_id;
        if (gestures.story->story) gestures.story->story->page_set(*page_id);
        if (!quiet) page_shown_update(hub, session_no, page_id);
        Json rev = nullptr;
        if (!page->rev.empty()) rev = page->rev;
        const Json* have = json_member(frame, "have");
        const bool current = rev.is_string() && have && *have == rev;
        if (!current) {
            auto write_picture_op = write_picture(*page, hello_caps());
            bool ok = co_await std::move(write_picture_op);
            if (!ok) co_return false;
        }
        page_rev = rev;
        Json snapshot = page_id_of(full_picture(*page, hub), *page, true);
        auto write_op = write(snapshot);
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // The touch timer: faders released long enough ago are free again, and
    // the surface's faders go back to the values of the state tree.
    asio::awaitable<bool> touch_expired() {
        if (!gesture_touch_expire(gestures) || !registered) co_return true;
        auto write_op = write_snapshot();
        bool ok = co_await std::move(write_op);
        co_return ok;
    }

    // The earliest release deadline among the touch marks.
    std::optional<SteadyTime> touch_deadline() const {
        std::optional<SteadyTime> earliest;
        for (const auto& [slot, at] : gestures.touch)
            if (at && (!earliest || *at < *earliest)) earliest = at;
        return earliest;
    }
};

// A session on a worker context is handed the tick's messages by its
// context: while it is parked with nothing to do, the shared patches go
// straight on its link and it is not woken at all; anything else wakes it
// with what was taken kept for it, in order.
struct SessionTickMember final : TickMember {
    Session& s;
    BroadcastReceiver<StateBroadcast>& bcast;

    SessionTickMember(Session& session, BroadcastReceiver<StateBroadcast>& rx) : s(session), bcast(rx) {}

    void tick_messages() override {
        if (s.idle && !s.bcast_taken && !s.rest_due && !s.fresh_due) {
            for (;;) {
                auto r = bcast.try_receive();
                if (r.status == BroadcastStatus::empty) return;
                if (r.status == BroadcastStatus::value) {
                    const QuickWrite quick = s.quick_broadcast(*r.value);
                    if (quick == QuickWrite::whole) continue;
                    if (quick == QuickWrite::rest) {
                        s.rest_due = true;
                        break;
                    }
                }
                s.bcast_taken = std::move(r);
                break;
            }
        }
        bcast.readable().notify();
    }
};

// On a worker context the press task and its helpers share the session's
// thread: a frame they send while the session is parked with nothing to do
// goes straight on the link, with no wake and no turn of the session.
struct SessionOutlet final : FrameOutlet {
    Session& s;
    Signal& wake;

    SessionOutlet(Session& session, Signal& w) : s(session), wake(w) {}

    bool take(std::string& text) override {
        if (!s.idle || s.rest_due) return false;
        const QuickWrite quick = s.params.quick_write(text);
        if (quick == QuickWrite::unable) return false;
        if (quick == QuickWrite::rest) {
            s.rest_due = true;
            wake.notify();
        }
        return true;
    }
    bool took_whole() const override { return !s.rest_due; }
};

// Every request type of the Bench, "ping" first: a phone may send only "ping".
constexpr std::array<std::string_view, 52> kRequestTypes = {
    "ping",           "pair_begin",      "pair_decide",      "pair_list",       "pair_waiting",
    "phone_info",     "state_get",       "act",              "press",           "deck_get",
    "deck_put",       "bench_library",   "show_set",         "show_send",       "bench_try",
    "obs_get",        "obs_set",         "deck_export",      "deck_export_show", "deck_read",
    "apps_recent",    "integrations_get", "integrations_set", "app_get",        "app_set",
    "mackie_get",     "mackie_set",      "live_get",         "page_preview",    "bench_log",
    "midi_get",       "midi_set",        "lights_get",       "lights_scan",     "lights_add",
    "lights_remove",  "twitch_get",      "twitch_begin",     "twitch_sign_out", "twitch_open",
    "osc_in_get",     "osc_in_set",      "soundboard_get",   "soundboard_set",  "sound_add",
    "sound_remove",   "web_try",         "calendar_get",     "calendar_add",    "calendar_remove",
    "calendar_open",  "pair_remove",
};

asio::awaitable<void> run_press_task(PressTaskRun run, ChannelReceiver<PressJob> rx, std::shared_ptr<IntegrationHub> hub,
                                     FrameSender out, AnswerSender<bool> done) {
    try {
        auto run_op = run(std::move(rx), std::move(hub), std::move(out));
        co_await std::move(run_op);
    } catch (...) {
        // How the press task ended is not looked at.
    }
    done.send(true);
}

}  // namespace

std::span<const std::string_view> pc_only_request_types() { return kRequestTypes; }

bool is_pc_only_request(std::string_view type) {
    if (type == "ping") return false;
    auto types = pc_only_request_types();
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool hello_shows_pages(const Json& frame) {
    if (!frame.is_object()) return false;
    const Json* caps = json_member(frame, "caps");
    const Json* pages = caps && caps->is_object() ? json_member(*caps, "pages") : nullptr;
    auto n = pages ? json_as_uint(*pages) : std::nullopt;
    return n && *n != 0;
}

asio::awaitable<void> surface_session(ChannelReceiver<WsFrame> frames, std::shared_ptr<Signal> wake,
                                      SurfaceWriter writer, SurfaceSessionParams params, SessionServices services,
                                      BroadcastReceiver<StateBroadcast> bcast) {
    auto ex = co_await asio::this_coro::executor;
    auto hub_handle = services.hub;
    Session s{services, *hub_handle, std::move(writer), std::move(params)};
    s.wake = wake;

    // Start.
    s.key_ok = !s.params.rig_key;
    if (s.params.send_hello && !s.params.rig_key) {
        Json greeting = hello_frame(false);
        auto write_op = s.write(greeting);
        co_await std::move(write_op);  // a failure shows at the next read or write
    }
    DeckViewReceiver deck_rx = s.hub.deck_channel->subscribe(wake);
    s.live = deck_rx.take();
    s.session_no = session_add(s.hub, s.press_book, s.fader_touched);
    // The watch over the phone's link reaches the session from here until
    // it ends; a link already quiet is taken as such at once.
    struct Listen {
        std::shared_ptr<LinkQuiet> quiet;
        void end() {
            if (!quiet) return;
            quiet->changed = nullptr;
            quiet->holding = nullptr;
        }
        ~Listen() { end(); }
    } listen{s.params.quiet};
    if (listen.quiet) {
        listen.quiet->changed = [&s] { s.quiet_changed(); };
        listen.quiet->holding = [&s] { return s.busy(); };
        s.quiet_changed();
    }
    auto [out_tx, out_rx] = make_unbounded_channel<std::string>(ex, wake);
    auto outlet_slot = std::make_shared<FrameOutletSlot>();
    auto answers_out = std::make_shared<AnswersOut>();
    auto [press_tx, press_rx] = make_unbounded_channel<PressJob>(ex);
    s.gestures.press_tx = std::move(press_tx);
    auto [done_tx, done_rx] = make_answer_slot<bool>(ex);
    // An empty task (assigned after the services were made) is the PC's
    // own: a surface's presses always run.
    PressTaskRun press_task = s.svc.press_task ? s.svc.press_task : PressTaskRun(press_task_with_pc);
    asio::co_spawn(ex, run_press_task(std::move(press_task), std::move(press_rx), hub_handle,
                                      FrameSender(out_tx, outlet_slot, answers_out, s.gestures.story),
                                      std::move(done_tx)),
                   asio::detached);
    asio::co_spawn(ex, fader_lane_task(s.gestures.faders, hub_handle, out_tx), asio::detached);
    // Only the press task and its helpers queue frames, and for a phone the
    // results its story hands on from an earlier connection.
    if (s.params.is_phone) s.story_out = out_tx;
    out_tx.reset();

    // Loop over the sources, starting each round at a random one so that a
    // busy source cannot starve the others.
    thread_local std::minstd_rand rng{std::random_device{}()};
    bool out_open = true;
    bool running = true;
    if (s.params.first_frame) {
        Json first = std::move(*s.params.first_frame);
        s.params.first_frame.reset();
        s.hello = first;
        s.shows_pages = hello_shows_pages(first);
        auto register_with_op = s.register_with(first);
        running = co_await std::move(register_with_op);
    }
    // Where the session's context hands it the tick's messages, they skip
    // the wake.
    SessionTickMember tick_member(s, bcast);
    std::optional<std::size_t> worker;
    if (s.params.quick_write && &bcast.readable() == wake.get()) worker = worker_index(ex);
    if (worker) s.hub.tick_fan_out->join(*worker, &tick_member, wake.get());
    SessionOutlet outlet(s, *wake);
    struct Unplug {
        FrameOutletSlot& slot;
        ~Unplug() { slot.outlet = nullptr; }
    } unplug{*outlet_slot};
    if (worker) outlet_slot->outlet = &outlet;
    struct Leave {
        TickFanOut& fan_out;
        const std::optional<std::size_t>& worker;
        TickMember* member;
        ~Leave() {
            if (worker) fan_out.leave(*worker, member);
        }
    } leave{*s.hub.tick_fan_out, worker, &tick_member};
    while (running) {
        if (s.rest_due) {
            s.rest_due = false;
            auto finish_op = s.params.quick_finish();
            running = co_await std::move(finish_op);
            continue;
        }
        if ((s.params.cut && s.params.cut->load()) || s.dropped->load()) break;  // no frame is half written here
        if (s.fresh_due) {
            auto fresh_op = s.fresh_picture();
            running = co_await std::move(fresh_op);
            continue;
        }
        bool progressed = false;
        const std::optional<SteadyTime> touch_due = s.touch_deadline();
        const int start = static_cast<int>(rng() % 5);
        for (int i = 0; i < 5 && running && !progressed; ++i) {
            switch ((start + i) % 5) {
            case 4:
                if (touch_due && *touch_due <= std::chrono::steady_clock::now()) {
                    progressed = true;
                    running = co_await s.touch_expired();
                }
                break;
            case 0: {
                std::optional<DeckView> view;
                WatchStatus status = deck_rx.try_changed(view);
                if (status == WatchStatus::changed) {
                    progressed = true;
                    auto deck_changed_op = s.deck_changed(std::move(*view));
                    running = co_await std::move(deck_changed_op);
                } else if (status == WatchStatus::closed) {
                    running = false;  // the hub is gone
                }
                break;
            }
            case 3: {
                BroadcastRecv<StateBroadcast> r = s.bcast_taken ? std::move(*s.bcast_taken) : bcast.try_receive();
                s.bcast_taken.reset();
                if (r.status == BroadcastStatus::closed) {
                    running = false;
                } else if (r.status == BroadcastStatus::lagged) {
                    progressed = true;
                    bcast = bcast.resubscribe();  // the whole backlog is dropped
                    auto lagged_op = s.lagged(r.missed);
                    running = co_await std::move(lagged_op);
                } else if (r.status == BroadcastStatus::value) {
                    progressed = true;
                    const QuickWrite quick = s.quick_broadcast(*r.value);
                    if (quick == QuickWrite::rest) {
                        auto finish_op = s.params.quick_finish();
                        running = co_await std::move(finish_op);
                    } else if (quick == QuickWrite::unable) {
                        auto broadcast_op = s.broadcast(std::move(*r.value));
                        running = co_await std::move(broadcast_op);
                    }
                }
                break;
            }
            case 1:
                if (out_open) {
                    std::optional<std::string> text;
                    switch (out_rx.try_receive(text)) {
                    case TryReceive::value: {
                        progressed = true;
                        auto writer_op = s.writer(std::move(*text));
                        running = co_await std::move(writer_op);
                        break;
                    }
                    case TryReceive::closed: out_open = false; break;  // set aside; the others go on
                    case TryReceive::empty: break;
                    }
                }
                break;
            case 2: {
                std::optional<WsFrame> f;
                switch (frames.try_receive(f)) {
                case TryReceive::value: {
                    progressed = true;
                    auto surface_frame_op = s.surface_frame(std::move(*f));
                    running = co_await std::move(surface_frame_op);
                    break;
                }
                case TryReceive::closed: running = false; break;  // the stream ended or failed
                case TryReceive::empty: break;
                }
                break;
            }
            }
        }
        if (running && !progressed) {
            // Nothing is queued or half written: every answer handed over is
            // on the link.
            answers_out->all_written();
            // The touch timer is armed only while a released fader lingers.
            std::optional<SignalTimer> touch_timer;
            if (touch_due) touch_timer.emplace(ex, wake, *touch_due - std::chrono::steady_clock::now());
            s.idle = true;
            co_await wake->wait();
            s.idle = false;
        }
    }

    // End: let go of held controls that ask for it, close the press queue
    // and wait for the press task, then leave the table.
    listen.end();
    outlet_slot->outlet = nullptr;
    s.story_end();
    s.story_out.reset();
    gesture_link_lost(s.gestures, s.current_page());
    s.gestures.press_tx.reset();
    s.gestures.faders->close();  // moves already handed on still run
    {
        auto done_op = done_rx.wait(std::chrono::hours(24 * 365));
        co_await std::move(done_op);
    }
    session_remove(s.hub, s.session_no);
    s.log_spells_end();
}

}  // namespace morvik
