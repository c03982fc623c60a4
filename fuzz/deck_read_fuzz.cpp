// Deck documents from arbitrary bytes. Whatever reads must write, and what is
// written must read back to the same deck and write to the same text again
// (compact, pretty and value forms); saved-flow inlining must not fail on it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "deck/deck.hpp"
#include "deck/flows.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz property broken: %s %s\n", what, detail.c_str());
    std::abort();
}

morvik::Deck read_back(const std::string& text, const char* form) {
    auto doc = morvik::json_parse(text);
    if (!doc) broken(form, "text is not JSON: " + doc.error().message());
    auto deck = morvik::deck_read(std::move(*doc));
    if (!deck) broken(form, "text does not read: " + deck.error().message());
    return std::move(*deck);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    auto doc = json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    auto deck = deck_read(std::move(*doc));
    if (!deck) return 0;

    auto compact = deck_to_string(*deck);
    if (!compact) broken("compact write failed", compact.error().message());
    Deck again = read_back(*compact, "compact");
    if (!(again == *deck)) broken("compact round trip changed the deck", *compact);
    auto compact2 = deck_to_string(again);
    if (!compact2 || *compact2 != *compact) broken("compact text is not a fixed point", *compact);

    auto pretty = deck_to_pretty(*deck);
    if (!pretty) broken("pretty write failed", pretty.error().message());
    if (!(read_back(*pretty, "pretty") == *deck)) broken("pretty round trip changed the deck", *pretty);

    auto value = deck_to_value(*deck);
    if (!value) broken("value write failed", value.error().message());
    auto from_value = deck_read(std::move(*value));
    if (!from_value || !(*from_value == *deck)) broken("value round trip changed the deck", *compact);

    Deck inlined = flows_normalise(std::move(again));
    if (!deck_to_string(inlined)) broken("inlined deck does not write", *compact);
    return 0;
}
