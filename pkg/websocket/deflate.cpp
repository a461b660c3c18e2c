/*
 * Runs zlib in both directions for message payloads: outgoing ones are compressed into a string,
 * incoming ones are decoded only to test them. Both sides use raw streams and the same four-byte
 * flush tail, which deflateMessage cuts off and MessageInflater::finish puts back. The deflater
 * and the inflate scratch buffer belong to the thread, while each MessageInflater owns its stream
 * and expects feed calls in payload order, then one finish.
 */
#include "websocket/deflate.hpp"

#include <array>
#include <stdexcept>

namespace metricfeed::websocket {
namespace {

// Negative bits make zlib use raw DEFLATE without header or checksum; 15 stands for a 32 KB
// window.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// The explicit length is needed: the first byte is NUL, so a plain C string would have length 0.
constexpr std::string_view kSyncTail("\x00\x00\xff\xff", 4);

// Setting up a deflate stream costs far more than compressing a 4 KB batch,
// so each thread keeps one and resets it per message.
struct ThreadDeflater {
    z_stream stream{};
    ThreadDeflater() {
        if (deflateInit2(&stream, 1, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            throw std::runtime_error("websocket: deflate init failed");
    }
    ~ThreadDeflater() { deflateEnd(&stream); }
};

// Inflated output is only checked, never kept: it lands here and is overwritten.
thread_local std::array<unsigned char, 16384> inflateScratch;

}  // namespace

void deflateMessage(std::string_view in, std::string& out) {
    thread_local ThreadDeflater deflater;
    z_stream& zs = deflater.stream;
    deflateReset(&zs);
    out.resize(deflateBound(&zs, in.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::size_t used = 0;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(out.size() - used);
        deflate(&zs, Z_SYNC_FLUSH);
        used = out.size() - zs.avail_out;
        // Room left over means the flush is complete. A full buffer may hide pending output, so it
        // is doubled and writing goes on at used.
        if (zs.avail_out != 0) break;
        out.resize(out.size() * 2);
    }
    out.resize(used);
    if (out.size() >= kSyncTail.size() &&
        std::string_view(out).substr(out.size() - kSyncTail.size()) == kSyncTail)
        out.resize(out.size() - kSyncTail.size());
}

MessageInflater::MessageInflater() {
    if (inflateInit2(&stream_, kRawWindowBits) != Z_OK)
        throw std::runtime_error("websocket: inflate init failed");
}

MessageInflater::~MessageInflater() { inflateEnd(&stream_); }

bool MessageInflater::feed(const std::uint8_t* data, std::size_t size) {
    if (ended_) return true;  // bytes past the final block are not looked at
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0) {
        stream_.next_out = inflateScratch.data();
        stream_.avail_out = static_cast<uInt>(inflateScratch.size());
        int rc = inflate(&stream_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ended_ = true;
            return true;
        }
        if (rc == Z_BUF_ERROR && stream_.avail_out != 0) return true;  // needs more input
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    }
    return true;
}

bool MessageInflater::finish() {
    if (!feed(reinterpret_cast<const std::uint8_t*>(kSyncTail.data()), kSyncTail.size()))
        return false;
    if (ended_) return true;
    // Drain what the sync point released.
    for (;;) {
        // feed stops once its input is used up, even if zlib still holds output that did not fit
        // into the scratch buffer, so this repeats until a call leaves room.
        stream_.next_out = inflateScratch.data();
        stream_.avail_out = static_cast<uInt>(inflateScratch.size());
        int rc = inflate(&stream_, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) return true;
        // Here this code means that nothing was left to do, not that the data is corrupt.
        if (rc == Z_BUF_ERROR) return true;
        if (rc != Z_OK) return false;
        if (stream_.avail_out != 0) return true;
    }
}

}  // namespace metricfeed::websocket
