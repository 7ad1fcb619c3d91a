#pragma once

namespace welmo {

// The registry of application services, built once at start-up and alive until the process ends.
struct Services {
    Services();
};

}  // namespace welmo
