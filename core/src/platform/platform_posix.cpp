/*
 * Implements the platform calls with POSIX and Linux system calls. These cover folders from the
 * environment and the passwd database, the kernel's random generator and clock, and files written
 * or appended with explicit modes and fsync. Locks use flock, processes use exec and posix_spawn,
 * and process-wide settings cover signals, malloc and the open-file limit. write_new_file,
 * replace_file and sync_folder fit together in that order: write and flush a new file, rename it
 * over the old one, then flush the folder. Failures become Status values, most of them "{path}:
 * {reason}" with the strerror text.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace bc::platform {

// HOME wins when set and not empty; otherwise the passwd entry of the real user id is used.
std::optional<fs::path> user_home() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::string example_full_path(std::string_view name) {
    return (user_home().value_or(fs::path("/home/you")) / std::string(name)).string();
}

namespace {

// XDG_DOCUMENTS_DIR from user-dirs.dirs: a line like XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<fs::path> documents_from_user_dirs(const fs::path& home) {
    // user-dirs.dirs is read from XDG_CONFIG_HOME when that is set, else from ~/.config.
    fs::path config = home / ".config";
    if (auto c = env("XDG_CONFIG_HOME"); c && !c->empty()) config = *c;
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        // The first XDG_DOCUMENTS_DIR line decides, even when its value is refused.
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With home /home/u, "$HOME/Docs" gives "/home/u/Docs".
        if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
        // A relative value, or one using some other variable form, is refused rather than
        // expanded.
        if (value.empty() || value.front() != '/') return std::nullopt;
        return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> local_app_data_dir() {
    // XDG_DATA_HOME counts only when absolute; else ~/.local/share.
    if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/') return fs::path(*x);
    if (auto h = user_home()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> documents_dir() {
    // The order is the environment variable, then user-dirs.dirs, then ~/Documents, even when that
    // folder does not exist.
    if (auto x = env("XDG_DOCUMENTS_DIR"); x && !x->empty() && x->front() == '/') return fs::path(*x);
    auto h = user_home();
    if (!h) return std::nullopt;
    if (auto d = documents_from_user_dirs(*h)) return d;
    return *h / "Documents";
}

// Joins a relative path to the current folder and drops "." and ".." lexically, without following
// links: "a/../b" from /srv gives "/srv/b".
fs::path absolute_path(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return path;
    return abs.lexically_normal();
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // getrandom may fill fewer bytes than asked or be interrupted, so the loop goes on until n
        // bytes are in.
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fputs("random bytes\n", stderr);
            std::abort();
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::uint64_t unix_seconds_now() {
    timespec ts{};
    // A clock failure and a time before the epoch both read as 0.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

Status write_new_file(const fs::path& path, std::string_view bytes, Access access) {
    // The mode applies only when the file is created, and then less the process umask.
    const mode_t mode = access == Access::Private ? 0600 : 0644;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
    // An existing file keeps its mode through O_TRUNC; a secret must not.
    if (access == Access::Private) ::fchmod(fd, 0600);
    // write may take part of the buffer, so the rest is written until all is done; EINTR retries.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(fmt::format("{}: {}", path.string(), errno_text(err)));
        }
        done += static_cast<std::size_t>(w);
    }
    // Before the rename that follows: else a power cut can leave the name on an empty file.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(fmt::format("{}: {}", path.string(), errno_text(err)));
    }
    // close can report a delayed write error, so its failure counts too.
    if (::close(fd) != 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
    return {};
}

void sync_folder(const fs::path& folder) {
    // An empty folder, as parent_path gives for a bare file name, means the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Status append_bytes(const fs::path& path, std::string_view bytes, Access access) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, access == Access::Private ? 0600 : 0644);
    if (fd < 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
    ssize_t w;
    // A single write call, repeated only when interrupted, so the bytes go out as one append.
    do w = ::write(fd, bytes.data(), bytes.size());
    while (w < 0 && errno == EINTR);
    int err = w < 0 ? errno : 0;
    ::close(fd);
    if (err) return fail(fmt::format("{}: {}", path.string(), errno_text(err)));
    return {};
}

Status append_line(const fs::path& path, std::string_view line) {
    auto failed = [&path](int err) { return fail(fmt::format("{}: {}", path.string(), errno_text(err))); };
    // Read-write, not write-only, so pread can look at the last byte.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return failed(err);
    }
    const off_t before = st.st_size;
    std::string bytes;
    char last = '\n';
    // Checks the file's last byte: a file holding "a" gets "\n" before the line. An empty file, or
    // a failed read, needs no line feed.
    if (before > 0 && ::pread(fd, &last, 1, before - 1) != 1) last = '\n';
    if (last != '\n') bytes.push_back('\n');
    bytes.append(line);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes is treated as a full disk.
        if (w <= 0) {
            int err = w < 0 ? errno : ENOSPC;
            // Take back a partial line so that readers never see half of it.
            [[maybe_unused]] int undone = ::ftruncate(fd, before);
            ::close(fd);
            return failed(err);
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return failed(errno);
    return {};
}

Result<InputFile> InputFile::open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
    return InputFile(fd);
}

// The moved-from object holds -1, so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held before is closed first; self-assignment changes nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> InputFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, char* into, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        // pread leaves the descriptor's position alone, so calls at different offsets do not
        // disturb each other.
        ssize_t r = ::pread(fd_, into + done, count - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(errno_text(errno));
        // At the end of the file the count so far is returned: fewer than asked, or 0 at or past
        // the end.
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

Result<std::size_t> InputFile::send_to_socket(int socket, std::uint64_t offset, std::size_t count) const {
    for (;;) {
        // sendfile gets a copy of the offset, so the file's position never moves and the caller
        // advances its own offset by the count returned.
        off_t from = static_cast<off_t>(offset);
        ssize_t sent = ::sendfile(socket, fd_, &from, count);
        if (sent > 0) return static_cast<std::size_t>(sent);
        if (sent == 0) return fail("the file ended early");
        if (errno == EINTR) continue;
        // A full socket buffer is not an error: 0 tells the caller to wait until the socket is
        // writable.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return fail(errno_text(errno));
    }
}

Status replace_file(const fs::path& from, const fs::path& to) {
    // The error names the target, not the source.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(fmt::format("{}: {}", to.string(), errno_text(errno)));
    return {};
}

bool make_dir(const fs::path& path, Access access) {
    // Some readers call this for every request: a folder that is there as it
    // should be costs one look, and a change of mode (a write to the disk's
    // journal) is made only when it is needed.
    struct stat st {};
    // One stat answers both whether a folder is there and what its mode is; a file at the path
    // counts as no folder.
    const bool there = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // An existing folder with mode 0755 and Access::Private goes on to chmod; with mode 0700, or
    // with Access::Normal, it returns here.
    if (there && (access != Access::Private || (st.st_mode & 07777) == 0700)) return true;
    std::error_code ec;
    if (!there) fs::create_directories(path, ec);
    if (access == Access::Private && !ec) ::chmod(path.c_str(), 0700);
    // The answer is whether a folder is there now; a failed chmod does not count against it.
    return fs::is_directory(path, ec);
}

Result<FileLock> FileLock::acquire(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
    // flock waits until the other holders let go; only EINTR retries, and any other error closes
    // the file and fails.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fail(fmt::format("{}: {}", path.string(), errno_text(err)));
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the descriptor lets the lock go.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

std::string replace_process(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // execv's argv type lacks const; the strings are not written to.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return os_error(std::error_code(errno, std::generic_category()));
}

ChildEnd child_end_from_native(int status) {
    // A signal reads the shell's way, 128 plus its number, with the number kept too: SIGKILL (9)
    // gives 137.
    if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), WTERMSIG(status)};
    if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
    // Neither exited nor signalled: the raw status is passed on.
    return {status, std::nullopt};
}

void open_in_browser(const std::string& address) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The launcher's output goes to /dev/null and every descriptor from 3 up is closed, so it
    // holds none of this process's sockets or files.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // SIGPIPE is reset to its default in the child, since an ignored signal would stay ignored
    // across exec.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string program = "xdg-open", arg = address;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for xdg-open; a failed launch is dropped silently.
    int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Reaped on the side so it leaves no zombie; its outcome is not ours to report.
    if (rc == 0) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// ENOENT gives "No such file or directory (os error 2)".
std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::string os_error(int err) { return os_error(std::error_code(err, std::generic_category())); }

std::string errno_text(int err) { return std::strerror(err); }

void keep_from_children(int native_handle) {
    // FD_CLOEXEC is added to the existing flags; a bad descriptor is left alone.
    int flags = ::fcntl(native_handle, F_GETFD);
    if (flags >= 0) ::fcntl(native_handle, F_SETFD, flags | FD_CLOEXEC);
}

void keep_freed_memory_for_reuse() {
    // Blocks above 4 MiB still come straight from the system and go straight back.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    // Free memory at the top of the heap goes back to the system only once more than 8 MiB of it
    // lies unused.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

void own_group_ending_with(std::int64_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // getppid then names the process that adopted the child, so it differs from parent, and the
    // death signal set above would never come.
    if (::getppid() != static_cast<pid_t>(parent)) ::kill(::getpid(), SIGTERM);  // it ended before the line above
}

void ignore_broken_pipes() {
    // sendfile has no flag against SIGPIPE, so the signal itself must go.
    struct sigaction ignore {};
    // Ignored rather than handled, so a write to a closed peer returns EPIPE.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    // When the limit cannot be read, 1024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        // Only the soft limit moves, up to the hard limit.
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited limit is reported as 2^20 = 1048576, so callers get a finite number.
    return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string program_file_name(std::string_view name) { return std::string(name); }

std::string system_tag() {
    struct utsname u {};
    // A failed uname gives "linux-", and other machine names pass through unchanged.
    std::string machine = ::uname(&u) == 0 ? u.machine : "";
    if (machine == "x86_64") machine = "amd64";
    else if (machine == "aarch64") machine = "arm64";
    return "linux-" + machine;
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    // access checks execute rights for the real user; S_ISREG keeps folders out.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Status make_executable(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
    // Run rights follow read rights: whoever may read it may run it.
    const mode_t mode = st.st_mode | ((st.st_mode & 0444) >> 2);
    if (::chmod(path.c_str(), mode) != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace bc::platform
