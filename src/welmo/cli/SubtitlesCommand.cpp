#include "welmo/cli/Commands.h"

namespace welmo::cli {

// Not available yet.
void registerSubtitlesCommand(CLI::App&, int&) {}

}  // namespace welmo::cli
