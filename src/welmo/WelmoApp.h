#pragma once

#include "welmo/utils/Loggable.h"

namespace welmo {

class WelmoApp : public Loggable {
public:
    explicit WelmoApp(bool debug = false);
    int run();

private:
    bool _debug;
};

}  // namespace welmo
