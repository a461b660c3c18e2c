// Raw DEFLATE decoding of permessage-deflate payloads (RFC 7692).
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace metricfeed::loadgen {

/// One zlib raw inflater. With `reset` each message is decoded on its own
/// (server_no_context_takeover); without it the window carries over.
class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    /// Decodes one message payload (the 00 00 FF FF tail is appended here)
    /// into `out`, replacing its content. False if the data is not valid.
    bool inflate(std::string_view payload, std::string& out, bool reset);

  private:
    z_stream z_{};
    std::string input_;  ///< payload plus the sync tail
    bool ok_ = false;
};

}  // namespace metricfeed::loadgen
