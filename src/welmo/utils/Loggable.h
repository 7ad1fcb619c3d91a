#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace welmo {

// Base of every class that logs. The logger is named after the most-derived class (without
// namespaces) and the object's address, e.g. "CastController:(0x55d0c2a4e2b0)".
// typeid gives the most-derived class only once construction is over, so constructors of
// base classes should not log.
class Loggable {
public:
    virtual ~Loggable() = default;

    std::shared_ptr<spdlog::logger> log() const;

    // The name `log()` uses; exposed for tests and for messages that name the logger.
    std::string loggerName() const;
};

// The class name of a demangled type name, namespaces and template arguments kept out.
std::string unqualifiedTypeName(const char* mangledName);

}  // namespace welmo
