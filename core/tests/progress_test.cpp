/*
 * Tests print_progress on standard error in two modes. Off a terminal, where gtest captures the
 * stream, it writes a whole line for the first report, for each new five-percent step and for
 * completion. A zero total writes nothing. On a pseudo-terminal every report starts with a
 * carriage return and ends in padding spaces, and a newline follows only once done reaches the
 * total.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "cli/progress.hpp"

namespace bc {
namespace {

TEST(PrintProgress, OffATerminalOneLinePerFivePercentStep) {
    ::testing::internal::CaptureStderr();
    print_progress(10, 10, "earlier");  // done reaching total always writes
    // These are 1%, 2%, 3%, 4%, 5% and 9% of 1000. Only 1%, the first report for the name, and 5%
    // appear in the expected text.
    for (std::uint64_t percent : {1, 2, 3, 4, 5, 9}) print_progress(percent * 10, 1000, "model.bin");
    print_progress(1000, 1000, "model.bin");
    // A repeated 100% report is written again; the expected text ends with two identical lines.
    print_progress(1000, 1000, "model.bin");
    // No total (a set-up followed through a server): nothing to report.
    print_progress(0, 0, "setup");
    print_progress(0, 0, "setup");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "  earlier: 10 B of 10 B (100%)\n"
              "  model.bin: 10 B of 1 kB (1%)\n"
              "  model.bin: 50 B of 1 kB (5%)\n"
              "  model.bin: 1 kB of 1 kB (100%)\n"
              "  model.bin: 1 kB of 1 kB (100%)\n");
}

// Standard error on a pseudo-terminal for the scope, read back from its master.
class StderrOnTerminal {
public:
    // Raw mode is set on the slave before it replaces fd 2, so the bytes reach the master
    // unchanged. The old fd 2 stays in saved_ so the destructor can put it back.
    StderrOnTerminal() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);  // no line-end translation
        ::tcsetattr(slave_, TCSANOW, &raw);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(slave_, STDERR_FILENO);
    }
    ~StderrOnTerminal() {
        ::dup2(saved_, STDERR_FILENO);
        for (int fd : {saved_, slave_, master_}) ::close(fd);
    }
    // Collects whatever the master holds, and returns once poll sees nothing new for 100 ms.
    std::string written() {
        std::string out;
        char buf[512];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 100) == 1) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST(PrintProgress, OnATerminalEveryReportRewritesTheLine) {
    StderrOnTerminal terminal;
    print_progress(500, 1000, "model.bin");
    print_progress(510, 1000, "model.bin");
    // The zero-total report between the others leaves no trace on the terminal.
    print_progress(0, 0, "setup");
    print_progress(1000, 1000, "model.bin");
    EXPECT_EQ(terminal.written(),
              "\r  model.bin: 500 B of 1 kB (50%)    "
              "\r  model.bin: 510 B of 1 kB (51%)    "
              "\r  model.bin: 1 kB of 1 kB (100%)    \n");
}

}  // namespace
}  // namespace bc
