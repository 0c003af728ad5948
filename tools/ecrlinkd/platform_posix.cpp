/*
 * Gives the daemon its Linux side: stop signals, file checks and a lock file, HMAC and random
 * bytes, notices to systemd, checks of serial ports, and a child process spoken to in lines over
 * two pipes. PrepareSignals has to run before other threads start, since they inherit its signal
 * mask, and before WaitForStopSignal, which takes the blocked signals. The SIGPIPE it ignores also
 * lets Child::WriteLine return false when the child has gone. A Child comes from Start, trades
 * lines through WriteLine and ReadLine, and is ended by Stop or its destructor; reaped_ records
 * that its process id is no longer ours to signal.
 */
#include "platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Handed to posix_spawn, so a child gets this process's environment.
extern char** environ;

namespace ecrlinkd {

std::string OwnExecutable() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("ecrlinkd");
}

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
int NoServiceManager() {
    std::fprintf(stderr, "ecrlinkd: services are Windows' own; here use the systemd unit (docs/service.md)\n");
    return 2;
}

}  // namespace

// Blocked signals stay pending until sigwait takes them, so no handler runs in the middle of other
// code. With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of
// ending the process.
void PrepareSignals() {
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
    const sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
}

// Setting SIG_IGN also discards a stop signal that is already pending, so a later
// WaitForStopSignal would not return for it.
void IgnoreStopSignals() {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
}

void ListenAlone(std::uintptr_t socket) {
    // SO_REUSEADDR alone lets a restart bind while old connections linger in TIME_WAIT,
    // but never a second socket that listens on the same address.
    const int yes = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Reads errno, so it has to be asked right after the failed call, before another one overwrites
// it.
bool AddressInUse() { return errno == EADDRINUSE; }

// Device and inode together name the file itself: two paths that reach it through a symbolic or
// hard link give equal identities. A path that cannot be looked up gives nullopt.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void KeepPrivate(const std::string& path) {
    if (chmod(path.c_str(), 0600) != 0)
        throw std::runtime_error(path + ": cannot be made private: " + std::strerror(errno));
}

FileLock::Held::Held(const std::string& path, long holder)
    : std::runtime_error(path + " is locked by process " + std::to_string(holder)), Holder(holder) {}

// Takes an exclusive flock and then writes our process id into the file for a later instance to
// report. The kernel drops the lock when the descriptor closes, even after a crash, so a leftover
// file does not block a start. A throwing constructor runs no destructor, hence the close on each
// failing path.
FileLock::FileLock(const std::string& path) : path_(path) {
    // O_CLOEXEC keeps a spawned program from inheriting the descriptor and holding the lock after
    // we end.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("lock file " + path + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept at once, because pread and close may change errno before it is judged.
        const int error = errno;
        char text[32] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        if (error != EWOULDBLOCK) throw std::runtime_error("lock file " + path + ": " + std::strerror(error));
        // The holder's text "4711\n" gives 4711, as strtol stops at the newline. An empty file, as
        // when the holder has locked but not yet written, gives 0.
        throw Held(path, n > 0 ? std::strtol(text, nullptr, 10) : 0);
    }
    // The mode given to open counts only for a file it creates; this narrows one that was there
    // before.
    fchmod(fd, 0600);
    const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
    // Emptied first, or a shorter id would leave the tail of a longer one: "99\n" written over
    // "12345\n" would leave "99\n45\n".
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        close(fd);
        throw std::runtime_error("lock file " + path + ": " + std::strerror(error));
    }
    handle_ = fd;
}

