/*
 * Works out the assets folder once, at construction, from the place of the executable; afterwards
 * paths are only joined to it. The installed layout is tried first, then a build tree is searched
 * for upwards. A missing assets folder raises no error here: the caller then gets a path that does
 * not exist.
 */
#include "welmo/utils/ResourceProvider.h"

#include <system_error>

namespace welmo {
namespace {

namespace fs = std::filesystem;

// With the error_code overload, a path that is missing or cannot be examined counts as no
// directory instead of throwing.
bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

fs::path locateAssetsDir(const std::string& package, const std::string& assetsDirName, const fs::path& executable) {
    const fs::path exeDir = executable.parent_path();
    // For "/opt/x/bin/app" this is "/opt/x/share/<package>/<assetsDirName>".
    const fs::path installed = exeDir.parent_path() / "share" / package / assetsDirName;
    if (isDirectory(installed)) {
        return installed;
    }
    // A build tree: the nearest folder above the executable that holds CMakeCache.txt has the assets.
    fs::path dir = exeDir;
    // Looks at the executable's own folder and at most five above it. A relative path can run out
    // earlier and become empty.
    for (int depth = 0; depth < 6 && !dir.empty(); ++depth) {
        std::error_code ec;
        if (fs::exists(dir / "CMakeCache.txt", ec) && isDirectory(dir / assetsDirName)) {
            return dir / assetsDirName;
        }
        // The root folder is its own parent, so climbing further would repeat it.
        if (dir == dir.parent_path()) {
            break;
        }
        dir = dir.parent_path();
    }
    // Neither layout is complete; the installed one is where the assets belong.
    return installed;
}

}  // namespace

ResourceProvider::ResourceProvider(const std::string& package, const std::string& assetsDirName)
    : ResourceProvider(package, assetsDirName, currentExecutablePath()) {}

ResourceProvider::ResourceProvider(const std::string& package, const std::string& assetsDirName,
                                   const fs::path& executablePath)
    : assetsDir(locateAssetsDir(package, assetsDirName, executablePath)) {}

fs::path ResourceProvider::getResourcePath(const fs::path& assetRelativePath) const {
    return assetsDir / assetRelativePath;
}

fs::path ResourceProvider::currentExecutablePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link, an executable in the working folder is assumed, so the search
    // starts from that folder.
    if (ec) {
        return fs::current_path() / "welmo";
    }
    return exe;
}

}  // namespace welmo
