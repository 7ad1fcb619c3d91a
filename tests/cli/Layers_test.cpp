#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/Process.h"
#include "support/TestPaths.h"

namespace welmo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::readFile;

// The command line is the core without the desktop: no Qt, and no media controls. It speaks D-Bus
// only to keep the computer awake while it casts.
TEST(LayersTest, CommandLineLoadsNoQtAndPublishesNoMediaControls) {
    const auto cli = test::binaryDir() / "src/welmo/welmo-cli";
    ASSERT_TRUE(std::filesystem::exists(cli)) << cli;
    test::ProcessOptions options;
    options.args = {cli.string()};
    const auto ldd = test::runProcess("/usr/bin/ldd", options);
    ASSERT_EQ(ldd.exitCode, 0) << ldd.describe();
    // The libraries it does load are listed, so an empty or unrelated answer cannot pass.
    EXPECT_THAT(ldd.out, HasSubstr("libavformat"));
    EXPECT_THAT(ldd.out, Not(HasSubstr("libQt5")));
    EXPECT_THAT(ldd.out, Not(HasSubstr("libdbus")));
    // The media controls' interface names are nowhere in the program; the inhibitor's are.
    const std::string program = readFile(cli);
    EXPECT_EQ(program.find("org.mpris.MediaPlayer2"), std::string::npos);
    EXPECT_NE(program.find("org.freedesktop.login1"), std::string::npos);
}

// The core's folders include nothing of the interfaces or of Qt.
TEST(LayersTest, CoreSourcesIncludeNoInterfaceCommandLineOrQt) {
    const auto src = test::sourceDir() / "src/welmo";
    std::vector<std::filesystem::path> files = {src / "Services.h", src / "Services.cpp"};
    for (const char* folder : {"media", "settings", "utils"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(src / folder)) {
            if (entry.is_regular_file() && (entry.path().extension() == ".h" || entry.path().extension() == ".cpp")) {
                files.push_back(entry.path());
            }
        }
    }
    ASSERT_GT(files.size(), 2u);
    for (const auto& file : files) {
        std::ifstream in(file);
        ASSERT_TRUE(in) << file;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("#include", 0) != 0) {
                continue;
            }
            EXPECT_THAT(line, Not(HasSubstr("welmo/interface/"))) << file;
            EXPECT_THAT(line, Not(HasSubstr("welmo/cli/"))) << file;
            EXPECT_THAT(line, Not(HasSubstr("<Q"))) << file;
            EXPECT_THAT(line, Not(HasSubstr("<sdbus"))) << file;
        }
    }
}

}  // namespace
}  // namespace welmo
