#pragma once
// Other processes of this user, found by process id. Every role of the
// program runs under one executable name, so nothing here goes by name.

#include <cstdint>
#include <optional>
#include <string>

namespace bc::platform {

// The parent of a process that belongs to this user; nothing when it belongs
// to another user or is gone.
std::optional<std::int64_t> own_parent_process(std::int64_t pid);

// A process of that id exists (of any user).
bool process_exists(std::int64_t pid);

// Both processes run the same executable file.
bool same_executable(std::int64_t a, std::int64_t b);

// The process of this user that holds the TCP socket listening on `port`
// (any local address); nothing when no process of ours does, or when more
// than one process holds such sockets.
std::optional<std::int64_t> listening_process(std::uint16_t port);

// The file name of a process's executable (e.g. "brindlecast"), also when
// the file was replaced since it started; nothing when it cannot be read.
std::optional<std::string> executable_name(std::int64_t pid);

// Ends a process of this user by force together with every process below it.
// This process and other users' processes are never touched. True when the
// process was ended.
bool kill_process_tree(std::int64_t pid);

// Bytes that a process of this user and the processes below it have read and
// written so far (files, pipes and sockets alike); nothing when it is gone.
// A number that stops growing means it is doing nothing.
std::optional<std::uint64_t> process_tree_io_bytes(std::int64_t pid);

}  // namespace bc::platform
