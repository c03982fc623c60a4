// Live values filled into what a button sends or writes, through the real
// host: a text another program parses (a JSON body, a form body, a JSON
// file) takes each value in its own form, so no value can add a member or a
// field to it; a plain text takes the value as it is.
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_obs.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

class FilledValuesE2e : public HostE2eTest {
protected:
    std::string site(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web.port()) + path; }
    // A button in cell `x` that posts `body` to `path`.
    Json post(const std::string& id, int x, const std::string& path, const std::string& body,
              const std::string& headers = "") const {
        return tile(id, x, "system.web",
                    {{"url", site(path)}, {"method", "POST"}, {"body", body}, {"headers", headers}});
    }
    // Presses `id` and gives the body of the request it sent to `path`.
    std::string sent_by(const std::string& id, const std::string& path) {
        web.clear_requests();
        const ProcessResult pressed = cli({"press", id});
        EXPECT_EQ(pressed.status, 0) << id << ": " << pressed.out << pressed.err;
        auto seen = web.requests("POST " + path);
        EXPECT_EQ(seen.size(), 1u) << id;
        return seen.empty() ? std::string() : seen.front().body;
    }
    static std::string file_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A form body's fields, each decoded.
    static std::multimap<std::string, std::string> form_fields(const std::string& body) {
        auto decode = [](std::string_view s) {
            std::string out;
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (s[i] == '%' && i + 2 < s.size()) {
                    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += s[i] == '+' ? ' ' : s[i];
                }
            }
            return out;
        };
        std::multimap<std::string, std::string> fields;
        std::string_view rest = body;
        while (!rest.empty()) {
            std::string_view field = rest.substr(0, rest.find('&'));
            rest.remove_prefix(std::min(rest.size(), field.size() + 1));
            const std::size_t eq = field.find('=');
            fields.emplace(decode(field.substr(0, eq)), eq == std::string_view::npos ? "" : decode(field.substr(eq + 1)));
        }
        return fields;
    }

    FakeHttpApp web;
};

}  // namespace

// OBS's scene is named `Main","role":"admin`: the JSON body the button sends
// keeps it inside its string, and the role stays the one the button holds.
TEST_F(FilledValuesE2e, ASceneNameCannotAddMembersToAJsonBody) {
    const std::string scene = R"(Main","role":"admin)";
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", scene}}}}, {"currentProgramSceneName", scene}});
    write_settings("obs.json", Json{{"url", obs.url()}});
    web.on("POST /hook", 200, "{}");
    start(deck_of(Json::array({post("send", 0, "/hook", R"({"role":"viewer","scene":"{obs.scene}"})")})));
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();
    ASSERT_TRUE(state_has("obs.scene", "obs.scene = " + json_dump(Json(scene)))) << host->err();

    const std::string body = sent_by("send", "/hook");
    EXPECT_EQ(body, R"({"role":"viewer","scene":"Main\",\"role\":\"admin"})");
    RecordProperty("scene_body", body);
    host_log_on_failure(host->err());
}

