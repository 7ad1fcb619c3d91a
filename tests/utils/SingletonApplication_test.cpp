/*
 * Tests the per-user lock file that lets one instance run at a time: its name, its place, how long
 * the lock is held, and what happens to a second holder or a planted link. The fixture points
 * TMPDIR at a scratch folder before a test, which keeps these lock files apart from those of a
 * real run, and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "support/Process.h"
#include "welmo/utils/SingletonApplication.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;

TEST(SingletonApplication, LockFileNameCarriesTheUserWithBackslashesReplaced) {
    struct Row {
        const char* user;
        const char* expected;
    };
    const Row rows[] = {
        {"anna", "welmo-anna-instance.lock"},
        {"DOMAIN\\user", "welmo-DOMAIN-user-instance.lock"},
        {"a\\b\\c", "welmo-a-b-c-instance.lock"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SingletonApplication::lockFileName("welmo", row.user), row.expected);
    }
}

class SingletonApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        _oldTmp = old ? old : "";
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        if (_oldTmp.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", _oldTmp.c_str(), 1);
        }
    }
    // True when someone else holds the lock on `path`.
    static bool heldElsewhere(const fs::path& path) {
        // flock() locks belong to the open file, not the process, so a fresh open() conflicts even
        // with a lock held by this same test. A file that cannot be opened counts as not held.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        // LOCK_NB makes a conflict fail at once instead of waiting; a lock gained here ends with
        // close().
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }
    test::ScratchDir tmp;
    std::string _oldTmp;
};

TEST_F(SingletonApplicationTest, HoldsTheLockInTheTemporaryFolderForItsLife) {
    const fs::path path = SingletonApplication::establishLockFilePath("welmo");
    EXPECT_EQ(path, tmp.path() / SingletonApplication::lockFileName("welmo", SingletonApplication::currentUserName()));
    {
        SingletonApplication lock("welmo");
        EXPECT_TRUE(heldElsewhere(path));
    }
    EXPECT_FALSE(heldElsewhere(path));
    SingletonApplication again("welmo");  // free again: no exit
    EXPECT_TRUE(heldElsewhere(path));
}

TEST_F(SingletonApplicationTest, ASecondHolderEndsWithMinusOne) {
    SingletonApplication first("welmo");
    // An exit status keeps only the low eight bits, so -1 shows as 255.
    EXPECT_EXIT({ SingletonApplication second("welmo"); }, ::testing::ExitedWithCode(255), "");
}

TEST_F(SingletonApplicationTest, ALinkPlantedUnderTheLockNameIsNotFollowed) {
    const fs::path target = tmp.path() / "elsewhere";
    // The target does not exist, so creating the lock file through the link would make it; its
    // absence at the end shows that the link was not followed.
    fs::create_symlink(target, SingletonApplication::establishLockFilePath("welmo"));
    EXPECT_THROW(SingletonApplication("welmo"), std::system_error);
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace welmo
