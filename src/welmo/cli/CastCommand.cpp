#include "welmo/cli/Commands.h"

namespace welmo::cli {

// Not available yet.
void registerCastCommand(CLI::App&, int&) {}

}  // namespace welmo::cli
