/*
 * Owns both ends of a pipe, so that a test can give writer() to the code it checks and get the
 * bytes back as a string. The read end does not block: take() drains what is there and returns,
 * with the write end open or closed.
 */
#pragma once
// A pipe that stands in for standard output in logger tests.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace metricfeed::log::testing {

class PipeCapture {
  public:
    PipeCapture() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~PipeCapture() {
        closeWriter();
        ::close(fds_[0]);
    }
    PipeCapture(const PipeCapture&) = delete;
    PipeCapture& operator=(const PipeCapture&) = delete;

    int writer() const { return fds_[1]; }
    int reader() const { return fds_[0]; }
    void closeWriter() {
        // The -1 set below keeps the destructor's own call from closing the number again after
        // something else has reused it.
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

    /// Everything written so far.
    std::string take() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

}  // namespace metricfeed::log::testing
