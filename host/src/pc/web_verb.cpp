/*
 * Turns a button's web settings into a checked WebRequestArgs, builds the HTTP/1.1 bytes from it
 * and judges the status line that comes back. web_request_verb_args stops at the first broken
 * rule, and the other functions take its result as given without checking it again. The body may
 * hold placeholders: web_body_form tells how their values are to be written, while
 * web_request_bytes sends and counts the body exactly as it stands, so any filling comes before
 * that call. Nothing here opens a connection or keeps a request between calls.
 */
#include "pc/web_verb.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/webjson.hpp"
#include "pc/pctools.hpp"

namespace morvik {

namespace {

// The reference points into `settings` or at the static empty string, so a view taken from it is
// valid only while the settings live.
const std::string& text_setting(const Json& settings, std::string_view name) {
    static const std::string empty;
    const std::string* s = json_member_str(settings, name);
    return s ? *s : empty;
}

bool has_space_or_control(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        char32_t c = utf8_next(s, i);
        if (is_control(c) || is_unicode_space(c)) return true;
    }
    return false;
}

bool header_name_ok(std::string_view name) {
    // Only ASCII passes the loop below, so 64 bytes is also 64 characters.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// The limit counts characters, not bytes. Control characters are refused because web_request_bytes
// writes the value into the head as it is, where a line break would start another header.
bool header_value_ok(std::string_view value) {
    if (char_count(value) > 1000) return false;
    size_t i = 0;
    while (i < value.size())
        if (is_control(utf8_next(value, i))) return false;
    return true;
}

}  // namespace

Result<WebRequestArgs> web_request_verb_args(const Json& settings) {
    WebRequestArgs a;
    const std::string* method = json_member_str(settings, "method");
    // Case does not matter: "post" becomes "POST". Without a method the request is a GET.
    a.method = method ? unicode_upper(*method) : "GET";
    if (a.method != "GET" && a.method != "PUT" && a.method != "POST" && a.method != "PATCH" && a.method != "DELETE")
        return fail("a web request is GET, POST, PUT, PATCH or DELETE");

    std::string_view url = trim_space(text_setting(settings, "url"));
    if (url.empty()) return fail("type the web address this button sends to");
    // A space inside the address would split the request line that web_request_bytes builds from
    // the path.
    if (url.size() > 2048 || has_space_or_control(url)) return fail("that web address has a space or is too long");
    std::string_view rest;
    if (url.starts_with("https://")) {
        a.https = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return fail("a web address starts with http:// or https://");
    }
    size_t cut = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, cut);
    if (cut == std::string_view::npos)
        a.path = "/";
    else if (rest[cut] == '/')
        a.path = std::string(rest.substr(cut));
    else
        a.path = "/" + std::string(rest.substr(cut));
    if (size_t hash = a.path.find('#'); hash != std::string::npos) a.path.resize(hash);
    if (authority.find('@') != std::string_view::npos) return fail("a web address here may not carry a name and password");

    std::optional<std::string_view> port_text;
    if (authority.starts_with('[')) {
        // An IPv6 literal has colons of its own, so the port is looked for only behind the closing
        // bracket: "[::1]:8080" gives the host "::1" and the port text "8080".
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("that web address is not complete");
        a.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(authority.substr(0, colon));
        port_text = authority.substr(colon + 1);
    } else {
        a.host = std::string(authority);
    }
    // The scheme's default port stands unless the address names one.
    a.port = a.https ? 443 : 80;
    if (a.host.empty()) return fail("that web address has no site in it");
    if (port_text) {
        auto port = port_number(*port_text);
        if (!port) return fail("that web address's port is not a number");
        a.port = *port;
    }

    a.body = text_setting(settings, "body");
    if (a.body.size() > kWebBodyMax) return fail(fmt::format("a web request sends at most {} characters", kWebBodyMax));
    if (a.method == "GET" && !a.body.empty()) return fail("a GET sends nothing; choose POST to send this text");
    // The pieces are thrown away. This only refuses a body that expand_keys can't take apart, and
    // `a.body` keeps its placeholders as typed.
    if (auto pieces = expand_keys(a.body); !pieces) return fail(pieces.error());

