/*
 * Tests how ResourceProvider works out the assets folder from an executable's location, first with
 * folder layouts made in a scratch directory and then with the real build tree.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/Process.h"
#include "support/TestPaths.h"
#include "welmo/utils/ResourceProvider.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // A temporary stream that creates the file empty and closes it at once.
    std::ofstream{file};
}

TEST(ResourceProvider, FindsTheAssetsFromTheExecutablesPlace) {
    test::ScratchDir dir;
    const fs::path root = dir.path();
    // Three layouts: `prefix` has an assets folder under share, `build` has a CMakeCache.txt above
    // the executable, and `loose` has neither, so its expected path does not exist.
    touch(root / "prefix/bin/welmo");
    fs::create_directories(root / "prefix/share/welmo/assets");
    touch(root / "build/CMakeCache.txt");
    fs::create_directories(root / "build/assets");
    touch(root / "build/src/welmo/welmo");
    touch(root / "loose/bin/welmo");

    struct Row {
        fs::path executable;
        fs::path expected;
    };
    const Row rows[] = {
        {root / "prefix/bin/welmo", root / "prefix/share/welmo/assets"},  // installed
        {root / "build/src/welmo/welmo", root / "build/assets"},          // build tree
        {root / "loose/bin/welmo", root / "loose/share/welmo/assets"},    // neither: where it belongs
    };
    for (const auto& row : rows) {
        const ResourceProvider provider("welmo", "assets", row.executable);
        EXPECT_EQ(provider.assetsDir, row.expected) << row.executable;
        // No existence test: the path is made whether or not the file is there.
        EXPECT_EQ(provider.getResourcePath("appicon.png"), row.expected / "appicon.png");
    }
}

TEST(ResourceProvider, TheTestBinaryFindsTheBuildTreesIcon) {
    const ResourceProvider provider("welmo");
    // Both sides are resolved first, so links or dot parts in one path do not fail the comparison.
    EXPECT_EQ(fs::weakly_canonical(provider.assetsDir), fs::weakly_canonical(test::binaryDir() / "assets"));
    EXPECT_TRUE(fs::is_regular_file(provider.getResourcePath("appicon.png")));
}

}  // namespace
}  // namespace welmo
