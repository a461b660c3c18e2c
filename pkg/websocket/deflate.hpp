#pragma once
// permessage-deflate payloads (RFC 7692): raw DEFLATE at the fastest level,
// one stream per message, closed by a sync flush without its last four bytes.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace metricfeed::websocket {

/// Compresses one message payload into out (replacing its content). Uses a
/// stream kept per thread and reset per message: no state carries over.
void deflateMessage(std::string_view in, std::string& out);

/// Inflates one compressed incoming message as it streams in, only to find a
/// corrupt stream; the output is thrown away.
class MessageInflater {
  public:
    MessageInflater();
    ~MessageInflater();
    MessageInflater(const MessageInflater&) = delete;
    MessageInflater& operator=(const MessageInflater&) = delete;

    /// Feeds payload bytes; false when the stream is corrupt.
    bool feed(const std::uint8_t* data, std::size_t size);
    /// Feeds the end of the message (the removed 00 00 FF FF); false when corrupt.
    bool finish();

  private:
    z_stream stream_{};
    bool ended_ = false;  ///< the DEFLATE stream had its final block
};

}  // namespace metricfeed::websocket