FileLock::~FileLock() {
    // Closing releases the lock. The file stays, with the old id in it, until the next holder
    // overwrites it.
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

// Returns the 32 raw bytes of the digest, not hex text, so the result may contain zero bytes.
std::string HmacSha256(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
             text.size(), digest, &length) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string RandomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so it is called
    // until the string is full.
    while (done < count) {
        const ssize_t n = getrandom(bytes.data() + done, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("random bytes: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool MakeFolders(const std::string& path, std::string& reason) {
    std::error_code ec;
    if (path.empty() || std::filesystem::is_directory(path, ec)) return true;
    const std::string parent = std::filesystem::path(path).parent_path().string();
    // Makes missing parents first, from the top down. For "a/b/" the parent is "a/b", which the
    // inner call makes; mkdir of "a/b/" then meets EEXIST, and the check below accepts it.
    if (!parent.empty() && parent != path && !std::filesystem::exists(parent, ec) && !MakeFolders(parent, reason))
        return false;
    if (mkdir(path.c_str(), 0700) == 0) return true;
    const int error = errno;
    if (error == EEXIST && std::filesystem::is_directory(path, ec)) return true;  // made meanwhile
    reason = "folder " + path + " cannot be made: " + std::strerror(error);
    return false;
}

int InstallService(const ServiceInstall&) { return NoServiceManager(); }
int UninstallService() { return NoServiceManager(); }
int RunAsService(const std::function<int()>&) { return NoServiceManager(); }
// A relative name, so the journal lands in the working directory of the process.
std::string ServiceJournalPath() { return "ecrlinkd.db"; }

// POSIX has no text mode that would change line ends, so there is nothing to switch.
void RawStdout() {}

// Returns an empty string both when the state was sent and when no service manager asked for it;
// otherwise the text says what failed.
std::string NotifyServiceManager(const std::string& state) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || *socketName == '\0') return "";
    const std::string name = socketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((name[0] != '/' && name[0] != '@') || name.size() > sizeof address.sun_path)
        return "NOTIFY_SOCKET " + name + " is not a socket's path or abstract name of at most " +
               std::to_string(sizeof address.sun_path) + " bytes";
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';  // abstract: no terminating zero either
    // The length counts the name's own bytes only, since in an abstract name trailing zeros would
    // be part of it. With sun_path at offset 2, "/run/systemd/notify" has 19 bytes and gives 21.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool sent = fd >= 0 && sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&address), length) ==
                                     static_cast<ssize_t>(state.size());
    // Kept before close, which may change errno.
    const int error = errno;
    if (fd >= 0) close(fd);
    if (sent) return "";
    return "cannot tell " + state + " to the service manager at " + name + ": " + std::strerror(error);
}

void ReportToSystemLog(LogLevel, int, const std::string&) {}

// The library takes a bare name as one under /dev/.
bool PortPresent(const std::string& port) {
    const std::filesystem::path path = port.rfind('/', 0) == 0 ? std::filesystem::path(port)
                                                                : std::filesystem::path("/dev") / port;
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The device number belongs to the device, not to the path: stat follows links, so a symbolic link
// and the port it points to give the same number. Anything but a character device gives nullopt.
std::optional<std::uint64_t> PortDevice(const std::string& port) {
    const std::string path = port.rfind('/', 0) == 0 ? port : "/dev/" + port;
    struct stat named {};
    if (stat(path.c_str(), &named) != 0 || !S_ISCHR(named.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(named.st_rdev);
}

// The library takes the port's lock and then asks for a terminal: another holder's lock
// refuses it with EWOULDBLOCK (EBUSY while that holder has it exclusive).
std::string PortOpenError(std::uint32_t error) {
    const int code = static_cast<int>(error);
    if (code == 0) return "";
    if (code == EBUSY || code == EWOULDBLOCK) return "in use by another process";
    if (code == ENOTTY) return "not a terminal";
    return std::strerror(code);
}

namespace {
// Whether anyone but the file's owner and this process's user gets a right through the
// file's access ACL; nullopt when it has none beyond its mode (or it cannot be read), so
// the mode bits tell.
std::optional<bool> OthersInAcl(const std::string& path) {
    const acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return std::nullopt;
    bool extended = false, others = false;
    acl_permset_t maskRights = nullptr;
    acl_entry_t entry;
    // The mask is looked for in a pass of its own, because the entries it limits may come before
    // it.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) acl_get_permset(entry, &maskRights);
    }
    // A right counts only if both the entry and the mask have it: an entry of rw- under a mask of
    // r-- grants reading alone, and under --- nothing. Rights that cannot be read count as
    // granted.
    const auto grants = [](acl_entry_t e, acl_permset_t mask) {
        acl_permset_t rights;
        if (acl_get_permset(e, &rights) != 0) return true;
        for (const acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
            if (acl_get_perm(rights, p) == 1 && (mask == nullptr || acl_get_perm(mask, p) == 1)) return true;
        }
        return false;
    };
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) continue;
        if (tag == ACL_USER) {
            extended = true;
            const auto* user = static_cast<const uid_t*>(acl_get_qualifier(entry));
            const bool ours = user != nullptr && *user == geteuid();
            acl_free(const_cast<uid_t*>(user));
            others = others || (!ours && grants(entry, maskRights));
        } else if (tag == ACL_GROUP) {
            extended = true;
            others = others || grants(entry, maskRights);
        } else if (tag == ACL_GROUP_OBJ) {
            others = others || grants(entry, maskRights);
        } else if (tag == ACL_OTHER) {
            // The mask limits named users and the groups, not this entry, so none is passed.
            others = others || grants(entry, nullptr);
        }
    }
    // maskRights points into the ACL, so this has to wait until both passes are done.
    acl_free(acl);
    // Without a named user or group the entries only repeat the mode bits, so the caller is left
    // to judge by those.
    if (!extended) return std::nullopt;
    return others;
}
}  // namespace

// systemd hands a credential over as a file of root's, mode 0400, with an ACL entry that
// lets the service's user read it: its mode then shows the ACL's mask in the group bits
// although no group may read it, so a file with an ACL is judged by its entries.
bool ReadableByOthers(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (const std::optional<bool> others = OthersInAcl(path)) return *others;
    // Any right of group or others counts, not just reading: 0640 and 0610 give true, 0600 false.
    return (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// Empty here: the process id and the two pipe ends in pid_, in_ and out_ are all this platform
// needs.
struct Child::Os {};

std::unique_ptr<Child> Child::Start(const std::string& program, const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile, which would
    // otherwise hold the pipe open and hide its end. The dup2 copies made below as 0 and 1 do not
    // carry the flag, so the child keeps those.
    if (pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // The child starts with default signal handling and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An ignored signal and a blocked mask both survive exec, so without these attributes the
    // child would start with SIGPIPE ignored and SIGTERM and SIGINT blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argvStore, which must not change or go away before posix_spawn
    // returns.
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed here so that only the child holds them; otherwise ReadLine would
    // not see the end of its output once it exits.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return nullptr;
    }
    std::unique_ptr<Child> child(new Child);
    child->pid_ = pid;
    child->in_ = toChild[1];
    child->out_ = fromChild[0];
    return child;
}

Child::~Child() {
    Kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

// Blocks while the pipe is full. Returns false once the child has closed its end or CloseInput has
// been called, and part of the line may have been written by then.
bool Child::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Serves lines from pending_ first and reads only when it holds no whole one. If "a\nb" arrives,
// this call gives "a" and "b" waits there for its newline. The deadline is fixed at the start, so
// pieces that trickle in do not extend it.
Child::Read Child::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return Read::Line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // A spent deadline gives 0, so output that is already there is still fetched; a negative
        // timeout would make poll wait without end.
        const int ready = poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Read::Timeout;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::Closed;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void Child::CloseInput() {
    if (in_ >= 0) close(in_);
    // Marks the end as closed, so that the destructor does not close a number that may since
    // belong to another file.
    in_ = -1;
}

// The end of its input is the child's cue to finish by itself. It is looked at every 10 ms, and
// killed if it is still running after the grace time.
void Child::Stop(std::chrono::milliseconds grace) {
    CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_) {
            reaped_ = true;
            return;
        }
        usleep(10000);
    }
    Kill();
}

void Child::Kill() {
    // Once reaped, the id may be given to another process, and kill with 0 or a negative id would
    // reach whole groups of processes.
    if (reaped_ || pid_ <= 0) return;
    kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    // Collects the exit status so that no zombie stays behind; a signal may interrupt the wait,
    // which is then resumed.
    while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

InputWait AwaitInput(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return InputWait::Quiet;
        pollfd p{0, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        // Checked before the hang-up, so input sent just before the other side closed is still
        // reported. Line means that something can be read, not that a whole line is there.
        if (ready > 0 && (p.revents & POLLIN)) return InputWait::Line;
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return InputWait::Closed;
        if (ready < 0 && errno != EINTR) return InputWait::Closed;
    }
}

std::string HostName() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the name ends in a zero even if it is cut
    // short.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace ecrlinkd
