#pragma once
// A direct reader of the value lists of a batch in the shape collectd writes
// them: no white space, plain keys and strings, numbers, the known members.
// It goes ahead of the JSON scanner and hands each event straight to the
// builder; on the first token it does not take (any other shape, a fault, the
// end of the piece) it stops before that token, with the scanner and the
// builder as the scanner would have left them there, so the scanner reads on
// from that byte and every input gives the same events, states and faults.
#include <cstddef>
#include <string_view>

namespace metricfeed::valuelist {

class BatchBuilder;
class JsonScanner;

class RecordReader {
  public:
    RecordReader(JsonScanner& scanner, BatchBuilder& builder, std::string_view piece)
        : s_(scanner), b_(builder), p_(piece.data()), n_(piece.size()) {}

    /// Reads from the start of the piece while the shape holds; returns the
    /// number of bytes read (0 when the scanner does not stand where a batch
    /// or one of its entries begins or ends).
    std::size_t read();

  private:
    bool record();
    bool list();
    bool meta();
    std::size_t stringEnd(std::size_t i) const;
    std::size_t numberEnd(std::size_t i) const;
    void afterValue(std::size_t end);
    void closeInRecord();

    JsonScanner& s_;
    BatchBuilder& b_;
    const char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
};

}  // namespace metricfeed::valuelist
