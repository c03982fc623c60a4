#pragma once
// The Bench's deck files: "deck_export" writes the deck, or one page of it,
// into the export folder; "deck_export_show" shows the last written file in
// the file manager; "deck_read" reads an exported file's text back and hands
// its deck to the Bench (nothing changes on the host).
#include <optional>
#include <span>
#include <string>

#include "bench/dispatch.hpp"
#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;

inline constexpr std::string_view kNoDeckToExportText = "There's no deck to export yet.";
inline constexpr std::string_view kNoDownloadsText = "Morvik Deck couldn't find your Downloads folder.";
inline constexpr std::string_view kExportFirstText = "Export something first.";

// Writes the file (the caller holds the hub's export permit); the
// "deck_exported" reply or an error reply.
Json deck_export(IntegrationHub& hub, const std::optional<std::string>& page_id);
// The "shown" reply, or an error reply.
Json export_reveal(IntegrationHub& hub);
// The "deck_read" reply, or an error reply.
Json deck_read_reply(IntegrationHub& hub, const Json& request);

std::span<const BenchBranch> export_request_branches();

}  // namespace morvik
