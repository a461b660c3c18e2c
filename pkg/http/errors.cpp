/*
 * Gives BodyError codes their text: an error_code made by make_error_code holds just an int and a
 * pointer to the single category object here, whose message() maps the int back to its enumerator.
 */
#include "http/errors.hpp"

#include <string>

namespace metricfeed::http {
namespace {

class BodyCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "http body"; }
    std::string message(int code) const override {
        switch (static_cast<BodyError>(code)) {
            case BodyError::unexpected_eof:
                return "unexpected EOF";
            case BodyError::malformed_chunked:
                return "malformed chunked encoding";
            case BodyError::empty_chunk_length:
                return "empty hex number for chunk length";
            case BodyError::bad_chunk_length:
                return "invalid byte in chunk length";
            case BodyError::chunk_length_too_large:
                return "http chunk length too large";
            case BodyError::chunk_line_too_long:
                return "header line too long";
            case BodyError::too_much_non_data:
                return "chunked encoding contains too much non-data";
            case BodyError::bad_trailer:
                return "malformed trailer in chunked body";
            case BodyError::taken_over:
                return "http: connection has been taken over";
            case BodyError::answer_started:
                return "http: the answer has already begun";
        }
        // Reached by a number without an enumerator, such as 0 or 11; the cast is still defined,
        // as the enum's underlying type is int.
        return "http body error";
    }
};

}  // namespace

const std::error_category& bodyCategory() noexcept {
    // Categories compare by address, so a second instance would make equal codes differ; a local
    // static is built once, on first call, even with several threads.
    static const BodyCategory category;
    return category;
}

}  // namespace metricfeed::http