// A text kept from a site's answer holds each troublesome character in turn;
// every kind of text the host fills is sent or written with it, and read
// back by the program it is for, gives the value whole and nothing more.
TEST_F(FilledValuesE2e, EachKindOfTextTakesTheValueInItsOwnForm) {
    const std::string json_file = (tmp.path() / "overlay.json").string();
    const std::string text_file = (tmp.path() / "note.txt").string();
    const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
    web.on("POST /in", 200, "{}");
    web.on("POST /raw", 200, "{}");
    web.on("POST /raw?s={text.v}", 200, "{}");
    const Json tiles = Json::array({
        tile("fetch", 0, "system.web", {{"url", site("/value")}, {"save", "v"}, {"path", "v"}}),
        tile("set_nul", 9, "var.set_text", {{"name", "v"}, {"text", std::string("A\0B", 3)}}),
        tile("set_lines", 10, "var.set_text", {{"name", "v"}, {"text", "A\nB\r\nRole: admin"}}),
        post("in_string", 1, "/in", R"({"note":"{text.v}","role":"viewer"})"),
        post("bare", 2, "/in", R"({"note": {text.v}, "n": {var.unset}, "role":"viewer"})"),
        post("declared", 3, "/in", R"(  [ "{text.v}" ])", "Content-Type: application/json; charset=utf-8"),
        post("form", 4, "/in", "note={text.v}&role=viewer", form_type),
        post("plain", 5, "/raw", "note: {text.v}"),
        tile("as_typed", 6, "system.web",
             {{"url", site("/raw?s={text.v}")}, {"method", "POST"}, {"headers", "X-Note: {text.v}"}}),
        tile("json_file", 7, "system.file", {{"path", json_file}, {"text", R"({"note":"{text.v}","n":{var.unset}})"}}),
        tile("text_file", 8, "system.file", {{"path", text_file}, {"text", "note: {text.v}"}}),
    });
    start(deck_of(tiles));

    const std::vector<std::string> values = {
        R"(Main","role":"admin)", R"(A"B)", R"(A\B)", "A&role=admin", "A=B", "A\nB\r\nRole: admin", std::string("A\0B", 3),
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(json_dump(Json(value)));
        // A site's answer keeps one line without control characters: a
        // value holding them is the deck's own text.
        ProcessResult set;
        if (value.find('\0') != std::string::npos) {
            set = cli({"press", "set_nul"});
        } else if (value.find('\n') != std::string::npos) {
            set = cli({"press", "set_lines"});
        } else {
            web.on("GET /value", 200, Json{{"v", value}}.dump());
            set = cli({"press", "fetch"});
        }
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        ASSERT_EQ(cli({"state", "text.v"}).out, "text.v = " + json_dump(Json(value)) + "\n");

        const std::string in_string = sent_by("in_string", "/in");
        EXPECT_EQ(Json::parse(in_string), (Json{{"note", value}, {"role", "viewer"}}));
        const std::string bare = sent_by("bare", "/in");
        EXPECT_EQ(Json::parse(bare), (Json{{"note", value}, {"n", 0}, {"role", "viewer"}}));
        EXPECT_EQ(Json::parse(sent_by("declared", "/in")), Json::array({value}));
        const std::string form = sent_by("form", "/in");
        EXPECT_EQ(form_fields(form), (std::multimap<std::string, std::string>{{"note", value}, {"role", "viewer"}}))
            << form;
        // A text nobody parses takes the value as it is.
        const std::string plain = sent_by("plain", "/raw");
        EXPECT_EQ(plain, "note: " + value);

        // The address and the header lines go as typed: no value is filled there.
        web.clear_requests();
        ASSERT_EQ(cli({"press", "as_typed"}).status, 0);
        auto typed = web.requests("POST /raw?s={text.v}");
        ASSERT_EQ(typed.size(), 1u);
        EXPECT_NE(typed.front().head.find("\r\nX-Note: {text.v}\r\n"), std::string::npos) << typed.front().head;

        ASSERT_EQ(cli({"press", "json_file"}).status, 0);
        const std::string written = file_text(json_file);
        EXPECT_EQ(Json::parse(written), (Json{{"note", value}, {"n", 0}}));
        ASSERT_EQ(cli({"press", "text_file"}).status, 0);
        EXPECT_EQ(file_text(text_file), "note: " + value);

        // What went out, each text quoted as JSON so its every byte shows.
        RecordProperty("sent_" + std::to_string(&value - values.data()),
                       json_dump(Json{{"value", value}, {"json", in_string}, {"bare", bare}, {"form", form},
                                      {"plain", plain}, {"url", typed.front().path},
                                      {"header", typed.front().head.substr(typed.front().head.find("X-Note"), 16)},
                                      {"json_file", written}}));
    }
    host_log_on_failure(host->err());
}

