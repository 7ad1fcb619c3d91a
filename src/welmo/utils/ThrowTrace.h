#pragma once

#include <string>
#include <vector>

namespace welmo {

// The return addresses of the stack at the last throw on the calling thread, innermost first
// (empty when this thread has not thrown). An exception carries no trace of its own and its
// frames are gone when a handler runs, so the stack is recorded as the exception is thrown.
std::vector<void*> lastThrowFrames();

// That stack as text for a log record, the throwing frame first, with demangled names.
std::string lastThrowTrace();

}  // namespace welmo
