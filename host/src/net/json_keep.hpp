#pragma once
// Reading only what a reader uses of a peer's message. A peer may put
// anything anywhere in a message: a dense array of millions of small values
// takes ten times its text once parsed, and freeing it costs as much again.
// A reader that names the members it reads gets a value holding just those;
// the rest is read and checked as JSON but never built.
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// What is kept of a value: every member (`whole`), or only the members named,
// each with what is kept of it. The same applies to every item of an array,
// so a list of objects keeps the named members of each. A scalar is kept as
// it is wherever it stands.
class JsonKeep {
public:
    // From a description: an object whose members name what is kept; `true` keeps a
    // member whole, an object keeps only the members it names in turn, and a
    // member "*" says what is kept of every member not named (an object
    // keyed by ids). A pair `[what, most]` keeps at most `most` items of an
    // array there, each as `what` says, and reads past the rest: a reader
    // that uses the first thousand names of a list never holds millions.
    // Anything else in the description keeps the member whole.
    static std::shared_ptr<const JsonKeep> from(const Json& description);
    static std::shared_ptr<const JsonKeep> whole_value();
    // For a peer whose messages differ in shape by their type: each message
    // is first read keeping only `look` (its type, say), and `pick` names
    // what is kept of it from that; a message `pick` gives none for is
    // dropped whole (it reads as null) without being read again.
    using Pick = std::function<std::shared_ptr<const JsonKeep>(const Json& look)>;
    static std::shared_ptr<const JsonKeep> by_look(std::shared_ptr<const JsonKeep> look, Pick pick);

    bool whole() const { return whole_; }
    // What is kept of member `name`; none when it is dropped.
    const JsonKeep* member(std::string_view name) const;
    // How many items of an array are kept.
    std::size_t most() const { return most_; }
    // For a keep made by `by_look`: its look and its pick; else none.
    const JsonKeep* look() const { return look_.get(); }
    const Pick& pick() const { return pick_; }

private:
    bool whole_ = true;
    std::size_t most_ = std::numeric_limits<std::size_t>::max();
    std::map<std::string, JsonKeep, std::less<>> members_;
    std::shared_ptr<const JsonKeep> look_;
    Pick pick_;
};

using JsonKeepPtr = std::shared_ptr<const JsonKeep>;

// The most values a message may keep. A member a reader keeps whole may hold
// anything the peer sent: a dense list of millions of empty objects would
// take ten times its text or more, so past this many the message is refused.
inline constexpr std::size_t kJsonKeptValuesMost = std::size_t(1) << 20;

// Parses outside input as `json_try_parse` does (no leading byte-order mark,
// no trailing characters, at most kJsonMaxDepth levels), building only what
// `keep` names (for a `by_look` keep, what its pick names, or null). None
// when the text is not JSON, or when what it keeps holds more than
// kJsonKeptValuesMost values.
std::optional<Json> json_parse_keeping(std::string_view text, const JsonKeep& keep);
// The same for a text the caller gives up: it is mended in place (see
// json_mend_peer_text), so a big message is neither copied nor scanned twice
// for that.
std::optional<Json> json_take_keeping(std::string& text, const JsonKeep& keep);

// About how many bytes of memory `v` takes, its allocations' overheads
// counted; walked without recursion.
std::size_t json_weight(const Json& v);

}  // namespace morvik
