/*
 * Keeps one optional row of callbacks per router family, indexed by the family's enum value, and
 * words the answer for an action this PC can't run.
 */
#include "hub/verb_families.hpp"

#include <fmt/format.h>

namespace morvik {

std::string not_runnable_text(std::string_view id) {
    return fmt::format("action '{}' is not one this PC can run", id);
}

void VerbFamilyTable::add(RouterFamily family, VerbFamilyRow row) {
    rows_[static_cast<std::size_t>(family)] = std::move(row);
}

const VerbFamilyRow* VerbFamilyTable::row(RouterFamily family) const {
    const auto& r = rows_[static_cast<std::size_t>(family)];
    return r ? &*r : nullptr;
}

}  // namespace morvik
