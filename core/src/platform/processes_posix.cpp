/*
 * Answers questions about this user's processes by reading /proc. Most queries first check
 * ownership through owned_by_us, which compares the owner of the /proc/<pid> directory with the
 * real user id. own_processes scans /proc once into a child-to-parent map. tree_of walks that map
 * to find every descendant, and both kill_process_tree and process_tree_io_bytes build on that
 * walk. listening_process matches the listening sockets of /proc/net/tcp and tcp6 against the
 * socket links in each process's fd folder.
 */
#include "platform/processes.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bc::platform {

namespace {

namespace fs = std::filesystem;

// Accepts only a whole positive decimal: "1234" gives 1234, while "self", "12a" or "0" give
// nothing. This is how the entries of /proc that are not processes get skipped.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
    return n;
}

fs::path proc(std::int64_t pid) { return fs::path("/proc") / std::to_string(pid); }

// Compares the owner of the /proc/<pid> directory with the real user id; a process that is gone
// fails the stat and counts as not ours.
bool owned_by_us(std::int64_t pid) {
    struct stat st {};
    return ::stat(proc(pid).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// The fourth field of /proc/<pid>/stat; the name in parentheses before it may hold anything.
std::optional<std::int64_t> parent_of(std::int64_t pid) {
    std::ifstream in(proc(pid) / "stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The last ')' ends the name, so a name such as "a) b" cannot shift the fields. From "7 (a) b)
    // S 1 ..." the rest is " S 1 ...", which gives state S and parent 1.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return number(ppid);
}

// Every process of this user with its parent, read once.
std::map<std::int64_t, std::int64_t> own_processes() {
    std::map<std::int64_t, std::int64_t> parents;
    std::error_code ec;
    // Because of the error code, the scan yields nothing instead of throwing when /proc cannot be
    // read, and processes that end mid-scan simply drop out.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto pid = number(entry.path().filename().string());
        if (!pid || !owned_by_us(*pid)) continue;
        if (auto parent = parent_of(*pid)) parents[*pid] = *parent;
    }
    return parents;
}

// The inodes of the sockets listening on `port` in one of /proc/net/tcp or tcp6.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // The local address is a hex address, a colon, then a hex port: "0100007F:1F90" has port
        // 0x1F90, which is 8080.
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        unsigned long local_port = 0;
        try {
            local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        // Entries whose inode is "0" are left out; the set also merges duplicates found in both
        // tables.
        if (local_port == port && inode != "0") inodes.insert(inode);
    }
}

// The process with every process below it.
std::vector<std::int64_t> tree_of(std::int64_t pid, std::int64_t skip) {
    const auto parents = own_processes();
    // The vector grows while it is read, so an index rather than an iterator walks it breadth
    // first. skip is never added, so neither it nor anything below it appears in the result.
    std::vector<std::int64_t> tree{pid};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [child, parent] : parents)
            if (parent == tree[i] && child != skip) tree.push_back(child);
    return tree;
}

// rchar plus wchar of /proc/<pid>/io: every byte read or written, sockets included.
std::optional<std::uint64_t> io_bytes(std::int64_t pid) {
    std::ifstream in(proc(pid) / "io");
    std::uint64_t sum = 0;
    bool seen = false;
    // Reads name/value pairs and stops at the first value that is not a number. When neither rchar
    // nor wchar was found, the answer is nothing rather than 0.
    for (std::string key; in >> key;) {
        std::uint64_t value = 0;
        if (!(in >> value)) break;
        if (key == "rchar:" || key == "wchar:") {
            sum += value;
            seen = true;
        }
    }
    if (!seen) return std::nullopt;
    return sum;
}

}  // namespace

std::optional<std::int64_t> listening_process(std::uint16_t port) {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    // With no listening socket on the port, no fd folder needs to be read.
    if (inodes.empty()) return std::nullopt;
    std::optional<std::int64_t> holder;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto pid = number(entry.path().filename().string());
        if (!pid || !owned_by_us(*pid)) continue;
        std::error_code fd_ec;
        for (const auto& fd : fs::directory_iterator(proc(*pid) / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(fd.path(), link_ec).string();
            if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
            // From "socket:[12345]", the 8 characters of prefix, plus the closing bracket for 9 in
            // all, are dropped, which leaves "12345". Several matching sockets in one process
            // still count as one holder.
            if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
            if (holder && *holder != *pid) return std::nullopt;  // shared: no one process answers for it
            holder = *pid;
        }
    }
    return holder;
}

std::optional<std::string> executable_name(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    std::string name = fs::read_symlink(proc(pid) / "exe", ec).filename().string();
    if (ec || name.empty()) return std::nullopt;
    constexpr std::string_view kReplaced = " (deleted)";
    // When the executable file was replaced, the link ends in " (deleted)": "brindlecast
    // (deleted)" gives "brindlecast".
    if (name.ends_with(kReplaced)) name.resize(name.size() - kReplaced.size());
    return name;
}

std::optional<std::int64_t> own_parent_process(std::int64_t pid) {
    if (pid <= 0 || !owned_by_us(pid)) return std::nullopt;
    return parent_of(pid);
}

bool process_exists(std::int64_t pid) {
    // The range check keeps the cast to pid_t from wrapping. Signal 0 only tests for the process,
    // and EPERM means it exists under another user.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool same_executable(std::int64_t a, std::int64_t b) {
    struct stat sa {}, sb {};
    // stat follows the exe links, so comparing device and inode compares the files themselves. If
    // either link cannot be read, the answer is false.
    if (::stat((proc(a) / "exe").c_str(), &sa) != 0 || ::stat((proc(b) / "exe").c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool kill_process_tree(std::int64_t pid) {
    const std::int64_t self = ::getpid();
    if (pid <= 0 || pid == self || !owned_by_us(pid)) return false;
    // Held still first, so that it starts nothing new while its tree is read.
    if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return false;
    // Passing self as skip keeps this process, and anything below it, out of the kill list.
    const std::vector<std::int64_t> tree = tree_of(pid, self);
    bool ended = false;
    for (std::int64_t p : tree)
        if (::kill(static_cast<pid_t>(p), SIGKILL) == 0 && p == pid) ended = true;
    return ended;
}

std::optional<std::uint64_t> process_tree_io_bytes(std::int64_t pid) {
    if (pid <= 0 || !owned_by_us(pid)) return std::nullopt;
    // The root must be readable; descendants that end in the meantime are left out of the sum.
    auto total = io_bytes(pid);
    if (!total) return std::nullopt;
    for (std::int64_t p : tree_of(pid, ::getpid()))
        if (p != pid)
            if (auto bytes = io_bytes(p)) *total += *bytes;
    return total;
}

}  // namespace bc::platform
