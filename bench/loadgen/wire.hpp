// Client-side pieces of HTTP/1.1 and RFC 6455 framing used by the load
// generator: response heads, response bodies, frame headers, handshake keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metricfeed::loadgen {

/// Standard Base64 with padding.
std::string base64(std::string_view bytes);

/// Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455, section 4.2.2).
std::string websocket_accept(std::string_view key);

/// Status line and header fields of one HTTP response.
struct ResponseHead {
    int status = 0;                                           ///< e.g. 101, 200
    std::vector<std::pair<std::string, std::string>> fields;  ///< in order, values trimmed
    size_t size = 0;                                          ///< bytes up to and with CRLF CRLF

    /// Value of the first field with this name (case-insensitive), if any.
    std::optional<std::string_view> field(std::string_view name) const;
    /// True if a comma-separated field holds this token (case-insensitive).
    bool has_token(std::string_view name, std::string_view token) const;
};

/// Parses a response head from the start of `in`: nullopt while incomplete,
/// a head with status -1 if malformed.
std::optional<ResponseHead> parse_response_head(std::string_view in);

/// Incremental reader of complete HTTP/1.1 responses on a keep-alive connection.
class ResponseReader {
  public:
    enum class Result { kNeedMore, kDone, kError };

    /// Consumes bytes from the front of `in` (erasing them) until one final
    /// response is complete; interim 1xx responses are skipped.
    Result feed(std::string& in);
    /// Status of the last complete response.
    int status() const { return status_; }
    /// True when the server asked to close the connection after this response.
    bool close() const { return close_; }

  private:
    enum class Stage { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };
    Stage stage_ = Stage::kHead;
    int status_ = 0;
    bool close_ = false;
    uint64_t remaining_ = 0;
};

/// Header of one WebSocket frame.
struct FrameHeader {
    bool fin = false;
    bool rsv1 = false, rsv2 = false, rsv3 = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t length = 0;     ///< payload bytes
    size_t header_size = 0;  ///< bytes before the payload, masking key included
};

/// Parses a frame header from the start of `in`; nullopt while incomplete.
std::optional<FrameHeader> parse_frame_header(std::string_view in);

/// Appends one masked client frame (FIN set) to `out`.
void append_client_frame(std::string& out, uint8_t opcode, std::string_view payload, uint32_t mask);

}  // namespace metricfeed::loadgen
