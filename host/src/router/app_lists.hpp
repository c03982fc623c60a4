#pragma once
// The list readers live with the integrations that read the lists.
#include "integrations/common/app_lists.hpp"
