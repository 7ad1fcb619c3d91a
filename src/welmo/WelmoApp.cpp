#include "welmo/WelmoApp.h"

namespace welmo {

WelmoApp::WelmoApp(bool debug) : _debug(debug) {}

int WelmoApp::run() { return 0; }

}  // namespace welmo
