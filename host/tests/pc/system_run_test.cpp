// The async runner of the PC verbs over recording fakes: the check first,
// then each verb's work on the pool of blocking threads.
#include <gtest/gtest.h>


#include "core/blocking.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "state/state.hpp"
#include "support/fake_desktop.hpp"
#include <boost/asio/executor_work_guard.hpp>

#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using Lines = std::vector<std::vector<std::string>>;
using Trace = std::vector<std::string>;

// Keeps the fakes and the state across runs, so a test can make several calls and then compare one
// combined log. The order of the fields matters: rt is built from fakes and pool, and members are
// initialised in the order they are declared.
struct Runner {
    FakeDesktop fakes;
    std::shared_ptr<BlockingPool> pool = blocking_pool_new(2);
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    PcRuntime rt{std::make_shared<PcDeps>(PcDeps{fakes.desktop(), std::make_shared<PasteRestore>()}),
                 pool};
    // Points at a local of run, so it may be followed only by code that runs during a run, such as
    // a fake's callback.
    boost::asio::io_context* current = nullptr;  // the loop of the run under way

    // The error text, or "" for success.
    std::string run(std::string id, const char* settings) {
        // Filled through a pointer by the coroutine, which must therefore be finished before this
        // function returns.
        std::string out;
        // A loop and a pool per run; the loop outlives the pool, whose threads
        // finish on its executor, and waits for the job while the pool runs it.
        boost::asio::io_context ioc;
        current = &ioc;
        // Each run ends by shutting its pool down, so the next one needs a new pool before it can
        // start a job.
        rt.pool = blocking_pool_new(2);
        // While a job is on a pool thread the loop may have nothing of its own to do. The guard
        // keeps it from ending then, which would leave the coroutine waiting for good.
        auto work = boost::asio::make_work_guard(ioc);
        run_async(ioc, go(std::move(id), Json::parse(settings), &out));
        rt.pool->shutdown();
        return out;
    }

private:
    // Takes the id and settings by value, since a coroutine's reference parameters could outlive
    // what they refer to once it is suspended.
    boost::asio::awaitable<void> go(std::string id, Json settings, std::string* out) {
        auto job = run_system_verb(std::move(id), std::move(settings), state, rt);
        // An awaitable can only be moved, so the named job has to be moved into the co_await.
        Status r = co_await std::move(job);
        *out = r ? std::string() : r.error().message();
    }
};

TEST(RunSystemVerb, ChecksBeforeAnythingHappens) {
    Runner r;
    EXPECT_EQ(r.run("system.mouse", R"({"do":"click","amount":0})"), "scroll 1 to 50 steps");
    // This wait is valid for the settings check, 10 ms being in range, but the runner has no work
    // for it and answers as for an unknown verb.
    EXPECT_EQ(r.run("deck.wait", R"({"ms":10})"), "'deck.wait' is not one of this PC's own actions");
    // An amount of 0 is refused even for a click that doesn't use it, and the refusal comes before
    // any mouse event.
    EXPECT_TRUE(r.fakes.mouse->log.empty());
}

