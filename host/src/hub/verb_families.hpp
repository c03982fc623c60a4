#pragma once
// What each family of router verbs gives the router: the check of a step's
// settings, the runner, and whether its application is connected now. Every
// family fills its row from its own folder at start-up; which id belongs to
// which family is fixed in deck/verb_ids, so a family without a row is still
// told apart from the engine's verbs and answers as not runnable here.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "deck/verb_ids.hpp"
#include "hub/verb_error.hpp"

namespace morvik {

struct IntegrationHub;

using VerbResult = std::expected<void, VerbError>;

inline constexpr std::string_view kMacVerbText = "Apple Shortcuts and Keyboard Maestro run on a Mac";

// "action '{id}' is not one this PC can run".
std::string not_runnable_text(std::string_view id);

struct VerbFamilyRow {
    // The first problem of a step's settings, or none when they pass.
    std::function<std::optional<std::string>(std::string_view id, const Json& settings)> check;
    // Runs one verb of the family; the caller may abandon the run at any wait.
    std::function<boost::asio::awaitable<VerbResult>(std::shared_ptr<IntegrationHub>, std::string id, Json settings)>
        run;
    // Whether the family's application is connected now; empty: never.
    std::function<bool(IntegrationHub&)> connected;
};

class VerbFamilyTable {
public:
    // A family's row; a second row for one family replaces the first.
    void add(RouterFamily family, VerbFamilyRow row);
    // The family's row, or nullptr when no module gave one.
    const VerbFamilyRow* row(RouterFamily family) const;

private:
    std::array<std::optional<VerbFamilyRow>, kRouterFamilyCount> rows_;
};

}  // namespace morvik
