/*
 * Runs the plugin and makes its result the exit status.
 */
#include "host/runtime.h"

int main() { return tarv::host::runPlugin(); }
