#include "c4d_tagplugin.h"

// The tag type is not offered yet: nothing to register.
std::int32_t register_tolvane_tag() { return 1; }