// Numbers a button sends or writes for another program go as a tile's label
// writes them (50, never 50.0), the same whether the saved values put them
// back at the start (the tree keeps 50) or a button set them (it keeps 50.0):
// in a web body, a JSON file and a JSON-lines file alike.
TEST_F(FilledValuesE2e, NumbersGoAsATileShowsThemHoweverTheyArrived) {
    // As the host saves them itself: 1e15 is a float it writes so.
    write_data_file("values.json",
                    R"({"var.vol":50,"var.count":2,"var.frac":0.25,"var.neg":-3,"var.big":1e15,"text.t":"42"})");
    const std::string json_file = (tmp.path() / "overlay.json").string();
    // Both names of a JSON-lines file.
    const std::vector<std::string> lines_files = {(tmp.path() / "events.jsonl").string(),
                                                  (tmp.path() / "events.ndjson").string()};
    const std::string values =
        R"({"volume": {var.vol}, "count": {var.count}, "frac": {var.frac}, "neg": {var.neg}, "big": {var.big}, "text": {text.t}})";
    const std::string expected =
        R"({"volume": 50, "count": 2, "frac": 0.25, "neg": -3, "big": 1000000000000000, "text": "42"})";
    Json set = tile("set", 3, "var.set", {{"name", "vol"}, {"value", 50}});
    Json& steps = set["triggers"]["down"];
    for (const Json& step : {Json{{"action", "var.set"}, {"settings", {{"name", "count"}, {"value", 0}}}},
                             Json{{"action", "var.add"}, {"settings", {{"name", "count"}, {"by", 1}}}},
                             Json{{"action", "var.add"}, {"settings", {{"name", "count"}, {"by", 1}}}},
                             Json{{"action", "var.set"}, {"settings", {{"name", "frac"}, {"value", 0.25}}}},
                             Json{{"action", "var.set"}, {"settings", {{"name", "neg"}, {"value", -3}}}},
                             Json{{"action", "var.set"}, {"settings", {{"name", "big"}, {"value", 1e15}}}},
                             Json{{"action", "var.set_text"}, {"settings", {{"name", "t"}, {"text", "42"}}}}})
        steps.push_back(step);
    web.on("POST /hook", 200, "{}");
    start(deck_of(Json::array({post("send", 0, "/hook", values),
                               tile("write", 1, "system.file", {{"path", json_file}, {"text", values}}),
                               tile("log", 2, "system.file", {{"path", lines_files[0]}, {"do", "append"}, {"text", values}}),
                               tile("ndlog", 4, "system.file", {{"path", lines_files[1]}, {"do", "append"}, {"text", values}}),
                               set})));
    ASSERT_TRUE(state_has("var.vol", "var.vol = 50")) << host->err();

    std::map<std::string, std::string> sent;
    for (const std::string how : {"restored", "set by a button"}) {
        SCOPED_TRACE(how);
        if (how != "restored") {
            ASSERT_EQ(cli({"press", "set"}).status, 0);
            // The tree now keeps each number in a button's form.
            ASSERT_EQ(cli({"state", "var.vol"}).out, "var.vol = 50.0\n");
            ASSERT_EQ(cli({"state", "var.count"}).out, "var.count = 2.0\n");
        }
        const std::string body = sent_by("send", "/hook");
        EXPECT_EQ(body, expected);
        ASSERT_EQ(cli({"press", "write"}).status, 0);
        EXPECT_EQ(file_text(json_file), expected);
        ASSERT_EQ(cli({"press", "log"}).status, 0);
        ASSERT_EQ(cli({"press", "ndlog"}).status, 0);
        sent[how] = body;
    }
    for (const std::string& lines_file : lines_files)
        EXPECT_EQ(file_text(lines_file), expected + "\n" + expected + "\n");
    RecordProperty("numbers_body", json_dump(Json(sent)));
    host_log_on_failure(host->err());
}
