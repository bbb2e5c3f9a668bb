// Loopback ports for the private servers of tests and benchmarks.
#pragma once

namespace tarv::testsupport {

// A free TCP port on 127.0.0.1 (bound to 0 and released again); 0 when none.
int freePort();

}  // namespace tarv::testsupport
