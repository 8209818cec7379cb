// Names resolved beneath their folder, by openat2 and by the walk in user space that stands
// in where the kernel (or qemu-user) has no openat2: the same table for both.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "exchange/folder_lookup.h"
#include "table_case.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
using table_case::operator<<;

struct Way {
    const char* name;
    int (*open)(int dirFd, const char* name);
};

struct Link {
    const char* name;
    const char* target;
};

struct Lookup {
    const char* name;
    const char* path;     // below the folder
    const char* reaches;  // the file it must reach, below the folder; nullptr: none
    int err;              // errno when it reaches none
};

// folder/ holds file.csv and sub/inner.csv; outside.csv stands beside the folder.
const Link kLinks[] = {
    {"rel.csv", "file.csv"},
    {"chain.csv", "rel.csv"},
    {"into_sub.csv", "sub/inner.csv"},
    {"down_and_up.csv", "sub/../file.csv"},
    {"sub/up.csv", "../file.csv"},
    {"via_sub.csv", "sub/up.csv"},
    {"dot.csv", "./sub/./inner.csv"},
    {"above.csv", "../outside.csv"},
    {"deep_above.csv", "sub/../../outside.csv"},
    {"sub/above.csv", "../../outside.csv"},
    {"via_sub_above.csv", "sub/above.csv"},
    {"dangling.csv", "absent.csv"},
    {"loop_a.csv", "loop_b.csv"},
    {"loop_b.csv", "loop_a.csv"},
    {"magic.csv", "/proc/self/fd/0"},
    {"to_dir.csv", "sub"},
};

class FolderLookup : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        dir = makeTestDir();
        ASSERT_FALSE(dir.empty());
        fs::create_directories(folder() + "/sub");
        spit(folder() + "/file.csv", "1\n");
        spit(folder() + "/sub/inner.csv", "2\n");
        spit(dir + "/outside.csv", "3\n");
        for (const Link& link : kLinks)
            fs::create_symlink(link.target, folder() + "/" + link.name);
        // Absolute targets, the folder's own path among them.
        fs::create_symlink(dir + "/outside.csv", folder() + "/absolute.csv");
        fs::create_symlink(folder() + "/file.csv", folder() + "/absolute_in_folder.csv");
        fs::create_symlink("/", folder() + "/root.csv");
        folderFd = ::open(folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folderFd, 0);
    }
    void TearDown() override {
        ::close(folderFd);
        fs::remove_all(dir);
    }
    std::string folder() const { return dir + "/folder"; }

    // Whether fd is the file at path (same device and inode).
    static bool isFile(int fd, const std::string& path) {
        struct stat a, b;
        return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    std::string dir;
    int folderFd = -1;
};

const Lookup kLookups[] = {
    {"plain_file", "file.csv", "file.csv", 0},
    {"relative_link", "rel.csv", "file.csv", 0},
    {"chain_of_links", "chain.csv", "file.csv", 0},
    {"link_into_a_subfolder", "into_sub.csv", "sub/inner.csv", 0},
    {"link_down_and_up_again", "down_and_up.csv", "file.csv", 0},
    {"link_through_a_link_in_a_subfolder", "via_sub.csv", "file.csv", 0},
    {"link_with_dot_steps", "dot.csv", "sub/inner.csv", 0},
    {"link_to_a_subfolder", "to_dir.csv", "sub", 0},
    {"dot_dot_above_the_folder", "above.csv", nullptr, EXDEV},
    {"dot_dot_above_after_a_step_down", "deep_above.csv", nullptr, EXDEV},
    {"link_in_a_subfolder_above_the_folder", "via_sub_above.csv", nullptr, EXDEV},
    {"absolute_target", "absolute.csv", nullptr, EXDEV},
    {"absolute_target_naming_the_folder", "absolute_in_folder.csv", nullptr, EXDEV},
    {"absolute_root", "root.csv", nullptr, EXDEV},
    {"proc_magic_link", "magic.csv", nullptr, EXDEV},
    {"dangling_link", "dangling.csv", nullptr, ENOENT},
    {"link_loop", "loop_a.csv", nullptr, ELOOP},
    {"name_above_the_folder", "../outside.csv", nullptr, EXDEV},
};

TEST_P(FolderLookup, follows_links_only_below_the_folder) {
    for (const Lookup& c : kLookups) {
        errno = 0;
        const int fd = GetParam().open(folderFd, c.path);
        const int err = errno;
        if (c.reaches != nullptr) {
            EXPECT_GE(fd, 0) << c.name << ": " << std::strerror(err);
            EXPECT_TRUE(isFile(fd, folder() + "/" + c.reaches)) << c.name;
        } else {
            EXPECT_EQ(fd, -1) << c.name;
            EXPECT_EQ(err, c.err) << c.name << ": " << std::strerror(err);
        }
        if (fd >= 0)
            ::close(fd);
    }
}

// A file system mounted below the folder is another mount: a link onto it is not followed,
// though every step stays below the folder. Needs a mount namespace of this test's own.
TEST_P(FolderLookup, link_onto_another_mount_is_not_followed) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "SKIPPED: no mount namespace of its own (needs root)";
    const std::string mnt = folder() + "/mnt";
    fs::create_directory(mnt);
    ASSERT_EQ(::mount("vadok-test", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    spit(mnt + "/file.csv", "4\n");
    fs::create_symlink("mnt/file.csv", folder() + "/mounted.csv");
    // A bind mount of the folder's own file system: the same device, another mount.
    const std::string bound = folder() + "/bound";
    fs::create_directory(bound);
    ASSERT_EQ(::mount((folder() + "/sub").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    fs::create_symlink("bound/inner.csv", folder() + "/bound.csv");
    // The folder as this namespace has it, with the mount below.
    ::close(folderFd);
    folderFd = ::open(folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    ASSERT_TRUE(helpers::exists(folder() + "/mnt/file.csv"));
    // A mount of the same device is told apart only where statx gives mount ids (not under
    // qemu-user, nor on kernels before openat2's); another device always.
    struct statx stx;
    const bool mountIds = ::statx(folderFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == 0 &&
                          (stx.stx_mask & STATX_MNT_ID) != 0 && stx.stx_mnt_id != 0;
    if (!mountIds)
        std::cout << "no mount ids from statx here: a bind mount of the same device not tried\n";
    std::vector<const char*> links{"mounted.csv"};
    if (mountIds)
        links.push_back("bound.csv");
    for (const char* link : links) {
        errno = 0;
        const int fd = GetParam().open(folderFd, link);
        const int err = errno;
        EXPECT_EQ(fd, -1) << link;
        EXPECT_EQ(err, EXDEV) << link << ": " << std::strerror(err);
        if (fd >= 0)
            ::close(fd);
    }
    ::umount2(bound.c_str(), MNT_DETACH);
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// "kernel" is openat2 where it exists; under an emulator without it that is the walk too.
INSTANTIATE_TEST_SUITE_P(Beneath, FolderLookup,
                         ::testing::Values(Way{"kernel", openBeneath}, Way{"user_space_walk", openBeneathByWalk}),
                         table_case::name);

}  // namespace
