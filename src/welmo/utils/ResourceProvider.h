#pragma once

#include <filesystem>
#include <string>

namespace welmo {

// Turns an asset's file name into its path inside the application's assets folder.
// The folder is found from the executable's own location: `<build>/assets` when the executable
// runs from a build tree, `<prefix>/share/<package>/assets` when it runs as `<prefix>/bin/<exe>`.
class ResourceProvider {
public:
    explicit ResourceProvider(const std::string& package, const std::string& assetsDirName = "assets");
    // The same, taking the executable's path instead of reading it from the system.
    ResourceProvider(const std::string& package, const std::string& assetsDirName,
                     const std::filesystem::path& executablePath);

    // assetsDir / assetRelativePath; the file need not exist.
    std::filesystem::path getResourcePath(const std::filesystem::path& assetRelativePath) const;

    // The path of the running executable, symbolic links resolved.
    static std::filesystem::path currentExecutablePath();

    const std::filesystem::path assetsDir;
};

}  // namespace welmo
