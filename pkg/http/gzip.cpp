#include "http/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

// The weight of one Accept-Encoding element: 1 unless a "q" parameter says
// otherwise; 0 for a weight that does not parse.
double weightOf(std::string_view params) {
    while (!params.empty()) {
        const auto semi = params.find(';');
        std::string_view p = text::trimSpace(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        const auto eq = p.find('=');
        if (eq == std::string_view::npos || !text::equalFold(text::trimSpace(p.substr(0, eq)), "q"))
            continue;
        const std::string_view v = text::trimSpace(p.substr(eq + 1));
        // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
        if (v.empty() || (v[0] != '0' && v[0] != '1')) return 0;
        if (v.size() > 1 && (v[1] != '.' || v.size() > 5)) return 0;
        double w = v[0] - '0', scale = 0.1;
        for (std::size_t i = 2; i < v.size(); ++i, scale /= 10) {
            if (v[i] < '0' || v[i] > '9') return 0;
            w += (v[i] - '0') * scale;
        }
        return w > 1 ? 0 : w;
    }
    return 1;
}

}  // namespace

bool acceptsGzip(const Request& request) {
    // gzip is taken when it (or "*", when gzip is not named) has a weight above zero.
    double gzip = -1, any = -1;
    for (const auto& f : request.fields) {
        if (!text::equalFold(f.name, "Accept-Encoding")) continue;
        std::string_view list = f.value;
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            const auto semi = element.find(';');
            const std::string_view coding = text::trimSpace(element.substr(0, semi));
            const double w = weightOf(semi == std::string_view::npos ? std::string_view()
                                                                     : element.substr(semi + 1));
            if (text::equalFold(coding, "gzip") || text::equalFold(coding, "x-gzip"))
                gzip = std::max(gzip, w);
            else if (coding == "*")
                any = std::max(any, w);
        }
    }
    return gzip >= 0 ? gzip > 0 : any > 0;
}

// zlib's fastest level. On an hour of one host's history (12.3 MB of JSON)
// it costs 6 ms of CPU per MB against 27 at the default level 6, for a
// stream 7 % larger (3.28 against 3.07 MB): on loopback and on a LAN the
// answer arrives sooner, and the relay's CPU goes four times further.
constexpr int kGzipLevel = 1;

struct GzipWriter::Stream {
    z_stream z{};
};

GzipWriter::GzipWriter() : stream_(std::make_unique<Stream>()) {
    // Window bits 15 + 16: the gzip wrapper.
    if (deflateInit2(&stream_->z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
}

GzipWriter::~GzipWriter() { deflateEnd(&stream_->z); }

void GzipWriter::run(std::string_view in, int flush, std::string& out) {
    z_stream& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        const std::size_t before = out.size();
        const std::size_t room = std::max<std::size_t>(deflateBound(&z, z.avail_in), 4096);
        out.resize(before + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        z.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&z, flush);
        out.resize(before + room - z.avail_out);
        if (rc == Z_STREAM_END) return;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("gzip: deflate failed");
        if (z.avail_in == 0 && z.avail_out != 0) return;
    }
}

void GzipWriter::write(std::string_view in, std::string& out) {
    // Large pieces go in slices that uInt can count.
    constexpr std::size_t kSlice = 1u << 30;
    while (in.size() > kSlice) {
        run(in.substr(0, kSlice), Z_NO_FLUSH, out);
        in.remove_prefix(kSlice);
    }
    if (!in.empty()) run(in, Z_NO_FLUSH, out);
}

void GzipWriter::flush(std::string& out) { run({}, Z_SYNC_FLUSH, out); }

void GzipWriter::finish(std::string& out) { run({}, Z_FINISH, out); }

}  // namespace metricfeed::http
