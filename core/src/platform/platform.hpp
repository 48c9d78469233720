#pragma once
// platform/ - the operating system layer, the only code that knows Linux:
// known folders, random bytes, the clock, files made with modes, rename,
// the console, where a Python lives, and the disks (drives.*: whether two
// paths share a volume, the mounted filesystems worth keeping models on).
// socket_pipe.*: bytes from one socket to another through a kernel pipe.
// child_process.*: start_child (posix_spawn; the child keeps only its three
// standard descriptors, plus a listening socket as descriptor 3 when asked,
// optionally leading a process group that kill then ends whole), handed to
// Boost.Process v2 for waiting; output piped back as lines or appended to a
// file; dropping a handle kills a child still running. start_detached starts
// a program that outlives us. processes.*: this user's other processes by
// process id, never by name (process_tree_io_bytes: the bytes a process tree
// read and wrote, the set-up's sign of life). network.*: each interface's
// address for a server on 0.0.0.0 or ::. This file also gives user_home and
// example_full_path (a path in this system's form for messages). *_posix.cpp
// files are the Linux side.
//
// The only place that knows the operating system. Each call has one
// implementation per system, in platform_<system>.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "result.hpp"

namespace bc::platform {

namespace fs = std::filesystem;

// The user's own folder (HOME on Linux).
std::optional<fs::path> user_home();
// A full path as this system writes one, for messages: a folder `name` in the
// user's own folder.
std::string example_full_path(std::string_view name);
// The user's local application-data folder (XDG data home on Linux).
std::optional<fs::path> local_app_data_dir();
// The user's Documents folder.
std::optional<fs::path> documents_dir();
// The system's full-path rule; the path unchanged when it fails.
fs::path absolute_path(const fs::path& path);

// n bytes from the kernel's generator; aborts with "random bytes" when it fails.
std::string random_bytes(std::size_t n);

// Whole seconds since 1970-01-01T00:00:00Z from the precise clock; 0 before 1970.
std::uint64_t unix_seconds_now();

std::uint32_t process_id();

// Who may read a file we create: everyone the system allows, or only this user.
enum class Access { Normal, Private };

// Creates or truncates `path`, writes all of `bytes` and flushes them to the
// disk before closing; errors read "{path}: {reason}".
Status write_new_file(const fs::path& path, std::string_view bytes, Access access);
// Flushes a folder's entries (a rename into it) to the disk; best effort.
void sync_folder(const fs::path& folder);
// Appends `bytes` in one write, creating the file with the given access.
Status append_bytes(const fs::path& path, std::string_view bytes, Access access);
// Appends `line` (ending in a line feed) to `path`, creating it: the whole
// line or nothing. A file whose last line lacks its line feed gets one first,
// so a line cut short earlier cannot swallow this one.
Status append_line(const fs::path& path, std::string_view line);
// A file open for reading, closed with its last owner.
class InputFile {
public:
    static Result<InputFile> open(const fs::path& path);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    Result<std::uint64_t> size() const;
    // Up to `count` bytes from `offset` into `into`; fewer only at the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t count) const;
    // Up to `count` bytes from `offset` to a connected non-blocking socket,
    // straight from the file: the count sent, 0 when the socket takes no more
    // for now. An error when the file ends first.
    Result<std::size_t> send_to_socket(int socket, std::uint64_t offset, std::size_t count) const;

private:
    explicit InputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Replaces `to` by `from` in one step.
Status replace_file(const fs::path& from, const fs::path& to);
// Creates the folder (with parents). Private makes the last one, new or old,
// reachable only by this user.
// Whether the path is a directory afterwards (one look when it already is one).
bool make_dir(const fs::path& path, Access access);

// An exclusive lock on a file (created when missing, never removed) that
// other processes honour; held until the object goes. Every holder of one
// open lock file, threads included, waits for the others.
class FileLock {
public:
    static Result<FileLock> acquire(const fs::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

std::optional<std::string> env(const char* name);

// The running executable's own path.
Result<fs::path> executable_path();

// Runs `program` in place of this process with `args` (its first is the
// program's name as it sees it) and the same environment; returns only when
// that failed, with the reason.
std::string replace_process(const fs::path& program, const std::vector<std::string>& args);

// How a child process ended, from the status the system reported.
struct ChildEnd {
    int exit_code = 0;              // meaningful when not killed by a signal
    std::optional<int> signal;      // the signal that ended it (POSIX only)
};
ChildEnd child_end_from_native(int native_status);

// Opens an address in the user's browser and lets it run on its own; nothing
// is reported either way.
void open_in_browser(const std::string& address);

// Bytes free for this user on the volume that holds `path`; nothing when it cannot be read.
std::optional<std::uint64_t> free_space(const fs::path& path);

// A system failure as messages show it: "{description} (os error {number})".
std::string os_error(const std::error_code& ec);
// The same for an errno value.
std::string os_error(int err);
// The system's description of an errno value alone.
std::string errno_text(int err);

// Keeps a socket or file out of every child process started later.
void keep_from_children(int native_handle);

// Keeps freed blocks of up to a few MiB for reuse instead of handing them
// back to the system at once: a server that streams pieces of that size
// through its threads would otherwise map, fault in and unmap each one.
// Bigger buffers (request bodies, pictures) still get memory of their own
// from the system and give it back when freed.
void keep_freed_memory_for_reuse();

// In a child between fork and exec (async-signal-safe calls only): it leads a
// process group of its own, so a terminal's Ctrl-C reaches only `parent`, and
// it is asked to stop (SIGTERM) when `parent` ends.
void own_group_ending_with(std::int64_t parent);

// A peer that goes away must end only its own connection or pipe: writes to
// it fail with an error instead of ending the process. Children we start get
// the default back.
void ignore_broken_pipes();

// Raises this process's limit of open files to the most it may have and
// gives the limit now in force.
std::uint64_t raise_open_file_limit();

// A program's file name on this system: "name" here, "name.exe" on Windows.
std::string program_file_name(std::string_view name);
// This system and processor as download sites name them, e.g. "linux-amd64".
std::string system_tag();
// A regular file that this user may run.
bool is_executable_file(const fs::path& path);
// Lets everyone who may read the file run it; the error is the system's text.
Status make_executable(const fs::path& path);

}  // namespace bc::platform
