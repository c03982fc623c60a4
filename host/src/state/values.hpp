#pragma once
// Saved values: the user's variables ("var." keys) and texts ("text." keys)
// survive a restart in "values.json" in the data folder, sealed by the vault
// when its key is loaded. `vars_restore` puts them back at start-up and starts
// the "values" thread, which rewrites the file about a second after they change.
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "core/thread_group.hpp"
#include "state/state.hpp"

namespace morvik {

// Every "var." and "text." key whose value is not null, as one object in key
// order. The caller holds the state lock.
Json vars_collect(const StateTree& t);

// How often the saver looks for changed values.
inline constexpr std::chrono::milliseconds kValuesSaveInterval{1000};

// Restores the saved values into the tree and starts the saver thread among
// `threads`; asked to stop, it saves what changed once more and ends. Never
// fails.
void vars_restore(const StateHandle& state, const std::filesystem::path& path, ThreadGroup& threads);

// The same, with the saver's look interval given, returning the saver so the
// caller can stop it (tests stop theirs through the jthread).
std::jthread vars_restore_with(const StateHandle& state, const std::filesystem::path& path,
                               std::chrono::milliseconds interval);

}  // namespace morvik
