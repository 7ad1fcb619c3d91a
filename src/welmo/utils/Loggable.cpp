/*
 * Builds a logger name from an object's runtime type and its address, then asks the logging
 * registry for the logger of that name on each call.
 */
#include "welmo/utils/Loggable.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "welmo/utils/Logging.h"

namespace welmo {

std::string unqualifiedTypeName(const char* mangledName) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangledName, nullptr, nullptr, &status);
    // The raw mangled name stands in when demangling fails. The string copies the text, so the
    // buffer can be freed right after.
    std::string name = (status == 0 && demangled != nullptr) ? demangled : mangledName;
    std::free(demangled);
    // Drop template arguments, then the namespaces.
    if (auto angle = name.find('<'); angle != std::string::npos) {
        // This cut has to come first: "a::Box<b::C>" becomes "a::Box" and then "Box", while
        // searching for the last "::" first would leave "C>".
        name.erase(angle);
    }
    if (auto colon = name.rfind("::"); colon != std::string::npos) {
        name.erase(0, colon + 2);
    }
    return name;
}

std::string Loggable::loggerName() const {
    // Room for "0x", two hex digits per pointer byte and the closing null: 19 characters with
    // 8-byte pointers.
    char address[2 + 2 * sizeof(void*) + 1];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return unqualifiedTypeName(typeid(*this).name()) + ":(" + address + ")";
}

std::shared_ptr<spdlog::logger> Loggable::log() const {
    return logging::getLogger(loggerName());
}

}  // namespace welmo
