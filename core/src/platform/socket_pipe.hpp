#pragma once
// A kernel pipe between two connected sockets: bytes go from one socket into
// the pipe and on into the other without a copy through this process.

#include <cstddef>

#include "result.hpp"

namespace bc::platform {

class SocketPipe {
public:
    // A pipe holding about `capacity` bytes (the system may give less); an
    // error where the system cannot move bytes this way.
    static Result<SocketPipe> open(std::size_t capacity);
    SocketPipe(SocketPipe&& other) noexcept;
    SocketPipe& operator=(SocketPipe&& other) noexcept;
    SocketPipe(const SocketPipe&) = delete;
    SocketPipe& operator=(const SocketPipe&) = delete;
    ~SocketPipe();

    // Up to `count` bytes from a non-blocking socket into the pipe: the count,
    // 0 when the socket has none waiting or the pipe is full. An error when
    // the socket's stream has ended.
    Result<std::size_t> fill_from(int socket, std::size_t count);
    // Up to `count` bytes of the pipe into a non-blocking socket: the count,
    // 0 when the socket takes no more for now.
    Result<std::size_t> drain_to(int socket, std::size_t count);

private:
    SocketPipe(int read, int write) : read_(read), write_(write) {}
    void close();
    int read_ = -1;
    int write_ = -1;
};

}  // namespace bc::platform
