// What runs in the daemon on the kernel tier: its own environment and Debian's libraries only.
#include "files.h"
#include "kernel_tier.h"
#include "gpio_library.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Starts a real daemon for each test and inspects it from outside through its /proc folder. The
// fixture waits until the daemon has addressed the MSP, so by then its start-up has run and its
// libraries are mapped. One test compares environments, the other checks the mapped files against
// dpkg's own lists.
constexpr char kDpkgInfo[] = "/var/lib/dpkg/info";

// Every path a Debian package installed, with its aliases across the merged /usr.
std::set<std::string> packagedFiles() {
    std::set<std::string> files;
    DIR* d = opendir(kDpkgInfo);
    if (!d)
        return files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The length test comes first, since size() - 5 would wrap around on a shorter name such
        // as "..".
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".list") != 0)
            continue;
        std::ifstream in(std::string(kDpkgInfo) + "/" + name);
        for (std::string line; std::getline(in, line);) {
            files.insert(line);
            // A list may name /lib/x while the kernel maps it as /usr/lib/x, so both spellings go
            // in.
            if (line.rfind("/usr/", 0) != 0)
                files.insert("/usr" + line);
        }
    }
    closedir(d);
    return files;
}

// A fresh daemon on the kernel, up to its first wait; killed at the end.
class KernelGuest : public ::testing::Test {
protected:
    void SetUp() override {
        tier.start();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A daemon that dies early ends the loop at once, and the assertion then prints its error
        // output.
        while (!tier.ready() && tier.running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(tier.ready()) << tier.err();
        proc = "/proc/" + std::to_string(tier.daemonPid());
    }
    void TearDown() override { tier.signal(SIGKILL); }

    kernel::KernelTier tier;
    std::string proc;
};

TEST_F(KernelGuest, daemon_has_the_environment_it_was_started_with_and_nothing_preloaded) {
    std::set<std::string> env, ours;
    std::string raw = helpers::slurp(proc + "/environ");
    for (std::size_t p = 0; p < raw.size();) {
        std::size_t nul = raw.find('\0', p);
        // For a last entry without a NUL, nul is npos and substr clips the huge count to the end.
        env.insert(raw.substr(p, nul - p));
        p = nul == std::string::npos ? raw.size() : nul + 1;
    }
    for (char** e = environ; *e; ++e)
        ours.insert(*e);
    EXPECT_EQ(env, ours);
    for (const std::string& var : env)
        EXPECT_NE(var.rfind("LD_", 0), 0u) << var;
}

TEST_F(KernelGuest, daemon_maps_only_its_binary_and_debians_libraries_libgpiod_among_them) {
    char binary[PATH_MAX];
    // The maps file shows resolved paths, so a symlink in VADOK_BINARY would never match.
    ASSERT_NE(realpath(VADOK_BINARY, binary), nullptr);
    std::set<std::string> packaged = packagedFiles();
    ASSERT_FALSE(packaged.empty());
    std::set<std::string> mapped;
    std::stringstream maps(helpers::slurp(proc + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        std::size_t slash = line.find('/');
        // Anonymous memory and names such as [heap] have no slash and drop out.
        if (slash != std::string::npos)
            mapped.insert(line.substr(slash));
    }
    bool gpiod = false;
    for (const std::string& file : mapped) {
        if (file == binary)
            continue;
        EXPECT_TRUE(packaged.count(file)) << file << " is mapped but no Debian package installed it";
        gpiod = gpiod || file.find(std::string("/") + gpio_library::kSoname) != std::string::npos;
    }
    EXPECT_TRUE(gpiod) << "Debian's libgpiod is not mapped";
    EXPECT_TRUE(mapped.count(binary)) << binary;
}

}  // namespace
