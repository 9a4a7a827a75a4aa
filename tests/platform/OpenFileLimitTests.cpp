#include "platform/OpenFileLimit.hpp"

#include <string>

#include <gtest/gtest.h>

#include "foundation/JSONFile.hpp"
#include "platform/BackgroundProcesses.hpp"
#include "platform/Subprocess.hpp"
#include "support/TempDir.hpp"
#include "support/WaitUntil.hpp"

namespace pellux {
namespace {

rlimit current() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

/// This process with a soft limit of 512, as a service manager might start
/// it, put back as it was afterwards.
class OpenFileLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (saved.rlim_max < 1024) GTEST_SKIP() << "the hard limit on open files is only " << saved.rlim_max;
        rlimit low = saved;
        low.rlim_cur = 512;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    void TearDown() override {
        OpenFileLimit::restore();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

    /// The soft limit a child started now sees.
    static std::string childSoftLimit() { return Subprocess::run({"/bin/sh", "-c", "ulimit -Sn"}, "", {5, 6}).output; }

    const rlimit saved = current();
};

TEST_F(OpenFileLimitTest, RaisesItsOwnAndGivesChildrenTheOldOne) {
    EXPECT_EQ(childSoftLimit(), "512\n") << "children inherit the limit as it is before any raise";
    EXPECT_FALSE(OpenFileLimit::forChildren().has_value());

    EXPECT_EQ(OpenFileLimit::raise(), saved.rlim_max);
    EXPECT_EQ(current().rlim_cur, saved.rlim_max);
    EXPECT_EQ(current().rlim_max, saved.rlim_max) << "the hard limit stays";
    EXPECT_EQ(OpenFileLimit::forChildren(), rlim_t{512});
    EXPECT_EQ(childSoftLimit(), "512\n");

    // A helper started in the background goes through the same start.
    test::TempDir dir;
    const auto out = dir / "limit";
    BackgroundProcesses helpers;
    ASSERT_TRUE(helpers.start({"/bin/sh", "-c", "ulimit -Sn > " + out.string()}, 5));
    EXPECT_TRUE(test::waitUntil([&] { return JSONFile::readBytes(out).value_or("") == "512\n"; }, 5));

    // Raised again (by a second part of the program, say): the children's
    // limit is still the one first found, not the raised one.
    OpenFileLimit::raise();
    EXPECT_EQ(childSoftLimit(), "512\n");

    OpenFileLimit::restore();
    EXPECT_EQ(current().rlim_cur, rlim_t{512});
    EXPECT_FALSE(OpenFileLimit::forChildren().has_value());
}

TEST_F(OpenFileLimitTest, AProcessAtItsHardLimitStaysThere) {
    rlimit full = saved;
    full.rlim_cur = full.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    EXPECT_EQ(OpenFileLimit::raise(), saved.rlim_max);
    EXPECT_EQ(childSoftLimit(), std::to_string(saved.rlim_max) + "\n");
}

} // namespace
} // namespace pellux
