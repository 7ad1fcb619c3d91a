#include "welmo/cli/Commands.h"

namespace welmo::cli {

// Not available yet.
void registerProbeCommand(CLI::App&, int&) {}

}  // namespace welmo::cli
