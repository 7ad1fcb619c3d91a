#include "welmo/utils/ThrowTrace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>

// No <cxxabi.h> here: it declares __cxa_throw with another parameter type than the one the
// compiler assumes for throw expressions.

namespace {

constexpr int MAX_FRAMES = 64;

struct Frames {
    std::array<void*, MAX_FRAMES> addresses{};
    int size = 0;
};

thread_local Frames t_lastThrow;

using CxaThrow = void (*)(void*, void*, void (*)(void*));

}  // namespace

// Every throw of the process passes here: record the stack, then hand over to the runtime.
extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destructor)(void*)) {
    static const auto next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (next == nullptr) {
        std::abort();
    }
    t_lastThrow.size = backtrace(t_lastThrow.addresses.data(), MAX_FRAMES);
    next(thrown, type, destructor);
    std::abort();  // not reached: the runtime's __cxa_throw does not return
}

namespace welmo {

std::vector<void*> lastThrowFrames() {
    const Frames& frames = t_lastThrow;
    // Frame 0 is the hook itself.
    if (frames.size <= 1) {
        return {};
    }
    return {frames.addresses.begin() + 1, frames.addresses.begin() + frames.size};
}

}  // namespace welmo
