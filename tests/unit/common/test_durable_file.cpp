// Start-up removal of the temporary copies an interrupted atomic write left,
// in a folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "durable_file.h"
#include "test_support.h"

namespace {

TEST(DurableFile, OnlyOldCopiesOfThatFileAreRemoved) {
    const std::string dir = kt::make_temp_dir("durable");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/conf";
    const time_t now = time(nullptr);
    struct entry {
        const char* name;
        enum { kFile, kLink, kDir } kind;
        long age;  // seconds before now (negative: after)
        bool removed;
    } entries[] = {
        {"conf.a1B2c3", entry::kFile, 3600, true},     // left by a write that was interrupted
        {"conf.Z9y8X7", entry::kFile, -86400, true},   // dated later: the clock came back earlier
        {"conf.Fresh1", entry::kFile, 2, false},       // a writer may still rename it
        {"conf", entry::kFile, 3600, false},           // the file itself
        {"conf.a1B2c", entry::kFile, 3600, false},     // not what mkstemp makes
        {"conf.a1B2c3d", entry::kFile, 3600, false},
        {"conf.a1B-c3", entry::kFile, 3600, false},
        {"confX.a1B2c3", entry::kFile, 3600, false},   // another file's copy
        {"conf.Link12", entry::kLink, 3600, false},    // not a regular file
        {"conf.Dir123", entry::kDir, 3600, false},
    };
    const std::string target = dir + "/target";
    ASSERT_TRUE(kt::write_file(target, "keep"));
    for (const entry& e : entries) {
        const std::string p = dir + "/" + e.name;
        if (e.kind == entry::kFile) ASSERT_TRUE(kt::write_file(p, "x"));
        if (e.kind == entry::kLink) ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
        if (e.kind == entry::kDir) ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        const timespec t[2] = {{now - e.age, 0}, {now - e.age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << e.name;
    }
    EXPECT_EQ(remove_stale_copies(file.c_str()), 2);
    for (const entry& e : entries) {
        struct stat st;
        EXPECT_EQ(lstat((dir + "/" + e.name).c_str(), &st) != 0, e.removed) << e.name;
    }
    EXPECT_EQ(kt::read_file(target), "keep");
    EXPECT_EQ(remove_stale_copies((dir + "/absent/conf").c_str()), 0);
    kt::run({"/bin/rm", "-rf", dir});
}

}  // namespace
