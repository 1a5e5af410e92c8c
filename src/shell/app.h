// Assembles and runs the program: shell backend, single instance, scheme, setup, event loop.
#pragma once

namespace vn::shell {
int run(int argc, char** argv);
}
