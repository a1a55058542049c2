// A check that names the tag's parameter where only the profile may.
int target() { return lookup("PARAM_TARGET"); }
