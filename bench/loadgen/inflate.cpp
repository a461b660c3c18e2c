/*
 * Decodes one raw DEFLATE message per call with a zlib stream that is kept between calls. The
 * constructor sets the stream up, with negative window bits because the data has no zlib header;
 * if that fails, each later inflate() returns false.
 */
#include "inflate.hpp"

namespace metricfeed::loadgen {

Inflater::Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }

Inflater::~Inflater() {
    if (ok_) inflateEnd(&z_);
}

bool Inflater::inflate(std::string_view payload, std::string& out, bool reset) {
    if (!ok_) return false;
    if (reset && inflateReset(&z_) != Z_OK) return false;
    input_.assign(payload);
    // The length is given because the literal holds zero bytes.
    input_.append("\x00\x00\xff\xff", 4);
    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
    z_.avail_in = uInt(input_.size());
    out.resize(4 * payload.size() + 4096);
    size_t produced = 0;
    for (;;) {
        if (out.size() - produced < 1024) out.resize(2 * out.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z_.avail_out = uInt(out.size() - produced);
        int rc = ::inflate(&z_, Z_SYNC_FLUSH);
        produced = out.size() - z_.avail_out;
        if (rc == Z_STREAM_END) {
            // A final block ends the stream; a kept context starts afresh.
            inflateReset(&z_);
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            out.clear();
            return false;
        }
        // If the output is full, more bytes may still wait inside zlib, so go round again.
        if (z_.avail_in == 0 && z_.avail_out > 0) break;
    }
    out.resize(produced);
    return true;
}

}  // namespace metricfeed::loadgen
