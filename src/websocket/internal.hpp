#pragma once
// Only the debug line's mask is left here; its unit and tests move to mask.hpp.
#include "src/websocket/mask.hpp"