TEST(RunSystemVerb, OpensWithABrowserAProgramOrTheDefaultHandler) {
    Runner r;
    // Blanks around the address go, the one inside stays, and the address is passed as a single
    // argument. With a named browser the args are not passed on.
    EXPECT_EQ(r.run("system.open", R"({"target":" https://x.org/a b ","browser":"edge","args":"--ignored"})"), "");
    EXPECT_EQ(r.run("system.open", R"({"target":"https://x.org","browser":"default"})"), "");
    // This run and the one before end at the default handler, not in a spawned program, and the
    // address keeps its capitals.
    EXPECT_EQ(r.run("system.open", R"({"target":"HTTPS://x.org","browser":"firefox"})"), "");
    EXPECT_EQ(r.run("system.open", R"({"target":"/usr/bin/gimp","args":"-a  \"b c\""})"), "");
    // The args of a program are split by the shell's rules, so the quoted b c arrives as one
    // argument without its quotes.
    EXPECT_EQ(r.fakes.processes->spawned,
              (Lines{{"microsoft-edge", "https://x.org/a b"}, {"/usr/bin/gimp", "-a", "b c"}}));
    EXPECT_EQ(r.fakes.processes->opened, (Trace{"https://x.org", "HTTPS://x.org"}));

    // A browser that can't be found gets advice to choose another; any other program gets its name
    // and the system's reason.
    r.fakes.processes->missing_programs = {"brave-browser", "nothere"};
    EXPECT_EQ(r.run("system.open", R"({"target":"https://x.org","browser":"brave"})"),
              "Brave Browser isn't on your PC. Choose another browser for this button.");
    EXPECT_EQ(r.run("system.open", R"({"target":"nothere","args":"x"})"),
              "could not start nothere: No such file or directory");
    // The message shows the target without its outer blanks but with ~ as written.
    r.fakes.processes->refuse_open = "xdg-open found no program for it (status 3)";
    EXPECT_EQ(r.run("system.open", R"({"target":" ~/a.odt "})"),
              "could not open ~/a.odt: xdg-open found no program for it (status 3)");
}

TEST(RunSystemVerb, ClosesByProgramNameAndForcesOnRequest) {
    Runner r;
    // The two names differ only in case, which shows what is handed to the process layer: the
    // ending .EXE is removed, but the capitals stay.
    r.fakes.processes->running = {{"notepad", 1}, {"Notepad", 2}};
    EXPECT_EQ(r.run("system.close", R"({"app":"notepad"})"), "");
    EXPECT_EQ(r.run("system.close", R"({"app":"Notepad.EXE","how":"force"})"), "");
    // Either setting, how or force, asks for a forced close. The request for gimp is logged as
    // well, since the failure is known only after trying.
    EXPECT_EQ(r.run("system.close", R"({"app":"gimp","force":true})"), "gimp did not close (is it running?)");
    EXPECT_EQ(r.fakes.processes->closed,
              (std::vector<std::pair<std::string, bool>>{{"notepad", false}, {"Notepad", true}, {"gimp", true}}));
}

TEST(RunSystemVerb, MouseClicksMovesAndScrolls) {
    Runner r;
    using E = MouseEvent;
    // The log holds plain integers, so the buttons are converted once here.
    const int L = int(MouseButton::Left), R = int(MouseButton::Right);
    EXPECT_EQ(r.run("system.mouse", R"({"do":"double_click"})"), "");
    // In a wheel event the first number is the axis, 1 for up and down and 0 for sideways, and the
    // second the signed steps. Down by 5 is {1, 5} and left by 2 is {0, -2}.
    EXPECT_EQ(r.run("system.mouse", R"({"do":"scroll_down","amount":5})"), "");
    EXPECT_EQ(r.run("system.mouse", R"({"do":"scroll_left","amount":"2"})"), "");
    // The move has to come before the press, or the click would land where the pointer was. The y
    // given as text with blanks is read as 30.
    EXPECT_EQ(r.run("system.mouse", R"({"do":"move_click","x":-20,"y":" 30 "})"), "");
    EXPECT_EQ(r.run("system.mouse", R"({"do":"right_click"})"), "");
    EXPECT_EQ(r.fakes.mouse->log, (std::vector<E>{{E::Down, L}, {E::Up, L}, {E::Down, L}, {E::Up, L},
                                                 {E::Wheel, 1, 5}, {E::Wheel, 0, -2},
                                                 {E::Move, -20, 30}, {E::Down, L}, {E::Up, L},
                                                 {E::Down, R}, {E::Up, R}}));
    r.fakes.mouse->refuse_input = true;
    EXPECT_EQ(r.run("system.mouse", R"({"do":"click"})"), "could not use the mouse: the pointer is grabbed");
    // Events are still refused as well, but opening comes first, so its error is the one reported.
    r.fakes.mouse->refuse_open = "there is no X display (DISPLAY is not set)";
    EXPECT_EQ(r.run("system.mouse", R"({"do":"click"})"),
              "this PC refused sent keys: there is no X display (DISPLAY is not set)");
}

TEST(RunSystemVerb, MediaKeysPowerAndHotkeys) {
    Runner r;
    EXPECT_EQ(r.run("system.media", R"({"key":"next"})"), "");
    EXPECT_EQ(r.run("system.media", R"({"key":"volume_down"})"), "");
    EXPECT_EQ(r.run("system.hotkey", R"({"keys":"ctrl+z"})"), "");
    // Here d is down and u is up, with # before a key code in hex. The modifier goes down first
    // and up last, so that z is pressed while it is held.
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"d:#b0", "u:#b0", "d:#ae", "u:#ae", "d:#11", "d:z", "u:z", "u:#11"}));
    EXPECT_EQ(r.run("system.power", R"({"do":"lock"})"), "");
    EXPECT_EQ(r.run("system.power", R"({"do":"screen_off"})"), "");
    r.fakes.power->refuse = "the display refused to turn its screens off";
    EXPECT_EQ(r.run("system.power", R"({"do":"sleep"})"), "the display refused to turn its screens off");
    // The refused sleep is in the list too: the call was made, and its error is passed on
    // unchanged.
    EXPECT_EQ(r.fakes.power->calls, (Trace{"lock", "screen_off", "sleep"}));
}

TEST(RunSystemVerb, KeysRunOnlyIntoTheNamedAppInFront) {
    Runner r;
    // The app is matched by the last part of the program's path, so Foo.EXE in the settings finds
    // /usr/bin/foo.
    r.fakes.windows->windows = {{4, "/usr/bin/foo"}};
    r.fakes.windows->front = 4;
    EXPECT_EQ(r.run("system.keys", R"({"keys":"a","app":"Foo.EXE","gap_ms":0})"), "");
    // One key makes two entries, down and up. The count is still two after the refused run, which
    // proves that no key was sent.
    EXPECT_EQ(r.fakes.keyboard->trace().size(), 2u);
    r.fakes.windows->front.reset();
    EXPECT_EQ(r.run("system.keys", R"({"keys":"a","app":"foo","app_name":"Foo Editor"})"),
              "Foo Editor isn't in front, so nothing was pressed.");
    EXPECT_EQ(r.fakes.keyboard->trace().size(), 2u);
}

TEST(RunSystemVerb, TheFrontAppOfKeysIsAskedOffTheAsyncThreads) {
    Runner r;
    r.fakes.windows->windows = {{4, "/usr/bin/foo"}};
    r.fakes.windows->front = 4;
    std::vector<bool> on_async_thread;
    // The fake calls this on whichever thread asks for the front window, and the executor knows
    // whether that thread is running the loop.
    r.fakes.windows->on_foreground = [&] {
        on_async_thread.push_back(r.current->get_executor().running_in_this_thread());
    };
    EXPECT_EQ(r.run("system.keys", R"({"keys":"a","app":"foo","gap_ms":0})"), "");
    // Comparing the whole list also fails if the question was never asked or was asked twice.
    EXPECT_EQ(on_async_thread, std::vector<bool>{false});
}

TEST(RunSystemVerb, FocusAndWindowGoThroughTheWindowSystem) {
    Runner r;
    r.fakes.windows->windows = {{4, "/usr/bin/foo", {0, 0, 10, 10}}};
    // The work area is 100 by 50, so the bottom half starts at y 25 and is 25 high. The window's
    // own size of 10 by 10 plays no part.
    r.fakes.windows->work_areas = {{true, 0, 0, 100, 50}};
    EXPECT_EQ(r.run("system.focus", R"({"app":"Foo"})"), "");
    EXPECT_EQ(r.run("system.window", R"({"app":"foo","place":"bottom"})"), "");
    EXPECT_EQ(r.fakes.windows->calls, (Trace{"activate 4", "move 4 0 25 100 25"}));
}

TEST(RunSystemVerb, TextIsTypedOrPasted) {
    Runner r;
    EXPECT_EQ(r.run("system.text", R"({"text":"hi\tthere"})"), "");
    // Typed text reaches the keyboard as one piece, tab included, and not as separate key presses.
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"t:hi\tthere"}));
    EXPECT_EQ(r.run("system.text", R"({"text":"p","how":"paste"})"), "");
    // The pasted text is still on the clipboard when the run returns.
    EXPECT_EQ(r.fakes.clipboard->text(), "p");
}

TEST(RunSystemVerb, FileReadStoresTheLineUnderItsTextKey) {
    Runner r;
    TempDir dir;
    std::string path = (dir.path() / "n.txt").string();
    // Published first because the file's text names this key in braces and is filled in from the
    // state.
    r.state->with([](StateTree& t) { state_publish(t, "obs.scene", "Intro"); });
    // Without a "do" the verb writes. The path is pasted into the JSON as it is, which works as
    // long as it has no quotes or backslashes.
    std::string write = R"({"path":")" + path + R"(","text":"scene {obs.scene}"})";
    EXPECT_EQ(r.run("system.file", write.c_str()), "");
    std::string read = R"({"do":"read","path":")" + path + R"(","save":"scene"})";
    EXPECT_EQ(r.run("system.file", read.c_str()), "");
    // The copy is made inside the callback; a key that isn't there gives null and fails the
    // comparison below.
    auto stored = r.state->with([](StateTree& t) { return state_get(t, "text.scene") ? *state_get(t, "text.scene") : Json(); });
    EXPECT_EQ(stored, "scene Intro");
    // The added x names a file that doesn't exist, and the message shows only the file's name, not
    // the folder.
    std::string gone = R"({"do":"read","path":")" + path + R"(x","save":"scene"})";
    EXPECT_EQ(r.run("system.file", gone.c_str()), "n.txtx isn't there now. Check the button in Morvik Deck on your PC.");
}

TEST(RunSystemVerb, NotifyFillsBothTextsAndReturnsAtOnce) {
    Runner r;
    r.state->with([](StateTree& t) { state_publish(t, "obs.scene", "Intro"); });
    EXPECT_EQ(r.run("system.notify", R"({"title":"{obs.scene}","text":"now {obs.scene}"})"), "");
    // The popup may come after the run has returned, so this looks up to 100 times, 10 ms apart,
    // for about a second at most.
    for (int i = 0; i < 100 && r.fakes.notifier->all().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stops the test here if no popup came, because the lines below index into the list.
    ASSERT_EQ(r.fakes.notifier->all().size(), 1u);
    EXPECT_EQ(r.fakes.notifier->all()[0].title, "Intro");
    EXPECT_EQ(r.fakes.notifier->all()[0].text, "now Intro");
}

}  // namespace
}  // namespace morvik
