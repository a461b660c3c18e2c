#pragma once
// Incremental decoder of the chunked transfer coding (RFC 9112, section 7.1)
// over the connection's buffer: it hands out views of the chunk data where
// they lie, without copying.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace metricfeed::http {

class ChunkedDecoder {
  public:
    enum class Kind { need_more, data, done, failed };

    /// One decoding step.
    struct Step {
        Kind kind = Kind::need_more;
        std::size_t consumed = 0;  ///< bytes of the input used up, data included
        std::string_view data;     ///< chunk data, a view of the input (kind data)
        std::error_code error;     ///< kind failed
    };

    /// Decodes from input, the received bytes not yet consumed. Consumes
    /// framing and returns at most one run of data; need_more means that
    /// every byte of input was consumed or is part of an incomplete line.
    Step next(std::string_view input);

    /// Starts over for the next body.
    void reset() { *this = ChunkedDecoder{}; }

  private:
    enum class State { size, data, data_end, trailer, done, failed };
    Step fail(std::error_code ec, std::size_t consumed);

    State state_ = State::size;
    std::uint64_t remaining_ = 0;   ///< data bytes left in the current chunk
    std::int64_t overhead_ = 0;     ///< framing bytes not yet paid for by data
    std::size_t trailerBytes_ = 0;  ///< bytes of trailer fields so far
    std::error_code error_;
};

}  // namespace metricfeed::http
