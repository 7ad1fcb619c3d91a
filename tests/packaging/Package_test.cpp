/*
 * Builds the Debian package from the current build and examines the result from the outside. The
 * steps build on each other: the version printed by the command line program and the architecture
 * give the file name, that file is asked for its control fields and contents, and finally it is
 * unpacked so that its programs can be run. Each external command goes through run, which hands
 * back the result and leaves the judgement to the caller.
 */
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"
#include "support/Process.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

test::ProcessResult run(const std::string& program, std::vector<std::string> args,
                        std::chrono::milliseconds timeout = 60s) {
    test::ProcessOptions options;
    options.args = std::move(args);
    options.timeout = timeout;
    // Lets the Qt program start on a machine without a display.
    options.env["QT_QPA_PLATFORM"] = "offscreen";
    return test::runProcess(program, options);
}

// Commands end their output with a newline, which would otherwise end up in the package's file
// name and break the comparisons.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The package as scripts/package.sh makes it from this build: named after the version both of its
// programs print, holding what an installation needs, its dependencies computed, accepted by
// lintian and its AppStream entry by appstreamcli (the script fails otherwise).
TEST(PackageTest, ThePackageHoldsBothProgramsAndWhatTheDesktopNeedsAndPassesTheChecks) {
    // Asked first, so that a missing tool is named at once and not after a long packaging run.
    // "command" is built into the shell, hence /bin/sh.
    for (const char* tool : {"dpkg-shlibdeps", "lintian", "appstreamcli"}) {
        ASSERT_EQ(run("/bin/sh", {"-c", std::string("command -v ") + tool}).exitCode, 0)
            << tool << " is missing: scripts/install-deps.sh installs it";
    }
    test::TempDir out;
    const auto made = run(std::string(WELMO_SOURCE_DIR) + "/scripts/package.sh",
                          {"--build-dir", WELMO_BINARY_DIR, "--out", out.path().string()}, 300s);
    ASSERT_EQ(made.exitCode, 0) << made.describe();
    EXPECT_THAT(made.out, HasSubstr("Validation was successful"));

    const std::string arch = trimmed(run("/usr/bin/dpkg", {"--print-architecture"}).out);
    const std::string version = trimmed(run(std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli", {"--version"}).out);
    // Fatal, because the version becomes part of the path below: "1.2.3" on amd64 gives
    // "welmo_1.2.3_amd64.deb". The whole string has to match, so a suffix fails too.
    ASSERT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    const fs::path deb = out.path() / ("welmo_" + version + "_" + arch + ".deb");
    ASSERT_TRUE(fs::is_regular_file(deb)) << made.out;

    // Asked for a single field, dpkg-deb prints the value without the field's name.
    const auto field = [&](const char* name) { return trimmed(run("/usr/bin/dpkg-deb", {"-f", deb.string(), name}).out); };
    EXPECT_EQ(field("Package"), "welmo");
    EXPECT_EQ(field("Version"), version);
    EXPECT_EQ(field("Architecture"), arch);
    // Found by dpkg-shlibdeps in the binaries, with the versions they need.
    const std::string depends = field("Depends");
    // The open bracket and ">=" require a minimum version with each library, while leaving the
    // number itself open.
    for (const char* library : {"libqt5widgets5 (>=", "libqt5multimedia5 (>=", "libavformat59 (>=", "libssl3 (>=",
                                "libsdbus-c++1 (>=", "libc6 (>="}) {
        EXPECT_THAT(depends, HasSubstr(library));
    }

    const std::string contents = run("/usr/bin/dpkg-deb", {"-c", deb.string()}).out;
    for (const char* path : {
             "./usr/bin/welmo", "./usr/bin/welmo-cli", "./usr/share/applications/welmo.desktop",
             "./usr/share/icons/hicolor/16x16/apps/welmo.png", "./usr/share/icons/hicolor/48x48/apps/welmo.png",
             "./usr/share/icons/hicolor/256x256/apps/welmo.png", "./usr/share/icons/hicolor/scalable/apps/welmo.svg",
             "./usr/share/metainfo/org.example.Welmo.metainfo.xml", "./usr/share/man/man1/welmo.1.gz",
             "./usr/share/man/man1/welmo-cli.1.gz", "./usr/share/bash-completion/completions/welmo-cli",
             "./usr/share/zsh/vendor-completions/_welmo-cli", "./usr/share/fish/vendor_completions.d/welmo-cli.fish",
             "./usr/share/welmo/assets/appicon.png", "./usr/share/doc/welmo/copyright",
             "./usr/share/doc/welmo/changelog.gz"}) {
        // The path ends its line in the listing. Without the newline "./usr/bin/welmo" would also
        // be found in the line of "./usr/bin/welmo-cli".
        EXPECT_THAT(contents, HasSubstr(std::string(path) + "\n"));
    }
    // Debian leaves /usr/local to the administrator of the machine, so a package must not install
    // there.
    EXPECT_THAT(contents, ::testing::Not(HasSubstr("/usr/local")));

    // The programs of the package run and print the version in its name.
    test::TempDir root;
    // Only unpacks the files: nothing is installed, no maintainer scripts run and no root rights
    // are needed.
    ASSERT_EQ(run("/usr/bin/dpkg-deb", {"-x", deb.string(), root.path().string()}).exitCode, 0);
    for (const char* program : {"welmo", "welmo-cli"}) {
        const auto result = run((root.path() / "usr/bin" / program).string(), {"--version"});
        EXPECT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_EQ(trimmed(result.out), version) << program;
    }
    // The icons are the sizes their folders name.
    const auto probe = run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                       (root.path() / "usr/share/icons/hicolor/48x48/apps/welmo.png").string()});
    // "p=0" drops the section name from ffprobe's output, leaving just width and height.
    EXPECT_EQ(trimmed(probe.out), "48,48");
}

}  // namespace
}  // namespace welmo
