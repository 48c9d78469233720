/*
 * Starts children on POSIX systems with posix_spawn. The program is found as execvp would find it,
 * and the environment is rebuilt with the spec's variables overriding inherited ones. File actions
 * wire standard input, output and error to the null device, an output file or close-on-exec pipes,
 * then close every other descriptor. The parent closes the pipes' write ends and wraps the pid and
 * read ends in a Child; start_detached spawns into a session of its own and reaps from a thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/child_process_impl.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace bc::platform {

namespace {

bool executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// As execvp looks a name up: each PATH entry in turn, an empty entry meaning here.
Result<fs::path> find_program(const std::string& name) {
    if (name.empty()) return fail(errno_text(ENOENT));
    // A name with a slash is taken as a path, relative to the working folder, without any search.
    if (name.find('/') != std::string::npos) return absolute_path(name);
    // With PATH unset the search covers /bin then /usr/bin; with PATH "/opt/x::/usr/bin" it tries
    // /opt/x, then the working folder, then /usr/bin.
    std::string path = env("PATH").value_or("/bin:/usr/bin");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (executable_file(candidate)) return absolute_path(candidate);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fail(errno_text(ENOENT));
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : extra) replaced.insert(name);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry's name is its text before the first '='; an inherited entry whose name the spec
        // sets is dropped, and the spec's values are appended after the rest.
        if (replaced.count(std::string(entry.substr(0, entry.find('='))))) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

// The pointers point into texts, which must stay alive and unchanged until the spawn; the trailing
// null ends the list as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Owns one descriptor and closes it on scope exit, so every early return below releases the pipes
// made so far; release hands the descriptor to a new owner.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// posix_spawn rather than a fork of this many-threaded server: the spawned
// side runs only its file actions, and closefrom leaves the child our three
// standard descriptors alone, whatever another thread opened without O_CLOEXEC.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // A server that ignores SIGPIPE or blocks signals must not pass that on.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // These flags make the mask and the default set take effect; later steps add their own
        // flags to them rather than replacing them.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<OutputFile> OutputFile::open_append(const fs::path& path) {
    // Only the worker's log is written this way, inside the private home.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text(errno));
    return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<Child> start_child(const asio::any_io_executor& executor, const ChildSpec& spec) {
    if (spec.args.empty()) return fail(errno_text(ENOENT));
    auto program = find_program(spec.args.front());
    if (!program) return fail(program.error());

    std::vector<std::string> argv_texts = spec.args;
    std::vector<std::string> env_texts = child_environment(spec.env);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);

    SpawnSetup setup;
    // File actions run in the child in the order added, so the final closefrom comes after
    // descriptors 0 to 3 are in place.
    if (spec.input == ChildInput::Null) posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    Fd out_read, out_write, err_read, err_write;
    if (spec.output) {
        int fd = static_cast<int>(spec.output->native_handle());
        // Both standard outputs become copies of the one file descriptor; dup2 copies do not carry
        // close-on-exec, so they survive the exec.
        posix_spawn_file_actions_adddup2(&setup.actions, fd, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, fd, 2);
    } else {
        int p[2];
        // Pipes are made close-on-exec so that only their dup2 copies reach the child; if the
        // second pipe fails, the first one's descriptors close with their Fd holders.
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
        out_read.fd = p[0];
        out_write.fd = p[1];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
        err_read.fd = p[0];
        err_write.fd = p[1];
        // With discard_output the output pipe is still made, but its write end never reaches the
        // child and is closed after the spawn, so reading it meets the end at once.
        if (spec.discard_output) posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        else posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, 2);
    }
    if (!spec.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_dir.c_str());
    Fd handed;
    if (spec.handed_socket) {
        // A copy above 3 first: dup2 onto itself would keep the close-on-exec mark.
        handed.fd = ::fcntl(static_cast<int>(*spec.handed_socket), F_DUPFD_CLOEXEC, 10);
        if (handed.fd < 0) return fail(errno_text(errno));
        posix_spawn_file_actions_adddup2(&setup.actions, handed.fd, 3);
    }
    // Descriptor 3 survives only when a socket was handed over; everything from the first unused
    // number up is closed in the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, spec.handed_socket ? 4 : 3);
    if (spec.own_group) {
        // A process group id of 0 makes the child lead a group numbered by its own pid, which
        // kill_group can then signal as a whole.
        posix_spawnattr_setpgroup(&setup.attr, 0);
        short flags = 0;
        posix_spawnattr_getflags(&setup.attr, &flags);
        posix_spawnattr_setflags(&setup.attr, flags | POSIX_SPAWN_SETPGROUP);
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return fail(errno_text(rc));
    // Only the child may hold the write ends, or our reads would never see the end.
    out_write.reset();
    err_write.reset();

    std::unique_ptr<Child::Impl> impl;
    boost::system::error_code ec;
    try {
        impl = std::make_unique<Child::Impl>(
            executor, boost::process::v2::basic_process<asio::any_io_executor>(executor, pid));
        impl->own_group = spec.own_group;
        if (!spec.output) {
            impl->out.assign(out_read.fd, ec);
            if (!ec) out_read.release();
            if (!ec) impl->err.assign(err_read.fd, ec);
            if (!ec) err_read.release();
        }
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        // Dropping the handle kills the child; without one, do it here.
        if (!impl) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return fail(ec.message());
    }
    return Child(std::move(impl));
}

void kill_group(std::int64_t leader) {
    // Only a positive id is signalled: kill with 0 would reach our own group, and negating -1, an
    // empty Child's id, would give 1.
    if (leader > 0) ::kill(-static_cast<pid_t>(leader), SIGKILL);
}

Status start_detached(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env) {
    if (args.empty()) return fail(errno_text(ENOENT));
    auto program = find_program(args.front());
    if (!program) return fail(program.error());

    std::vector<std::string> argv_texts = args;
    std::vector<std::string> env_texts = child_environment(env);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);

    SpawnSetup setup;
    // All three standard streams go to the null device and everything from 3 up is closed, so the
    // program keeps no descriptor of ours.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    short flags = 0;
    posix_spawnattr_getflags(&setup.attr, &flags);
    // A session of its own: no terminal's hang-up or Ctrl-C of ours reaches it.
    posix_spawnattr_setflags(&setup.attr, flags | POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return fail(errno_text(rc));
    // Our child until we end; reaped here so that its end leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

}  // namespace bc::platform
