// The keep reader against the whole reader, on arbitrary text. The first
// byte picks what is kept (a look at a message's type, named members of
// nested objects with every other member, a bounded list, everything); the
// rest is the message. Besides not crashing: the keep reader refuses exactly
// the texts the whole reader refuses, however deep in a dropped member the
// fault stands, and what it keeps of a text is what the whole reader reads of
// it, only the named members and the first items of a bounded list.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/json_keep.hpp"

namespace {

using morvik::Json;
using morvik::JsonKeep;

Json kept_by_rule(const Json& v, const JsonKeep& keep) {
    if (v.is_object()) {
        Json out = Json::object();
        for (const auto& [name, child] : v.items())
            if (const JsonKeep* sub = keep.member(name)) out[name] = kept_by_rule(child, *sub);
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (std::size_t i = 0; i < v.size() && i < keep.most(); ++i) out.push_back(kept_by_rule(v[i], keep));
        return out;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    if (size == 0) return 0;
    static const JsonKeepPtr keeps[] = {
        JsonKeep::from(Json::parse(R"({"type":true,"id":true})")),
        JsonKeep::from(Json::parse(R"({"type":true,"data":{"items":{"*":{"name":true,"index":true}}}})")),
        JsonKeep::from(Json::parse(R"({"list":[{"a":true,"b":{"c":true}},2]})")),
        JsonKeep::whole_value(),
    };
    const JsonKeep& keep = *keeps[data[0] % std::size(keeps)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::optional<Json> whole = json_try_parse(text);
    const std::optional<Json> kept = json_parse_keeping(text, keep);
    if (kept.has_value() != whole.has_value())
        fuzz::fail(whole ? "the keep reader refused JSON" : "the keep reader took what is not JSON");
    if (whole && *kept != kept_by_rule(*whole, keep)) fuzz::fail("the keep reader kept other values");
    return 0;
}
