// Known-answer checks of the tool's own decoding, run by --selftest.
#include <cstdio>
#include <string>

#include "inflate.hpp"
#include "marker.hpp"
#include "report.hpp"
#include "wire.hpp"

namespace metricfeed::loadgen {
namespace {

int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

void check_handshake() {
    // RFC 6455, section 1.3.
    check(websocket_accept("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
          "accept value of the RFC 6455 sample key");
    check(base64("f") == "Zg==" && base64("fo") == "Zm8=" && base64("foobar") == "Zm9vYmFy",
          "base64 padding (RFC 4648 vectors)");
    auto head = parse_response_head(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
        "Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\nrest");
    check(head && head->status == 101 && head->size == 114 &&
              head->has_token("upgrade", "websocket") && head->has_token("Connection", "upgrade"),
          "101 head with token lists");
}

void check_frames() {
    // RFC 6455, section 5.7 examples.
    auto hello = parse_frame_header(std::string_view("\x81\x05Hello", 7));
    check(hello && hello->fin && hello->opcode == 1 && hello->length == 5 &&
              hello->header_size == 2 && !hello->masked,
          "unmasked single-frame text");
    auto first = parse_frame_header(std::string_view("\x01\x03Hel", 5));
    auto cont = parse_frame_header(std::string_view("\x80\x02lo", 4));
    check(first && !first->fin && first->opcode == 1 && cont && cont->fin && cont->opcode == 0,
          "fragmented text");
    auto mid = parse_frame_header(std::string_view("\x82\x7E\x01\x00", 4));
    auto big = parse_frame_header(std::string_view("\x82\x7F\0\0\0\0\0\x01\0\0", 10));
    check(mid && mid->length == 256 && mid->header_size == 4 && big && big->length == 65536 &&
              big->header_size == 10,
          "16-bit and 64-bit lengths");
    check(!parse_frame_header(std::string_view("\x82\x7F\0\0\0", 5)), "incomplete header");
    std::string masked;
    append_client_frame(masked, 1, "Hello", 0x37fa213d);
    check(masked == std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11),
          "masked client frame");
}

void check_inflate() {
    // RFC 7692, section 7.2.3.1: "Hello" compressed without the sync tail.
    Inflater inf;
    std::string out;
    check(inf.inflate(std::string_view("\xf2\x48\xcd\xc9\xc9\x07\x00", 7), out, true) &&
              out == "Hello",
          "inflate the RFC 7692 sample");
    // Section 7.2.3.2: the second message refers back to the first.
    check(
        inf.inflate(std::string_view("\xf2\x00\x11\x00\x01\x00", 6), out, false) && out == "Hello",
        "inflate with a shared window");
    check(!inf.inflate(std::string_view("\xff\xff\xff", 3), out, true), "inflate refuses junk");
}

void check_http() {
    std::string in =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"
        "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n";
    ResponseReader r;
    bool first = r.feed(in) == ResponseReader::Result::kDone && r.status() == 200 && !r.close();
    bool second = r.feed(in) == ResponseReader::Result::kDone && r.status() == 201 && r.close();
    check(first && second && in.empty(), "keep-alive answers: interim, length, chunked");
    std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab";
    check(r.feed(part) == ResponseReader::Result::kNeedMore && part.empty(), "partial body");
}

void check_marker() {
    char buf[kMarkerSize];
    write_marker(buf, {0xdeadbeef, 42, 123456789012345});
    std::string text = "[{\"host\":\"LGMx\",\"b\":\"" + std::string(buf, kMarkerSize) + "\"}]";
    auto m = find_marker(text);
    check(m && m->run == 0xdeadbeef && m->seq == 42 && m->sent_us == 123456789012345,
          "marker round trip, past a false start");
    auto t = make_template("t", R"([{"values":[1],"host" : "node01","plugin":"cpu"}])");
    check(t && t->before == R"([{"values":[1],"host" : ")" && t->after == R"(","plugin":"cpu"}])",
          "body split around the first host value");
    check(!make_template("t", R"([{"hostname":"x"}])"), "body without a host value is refused");
}

void check_percentile() {
    std::vector<uint32_t> v = {5, 1, 4, 2, 3, 10, 9, 8, 7, 6};
    check(percentile(v, 50) == 5 && percentile(v, 99) == 10 && percentile(v, 0) == 1,
          "nearest-rank percentiles");
}

}  // namespace

int run_selftest() {
    check_handshake();
    check_frames();
    check_inflate();
    check_http();
    check_marker();
    check_percentile();
    std::printf("%s\n", failures == 0 ? "selftest passed" : "selftest FAILED");
    return failures == 0 ? 0 : 1;
}

}  // namespace metricfeed::loadgen
