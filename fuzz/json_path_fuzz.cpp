// The dotted-path walker and the value text on arbitrary input: the first
// line is a path, the rest a JSON answer. Besides not crashing: a found
// value lies inside the answer, and a value's text is short and clean.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/json_path.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string_view path = input.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    auto answer = json_parse(body);
    if (!answer) return 0;
    const Json* found = json_path_get(*answer, path);
    if (path.find_first_not_of(" .\t") == std::string_view::npos && found != &*answer)
        fuzz::fail("an empty path did not name the whole answer");
    const Json& value = found ? *found : *answer;
    if (auto text = json_value_text(value)) {
        if (char_count(*text) > 64) fuzz::fail("a value text over 64 characters");
        for (std::size_t i = 0; i < text->size();)
            if (is_control(utf8_next(*text, i))) fuzz::fail("a control character in a value text");
    }
    return 0;
}
