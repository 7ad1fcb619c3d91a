/*
 * Turns the addresses recorded at the last throw into numbered, readable lines. Where a symbol
 * cannot be found or demangled, the line falls back to the raw text or "?", so the remaining
 * frames are still listed.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "welmo/utils/ThrowTrace.h"

namespace welmo {
namespace {

std::string demangledFrame(const char* symbol) {
    // glibc writes "binary(mangled+0x1f) [0x...]"; demangle the part between '(' and '+'.
    std::string line(symbol);
    auto open = line.find('(');
    // Searching from the parenthesis on skips a plus sign in the binary's path, as in
    // "/opt/c++/app(".
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame without a symbol name, such as "app(+0x1f)", is returned as it is.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
        return line;
    }
    // In "app(_Z3foov+0x1f)" the marks are at 3 and 11, giving the 7 characters "_Z3foov"; the
    // line becomes "app(foo()+0x1f)".
    std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        line.replace(open + 1, mangled.size(), demangled);
    }
    std::free(demangled);
    return line;
}

}  // namespace

std::string lastThrowTrace() {
    std::vector<void*> frames = lastThrowFrames();
    if (frames.empty()) {
        return "Stack trace: (not available)";
    }
    std::string text = "Stack trace (most recent call first):";
    // The result is null when memory runs out. Otherwise the pointers and their strings share one
    // block, so the single free below releases them all.
    char** symbols = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        text += "\n  #" + std::to_string(i) + " ";
        text += symbols != nullptr ? demangledFrame(symbols[i]) : "?";
    }
    std::free(symbols);
    return text;
}

}  // namespace welmo
