#pragma once
// Errors that reach a handler through the request body stream or takeover.
#include <system_error>

namespace metricfeed::http {

enum class BodyError {
    unexpected_eof = 1,  ///< the client closed the connection inside the body
    malformed_chunked,   ///< a chunk's data is not followed by CRLF
    empty_chunk_length,
    bad_chunk_length,
    chunk_length_too_large,
    chunk_line_too_long,
    too_much_non_data,  ///< chunk framing far larger than the data it carries
    bad_trailer,
    taken_over,      ///< the handler took the connection over
    answer_started,  ///< takeover after the answer had begun
};

/// The category of BodyError values.
const std::error_category& bodyCategory() noexcept;

inline std::error_code make_error_code(BodyError e) noexcept {
    return {static_cast<int>(e), bodyCategory()};
}

}  // namespace metricfeed::http

template <>
struct std::is_error_code_enum<metricfeed::http::BodyError> : std::true_type {};
