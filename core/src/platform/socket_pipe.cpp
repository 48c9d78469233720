/*
 * Wraps the two ends of a Linux pipe so that splice can move bytes from a socket into the pipe and
 * from the pipe into a socket without passing them through this process's memory. open makes both
 * ends non-blocking and close-on-exec. A move hands the descriptors over and leaves -1 behind, so
 * each descriptor is closed by one owner only. On other systems every call fails.
 */
#include "platform/socket_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace bc::platform {

namespace {

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Result<SocketPipe> SocketPipe::open(std::size_t capacity) {
#if defined(__linux__)
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return fail(std::string(std::strerror(errno)));
    // A wish: the system's most (1 MiB unless set otherwise) or the 64 KiB default.
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    return SocketPipe(ends[0], ends[1]);
#else
    (void)capacity;
    return fail(std::string("moving bytes between sockets in the kernel is not supported here"));
#endif
}

// The source is left holding -1, so its destructor closes nothing.
SocketPipe::SocketPipe(SocketPipe&& other) noexcept
    : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

SocketPipe& SocketPipe::operator=(SocketPipe&& other) noexcept {
    if (this != &other) {
        // The current descriptors are closed before the other's are taken; the self check keeps a
        // self-move from closing them.
        close();
        read_ = std::exchange(other.read_, -1);
        write_ = std::exchange(other.write_, -1);
    }
    return *this;
}

SocketPipe::~SocketPipe() { close(); }

void SocketPipe::close() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
    read_ = write_ = -1;
}

#if defined(__linux__)
Result<std::size_t> SocketPipe::fill_from(int socket, std::size_t count) {
    for (;;) {
        const ssize_t n = ::splice(socket, nullptr, write_, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) return static_cast<std::size_t>(n);
        // splice returns 0 when the socket's peer has ended its stream, so this is reported as a
        // failure rather than as an empty read.
        if (n == 0) return fail(std::string("the connection ended"));
        if (errno == EINTR) continue;
        // EAGAIN means no bytes are waiting or the pipe is full; returning 0 tells the caller to
        // wait for readiness.
        if (would_block(errno)) return std::size_t{0};
        return fail(std::string(std::strerror(errno)));
    }
}

Result<std::size_t> SocketPipe::drain_to(int socket, std::size_t count) {
    for (;;) {
        const ssize_t n = ::splice(read_, nullptr, socket, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        // Any count, 0 included, is returned as it is.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::size_t{0};
        return fail(std::string(std::strerror(errno)));
    }
}
#else
Result<std::size_t> SocketPipe::fill_from(int, std::size_t) { return fail(std::string("not supported here")); }
Result<std::size_t> SocketPipe::drain_to(int, std::size_t) { return fail(std::string("not supported here")); }
#endif

}  // namespace bc::platform
