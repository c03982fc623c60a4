/*
 * Answers ClientQuery commands over a raw TCP test server, following a script of settings. Each
 * connection copies the script when it starts, picks one of the misbehaving modes or greets, then
 * reads a line, records it and replies, until the client leaves or quits. The script and the
 * recorded commands are shared between connections under one mutex.
 */
#include "support/peers/fake_teamspeak.hpp"

namespace morvik::test {

namespace {

// One line without its LF; false once the client is gone.
bool read_line(RawConn& c, std::string& line) {
    line.clear();
    // Reads byte by byte so that nothing after the LF is consumed. A last line cut off before its
    // LF is not reported.
    for (;;) {
        std::string b = c.read_exact(1);
        if (b.empty()) return false;
        if (b[0] == '\n') return true;
        line += b;
    }
}

}  // namespace

FakeTeamspeak::FakeTeamspeak(FakeTeamspeakScript script)
    : script_(std::move(script)), server_([this](RawConn& c) { serve(c); }) {}

// Connections already being served keep their copy; the new script counts from the next one.
void FakeTeamspeak::script(FakeTeamspeakScript s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
}

std::vector<std::string> FakeTeamspeak::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}

void FakeTeamspeak::serve(RawConn& c) {
    FakeTeamspeakScript s;
    {
        std::lock_guard lk(mu_);
        s = script_;
    }
    // `silent` wins over `foreign`, and both win over `endless`.
    if (s.silent) {
        c.wait_client_gone();
        return;
    }
    if (s.foreign) {
        for (int i = 0; i < 8; ++i) c.send("SSH-2.0-something line " + std::to_string(i) + "\r\n");
        c.wait_client_gone();
        return;
    }
    c.send("TS3 Client\n\rWelcome to the TeamSpeak 3 ClientQuery interface, type \"help\" for a list of commands.\n\r"
           "Use the \"auth\" command to authenticate yourself.\n\rselected schandlerid=1\n\r");
    if (s.endless) {
        std::string chunk(64 * 1024, 'x');
        while (c.send(chunk)) {
        }
        return;
    }
    auto reply = [&](const std::string& body, const std::string& error) {
        // Builds the notification, body and status as one string, so that they go out in a single
        // send.
        std::string out;
        if (s.notify) out += "notifytalkstatuschange schandlerid=1 status=1\n\r\n\r";
        if (!body.empty()) out += body + "\n\r";
        out += error + "\n\r";
        c.send(out);
    };
    const std::string ok = "error id=0 msg=ok";
    bool authed = false;
    std::string line;
    while (read_line(c, line)) {
        {
            std::lock_guard lk(mu_);
            // Recorded before the reply, so a client that has its answer can rely on commands()
            // holding the line.
            commands_.push_back(line);
        }
        if (line.starts_with("auth apikey=")) {
            // The prefix is 12 characters long. A later wrong key takes the access away again.
            authed = line.substr(12) == s.api_key;
            reply("", authed ? ok : "error id=520 msg=invalid\\sapikey");
        } else if (!authed) {
            reply("", "error id=1796 msg=currently\\snot\\spossible");
        } else if (line == "whoami") {
            if (s.on_server) reply("clid=" + s.clid + " cid=1", ok);
            else reply("", "error id=1794 msg=not\\sconnected");
        } else if (line.starts_with("clientvariable clid=")) {
            // With clid "5" the state is 63 characters. For a `long_state` of 100 the padding is
            // 31 x's: 63 + 5 for " pad=" + 31 is 99, and the leading CR makes 100. Lengths up to 8
            // above the state add no padding.
            std::string state = "clid=" + s.clid + " client_input_muted=" + (s.mic ? "1" : "0") +
                                " client_output_muted=" + (s.speakers ? "1" : "0") + " client_away=" + (s.away ? "1" : "0");
            // As the client reads it, the line starts with the CR that ends
            // the line before ("\n\r").
            if (s.long_state > state.size() + 8) state += " pad=" + std::string(s.long_state - state.size() - 6, 'x');
            reply(state, ok);
        } else if (line.starts_with("clientupdate ")) {
            reply("", s.refuse_update ? "error id=1 msg=refused" : ok);
        } else if (line == "quit") {
            c.close();
            return;
        } else {
            reply("", "error id=256 msg=command\\snot\\sfound");
        }
    }
}

}  // namespace morvik::test