    // Each pass takes one line off the front. For the last line find gives npos, so substr takes
    // all that is left and `lines` becomes empty, which ends the loop.
    std::string_view lines = text_setting(settings, "headers");
    while (!lines.empty()) {
        size_t lf = lines.find('\n');
        std::string_view line = lines.substr(0, lf);
        lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_space(line);
        if (line.empty()) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("a header is a name, a colon and its value, like Authorization: Bearer abc");
        std::string_view name = trim_space(line.substr(0, colon));
        std::string_view value = trim_space(line.substr(colon + 1));
        if (!header_name_ok(name)) return fail("a header's name is letters, digits and dashes");
        // web_request_bytes writes Host, Connection and Content-Length itself, and a
        // Transfer-Encoding would contradict that length. The lower-case copy is only for this
        // comparison; the name is sent as typed.
        std::string lower = unicode_lower(name);
        if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "transfer-encoding")
            return fail(fmt::format("Morvik Deck sets the {} header itself", name));
        if (!header_value_ok(value)) return fail("a header's value is one line of at most 1000 characters");
        a.headers.emplace_back(std::string(name), std::string(value));
    }
    // Blank lines are not counted, since only parsed headers reach the list.
    if (a.headers.size() > kWebHeadersMax)
        return fail(fmt::format("a web request carries at most {} headers", kWebHeadersMax));

    std::string_view save = trim_space(text_setting(settings, "save"));
    if (!save.empty()) {
        bool ok = save.size() <= 32;
        for (char c : save) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        if (!ok) return fail("name the text the answer is kept in: a-z, 0-9 and _");
        a.save = std::string(save);
        // The path is read only when the answer is kept under a name; otherwise `json_path` stays
        // empty.
        std::string_view path = trim_space(text_setting(settings, "path"));
        if (char_count(path) > 200) return fail("where the value is in the answer is at most 200 characters");
        a.json_path = std::string(path);
    }
    return a;
}

FillForm web_body_form(const WebRequestArgs& a) {
    for (const auto& [name, value] : a.headers) {
        // The first Content-Type header decides alone, and the body is not looked at then, even if
        // the type is neither a form nor JSON.
        if (!ascii_iequal(name, "content-type")) continue;
        // Parameters are cut off first, so "application/json; charset=utf-8" compares as
        // "application/json". Without a semicolon, substr keeps the whole value.
        const std::string type = unicode_lower(trim_space(std::string_view(value).substr(0, value.find(';'))));
        if (type == "application/x-www-form-urlencoded") return FillForm::Form;
        if (type == "application/json" || type.ends_with("+json")) return FillForm::Json;
        return FillForm::Plain;
    }
    // A body that begins with a placeholder is the value's own text.
    auto pieces = expand_keys(a.body);
    if (!pieces || pieces->empty() || pieces->front().placeholder) return FillForm::Plain;
    std::string_view lead = trim_space(pieces->front().text);
    return lead.starts_with('{') || lead.starts_with('[') ? FillForm::Json : FillForm::Plain;
}

std::string web_request_bytes(const WebRequestArgs& a) {
    // A colon in the host can only be shown apart from the port's colon by brackets, so they are
    // put back: "::1" on port 8080 becomes "[::1]:8080".
    std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    if (a.port != (a.https ? 443 : 80)) host += fmt::format(":{}", a.port);
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", a.method, a.path, host);
    out += "User-Agent: MorvikDeck\r\nAccept: */*\r\nConnection: close\r\n";
    bool own_type = false;
    for (const auto& [name, value] : a.headers) {
        out += fmt::format("{}: {}\r\n", name, value);
        own_type = own_type || ascii_iequal(name, "content-type");
    }
    // An empty body still gets "Content-Length: 0", which tells the server not to wait for one. A
    // GET gets neither header.
    if (a.method != "GET") {
        // A Content-Type from the settings wins; a guess beside it would send the header twice.
        if (!a.body.empty() && !own_type) {
            std::string_view lead = trim_space(a.body);
            bool json = lead.starts_with('{') || lead.starts_with('[');
            out += fmt::format("Content-Type: {}\r\n", json ? "application/json" : "text/plain; charset=utf-8");
        }
        out += fmt::format("Content-Length: {}\r\n", a.body.size());
    }
    // The empty line ends the head, so it must follow the last header and come before the body.
    out += "\r\n";
    out += a.body;
    return out;
}

Status web_status_judge(const WebRequestArgs& a, std::string_view first_read) {
    // Only the status line counts: the read is cut at its first line feed.
    std::string line = utf8_lossy(first_read.substr(0, first_read.find('\n')));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    // The fields are views into `line`, which therefore has to stay unchanged while they are used.
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (!rest.empty()) {
        size_t i = 0;
        while (i < rest.size() && blank(rest[i])) ++i;
        rest.remove_prefix(i);
        if (rest.empty()) break;
        size_t end = 0;
        while (end < rest.size() && !blank(rest[end])) ++end;
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // "HTTP/1.1 204 No Content" splits into four fields and the second is the status. port_number
    // serves here as a plain number parser; a missing or unreadable number means no web answer.
    std::optional<uint16_t> status = fields.size() >= 2 ? port_number(fields[1]) : std::nullopt;
    if (!status) return fail(fmt::format("{} did not answer as a web server", a.host));
    // Redirects count as success: a 302 is accepted as it is and not followed here.
    if (*status >= 200 && *status <= 399) return {};
    return fail(fmt::format("{} answered {}", a.host, *status));
}

}  // namespace morvik
