#pragma once
// gzip content coding (RFC 9110 section 8.4.1.3, RFC 1952) for answers that
// are written piece by piece, and whether a request accepts it.
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace metricfeed::http {

/// True when the request's Accept-Encoding lists gzip (or x-gzip, or "*") with
/// a weight above zero.
bool acceptsGzip(const Request& request);

/// A gzip stream: bytes go in piece by piece, the compressed bytes come out
/// as they are ready.
class GzipWriter {
  public:
    GzipWriter();
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    /// Compresses in and appends what is ready to out.
    void write(std::string_view in, std::string& out);
    /// Appends the rest of what was written to out, ending on a byte
    /// boundary (an empty stored block, 5 bytes): a reader can then decode
    /// all the text written so far without what follows.
    void flush(std::string& out);
    /// Ends the stream: appends the rest and the trailer to out. Call once.
    void finish(std::string& out);

  private:
    struct Stream;
    void run(std::string_view in, int flush, std::string& out);
    std::unique_ptr<Stream> stream_;
};

}  // namespace metricfeed::http
