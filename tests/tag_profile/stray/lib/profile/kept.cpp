// The profile may name the parameters.
const char* const target = "PARAM_TARGET";
