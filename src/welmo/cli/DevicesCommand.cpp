#include "welmo/cli/Commands.h"

namespace welmo::cli {

// Not available yet.
void registerDevicesCommand(CLI::App&, int&) {}

}  // namespace welmo::cli
