#include "welmo/cli/Commands.h"

namespace welmo::cli {

// Not available yet.
void registerServeCommand(CLI::App&, int&) {}

}  // namespace welmo::cli
