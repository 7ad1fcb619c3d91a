#pragma once

#include <filesystem>
#include <string>

namespace welmo::test {

// A scratch folder that a test shares with the child process that a "threadsafe" death test
// re-runs the test body in. The parent makes it and names it in the environment; the child, running
// the same constructor, finds it there instead of making its own. The parent removes it.
class SharedScratchDir {
public:
    SharedScratchDir();
    ~SharedScratchDir();

    SharedScratchDir(const SharedScratchDir&) = delete;
    SharedScratchDir& operator=(const SharedScratchDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
    bool _owner = false;
};

}  // namespace welmo::test
