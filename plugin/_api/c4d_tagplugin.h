// Registration of the module's tag type with the host.
#pragma once

#include <cstdint>

// Registers the Tolvane tag at start. 1 when there was nothing to register
// or the host accepted it; 0 when the registration failed.
std::int32_t register_tolvane_tag();
