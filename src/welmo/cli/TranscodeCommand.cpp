#include "welmo/cli/Commands.h"

namespace welmo::cli {

// Not available yet.
void registerTranscodeCommand(CLI::App&, int&) {}

}  // namespace welmo::cli
