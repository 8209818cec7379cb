// A FUSE file system that never answers a lookup, as a hung network mount: it answers the
// kernel's INIT and nothing after it, so whoever looks up a name in it waits until the
// server goes. Mounted by this test process (root) in a mount namespace of its own thread,
// which the daemons it starts inherit; nothing is mounted on the machine itself.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class HungFuse {
public:
    HungFuse() = default;
    ~HungFuse() { release(); }
    HungFuse(const HungFuse&) = delete;
    HungFuse& operator=(const HungFuse&) = delete;

    // Mounts it at mountPoint (made if absent); empty on success, else why it cannot be.
    std::string mount(const std::string& mountPoint) {
        if (::geteuid() != 0)
            return "needs root to mount a FUSE file system";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        fd_ = ::open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT) {
            // A container without the node (systemd-nspawn, whose folders are nodev): a node
            // of its own on a tmpfs of its own, in this thread's mount namespace.
            const std::string devDir = mountPoint + ".dev";
            const std::string node = devDir + "/fuse";
            ::mkdir(devDir.c_str(), 0700);
            if (::mount("vadok-hung-dev", devDir.c_str(), "tmpfs", MS_NOSUID, "size=4k,mode=700") == 0 &&
                ::mknod(node.c_str(), S_IFCHR | 0600, makedev(kFuseMajor, kFuseMinor)) == 0)
                fd_ = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            const int err = errno;
            ::umount2(devDir.c_str(), MNT_DETACH);
            ::rmdir(devDir.c_str());
            errno = err;
        }
        if (fd_ < 0)
            return std::string("/dev/fuse: ") + std::strerror(errno);
        ::mkdir(mountPoint.c_str(), 0755);
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("vadok-hung", mountPoint.c_str(), "fuse.vadok-hung", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return std::string("mount fuse: ") + std::strerror(errno);
        mountPoint_ = mountPoint;
        serving_ = true;
        server_ = std::thread([this] { serve(); });
        return {};
    }

    // Lookups the server was asked for and never answered.
    int unanswered() const { return unanswered_; }

    // The server goes: every request still waiting fails, and the mount is detached.
    void release() {
        serving_ = false;
        if (server_.joinable())
            server_.join();
        if (fd_ >= 0)
            ::close(fd_);  // the last descriptor: the connection is aborted
        fd_ = -1;
        if (!mountPoint_.empty())
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        mountPoint_.clear();
    }

private:
    static constexpr unsigned kFuseMajor = 10;  // the misc device /dev/fuse
    static constexpr unsigned kFuseMinor = 229;

    void serve() {
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 17));
        while (serving_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
                continue;
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            if (in.opcode == FUSE_INIT)
                answerInit(in, buf.data() + sizeof in);
            else if (in.opcode == FUSE_LOOKUP)
                ++unanswered_;
            // Nothing else is answered either.
        }
    }

    void answerInit(const fuse_in_header& in, const char* body) {
        fuse_init_in asked;
        std::memcpy(&asked, body, sizeof asked);
        struct {
            fuse_out_header head;
            fuse_init_out init;
        } reply{};
        reply.head.len = sizeof reply;
        reply.head.unique = in.unique;
        reply.init.major = FUSE_KERNEL_VERSION;
        reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
        reply.init.max_readahead = asked.max_readahead;
        reply.init.max_write = 4096;
        if (::write(fd_, &reply, sizeof reply) < 0) {
            // The kernel refused the answer: lookups then fail at once, which the test sees.
        }
    }

    int fd_ = -1;
    std::string mountPoint_;
    std::atomic<bool> serving_{false};
    std::atomic<int> unanswered_{0};
    std::thread server_;
};

}  // namespace e2e
