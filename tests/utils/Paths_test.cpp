/*
 * Checks fileExtension() against a table of paths, naming the path that fails.
 */
#include "welmo/utils/Paths.h"

#include <gtest/gtest.h>

#include <utility>

namespace welmo {
namespace {

TEST(FileExtension, IsThePartAfterTheLastInnerDotAsWritten) {
    // A dot that starts or ends the file name, or belongs to a folder, gives an empty extension.
    // Case is kept, so MP4 stays MP4.
    const std::pair<const char*, const char*> cases[] = {
        {"a.b.mkv", "mkv"},       {"movie.mp4", "mp4"},      {"movie", ""},
        {".vtt", ""},             {"movie.", ""},            {"/tmp/x.d/movie", ""},
        {"/tmp/x/appicon.png", "png"}, {"movie.mkv", "mkv"}, {"Holiday.2019.MP4", "MP4"},
        {"archive.tar.gz", "gz"}, {".hidden", ""},           {"README", ""},
        {"clip.", ""},            {"/some.dir/movie", ""},   {"/a/b/c.webm", "webm"},
    };
    for (const auto& [name, extension] : cases) {
        EXPECT_EQ(fileExtension(name), extension) << name;
    }
}

}  // namespace
}  // namespace welmo
