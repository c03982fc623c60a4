#pragma once
// The VTube Studio group: the loaded model's hotkeys and expressions and the
// models the user can load.
#include "library/document.hpp"

namespace morvik {

void vts_hotkey_items_build(const std::vector<VtsHotkey>& hotkeys, Json& out);
void vts_expression_items_build(const std::vector<VtsExpression>& expressions, Json& out);
void vts_model_items_build(const std::vector<VtsModel>& models, Json& out);

GroupBody vtubestudio_group(const LibraryLateInputs& in);

}  // namespace morvik
