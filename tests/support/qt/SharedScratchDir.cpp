/*
 * Makes a unique temporary folder and publishes its path in an environment variable, or adopts the
 * folder already named there; only the maker deletes it and clears the variable.
 */
#include "support/qt/SharedScratchDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace welmo::test {
namespace {
constexpr const char* ENV_NAME = "WELMO_TEST_SHARED_SCRATCH";
}

SharedScratchDir::SharedScratchDir() {
    if (const char* inherited = std::getenv(ENV_NAME); inherited != nullptr && *inherited != '\0') {
        _path = inherited;
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "welmo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder");
    }
    _path = pattern;
    _owner = true;
    setenv(ENV_NAME, pattern.c_str(), 1);
}

SharedScratchDir::~SharedScratchDir() {
    if (_owner) {
        unsetenv(ENV_NAME);
        // Takes the error code, since a throw from a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
}

}  // namespace welmo::test
