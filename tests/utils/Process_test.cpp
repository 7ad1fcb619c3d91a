/*
 * Tests the process runner of the test support with small shell scripts: runProcess() for a child
 * run to its end, and Process for one that is watched and signalled while it runs.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "support/Process.h"

namespace welmo::test {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputStatusAndEnvironment) {
    ProcessOptions options;
    // cat ends only at end of input, and exit 3 is reached only if HOME, given as nullopt, is
    // unset or empty.
    options.args = {"-c", "echo \"out:$WELMO_PROBE\"; echo err >&2; cat; [ -z \"$HOME\" ] && exit 3"};
    options.env = {{"WELMO_PROBE", "42"}, {"HOME", std::nullopt}};
    options.input = "from stdin\n";
    const ProcessResult result = runProcess("/bin/sh", options);
    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, "out:42\nfrom stdin\n");
    EXPECT_EQ(result.err, "err\n");
}

TEST(Process, KillsAChildThatOverrunsItsTime) {
    ProcessOptions options;
    // exec puts sleep in the shell's own process, so the kill reaches it and leaves no child
    // behind.
    options.args = {"-c", "echo started; exec sleep 30"};
    options.timeout = 300ms;
    const ProcessResult result = runProcess("/bin/sh", options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.termSignal, SIGKILL);
    EXPECT_EQ(result.out, "started\n");
}

TEST(Process, RunsInTheBackgroundAndTakesSignals) {
    ScratchDir dir;
    ProcessOptions options;
    // The trap is set before "ready" is printed, so the signal cannot come too early. The shell
    // runs a trap once its current command ends, hence the short sleeps.
    options.args = {"-c", "trap 'echo got-term; exit 7' TERM; echo ready; pwd; while :; do sleep 0.05; done"};
    options.cwd = dir.path();
    Process process("/bin/sh", options);
    ASSERT_TRUE(process.waitFor([&] { return process.out().find("ready") != std::string::npos; }, 5s));
    EXPECT_TRUE(process.running());
    process.signal(SIGTERM);
    const ProcessResult result = process.wait(5s);
    EXPECT_EQ(result.exitCode, 7) << result.describe();
    EXPECT_EQ(result.out, "ready\n" + dir.path().string() + "\ngot-term\n");
}

}  // namespace
}  // namespace welmo::test
