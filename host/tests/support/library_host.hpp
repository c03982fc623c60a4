#pragma once
// The real host for the library's end-to-end tests: a temporary data folder
// (settings files written before the start), a fake engine, and
// "bench_library" asked over a surface session.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/library_fixture.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {

class LibraryHostTest : public testing::Test {
protected:
    void write_settings(const std::string& file, const Json& json) {
        std::filesystem::create_directories(tmp.path() / "data");
        std::ofstream(tmp.path() / "data" / file) << json.dump();
    }
    void start(const std::string& deck = "") {
        auto started = host_start(tmp.path(), engine.url(), deck);
        host = std::move(started.process);
        ASSERT_NE(started.port, 0) << host->err();
        port = started.port;
        client = std::make_unique<SurfaceClient>(started.port);
        ASSERT_TRUE(client->next());  // hello
    }
    // One Bench request over the session; its reply, or null when none came.
    Json ask(Json request) {
        const int q = ++qid;
        request["qid"] = q;
        client->send(json_dump(request));
        const std::string re = "\"re\":" + std::to_string(q);
        for (;;) {
            auto f = client->next(std::chrono::seconds(10));
            if (!f) return Json();
            if (f->text.find(re) != std::string::npos) return json_try_parse(f->text).value_or(Json());
        }
    }
    Json library() { return ask(Json{{"t", "bench_library"}}); }
    // The library once `ready` holds for it (asked again for up to 20 s),
    // else the last one asked.
    Json library_when(const std::function<bool(const Json&)>& ready) {
        Json doc;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !ready(doc = library()) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return doc;
    }
    static Json group(const Json& doc, std::string_view id) { return by_id(doc.value("groups", Json::array()), id); }

    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::unique_ptr<SurfaceClient> client;
    uint16_t port = 0;
    int qid = 0;
};

}  // namespace morvik::test
