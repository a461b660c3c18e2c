// Known-answer checks of the tool's own decoding, run by --selftest.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fleet.hpp"
#include "inflate.hpp"
#include "marker.hpp"
#include "report.hpp"
#include "wire.hpp"

namespace metricfeed::loadgen {
namespace {

// Raised by check() and read by run_selftest() for the verdict. It is not reset, so a second run
// in the same process would start from the old count.
int failures = 0;

// Records the result and carries on, so one failure does not hide the later ones. As it does not
// stop the caller, an expression that dereferences an optional has to test it first, as in `head
// && head->status`.
void check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

void check_handshake() {
    // RFC 6455, section 1.3.
    check(websocket_accept("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
          "accept value of the RFC 6455 sample key");
    // One, two and six input bytes cover two, one and no padding characters.
    check(base64("f") == "Zg==" && base64("fo") == "Zm8=" && base64("foobar") == "Zm9vYmFy",
          "base64 padding (RFC 4648 vectors)");
    // The head is 34 + 20 + 33 + 25 + 2 = 114 bytes, so size has to stop short of "rest";
    // on_handshake() relies on that to find frames that arrived together with the head. The field
    // name "upgrade" and both tokens are asked for in another case than the text has.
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
    // 0x01 is a text frame without the final bit; 0x80 is the final bit with opcode 0, a
    // continuation.
    auto first = parse_frame_header(std::string_view("\x01\x03Hel", 5));
    auto cont = parse_frame_header(std::string_view("\x80\x02lo", 4));
    check(first && !first->fin && first->opcode == 1 && cont && cont->fin && cont->opcode == 0,
          "fragmented text");
    // A length byte of 0x7E is followed by two bytes, here 0x0100 = 256, and 0x7F by eight, here
    // 0x10000 = 65536, which makes headers of 2 + 2 and 2 + 8 bytes. The explicit view sizes keep
    // the NUL bytes. No payload follows: the header alone must be enough, since on_frames() tests
    // for the payload itself.
    auto mid = parse_frame_header(std::string_view("\x82\x7E\x01\x00", 4));
    auto big = parse_frame_header(std::string_view("\x82\x7F\0\0\0\0\0\x01\0\0", 10));
    check(mid && mid->length == 256 && mid->header_size == 4 && big && big->length == 65536 &&
              big->header_size == 10,
          "16-bit and 64-bit lengths");
    // 0x7F calls for a ten-byte header and only five bytes are there. The empty result is what
    // makes on_frames() wait for more data.
    check(!parse_frame_header(std::string_view("\x82\x7F\0\0\0", 5)), "incomplete header");
    std::string masked;
    // The mask bit turns length 5 into 0x85. The key goes out high byte first and repeats after
    // four bytes: 'H' is 0x48 ^ 0x37 = 0x7f, and the fifth byte 'o' is 0x6f ^ 0x37 = 0x58.
    append_client_frame(masked, 1, "Hello", 0x37fa213d);
    check(masked == std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11),
          "masked client frame");
}

void check_inflate() {
    // RFC 7692, section 7.2.3.1: "Hello" compressed without the sync tail.
    Inflater inf;
    // Used for both messages without being cleared, so the second comparison also proves that
    // inflate() replaces the text; appending would give "HelloHello".
    std::string out;
    check(inf.inflate(std::string_view("\xf2\x48\xcd\xc9\xc9\x07\x00", 7), out, true) &&
              out == "Hello",
          "inflate the RFC 7692 sample");
    // Section 7.2.3.2: the second message refers back to the first.
    check(
        inf.inflate(std::string_view("\xf2\x00\x11\x00\x01\x00", 6), out, false) && out == "Hello",
        "inflate with a shared window");
    // The low three bits of 0xff announce a final block of type 3, which deflate reserves, so
    // decoding has to fail at once.
    check(!inf.inflate(std::string_view("\xff\xff\xff", 3), out, true), "inflate refuses junk");
}

void check_http() {
    // Two answers back to back, the first after an interim 100. Each feed() must take exactly one
    // final answer off the front and leave the rest for the next call.
    std::string in =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"
        "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n";
    // One reader serves all three answers, so feed() has to start afresh after kDone; otherwise
    // the close flag or status of one answer would show up in the next.
    ResponseReader r;
    bool first = r.feed(in) == ResponseReader::Result::kDone && r.status() == 200 && !r.close();
    bool second = r.feed(in) == ResponseReader::Result::kDone && r.status() == 201 && r.close();
    check(first && second && in.empty(), "keep-alive answers: interim, length, chunked");
    // Two of five body bytes: the reader takes them into its own state and empties the input, so
    // the caller passes only new bytes next time.
    std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab";
    check(r.feed(part) == ResponseReader::Result::kNeedMore && part.empty(), "partial body");
}

void check_marker() {
    char buf[kMarkerSize];
    // The time needs more than 32 bits, so a narrowing anywhere in the round trip would show.
    write_marker(buf, {0xdeadbeef, 42, 123456789012345});
    std::string text = "[{\"host\":\"LGMx\",\"b\":\"" + std::string(buf, kMarkerSize) + "\"}]";
    auto m = find_marker(text);
    check(m && m->run == 0xdeadbeef && m->seq == 42 && m->sent_us == 123456789012345,
          "marker round trip, past a false start");
    // The first part ends after the opening quote and the second begins with the closing one, so
    // first part + name + second part is a body again. "node01" itself is dropped and the spaces
    // around the colon stay.
    auto t = make_template("t", R"([{"values":[1],"host" : "node01","plugin":"cpu"}])");
    check(t && t->before == R"([{"values":[1],"host" : ")" && t->after == R"(","plugin":"cpu"}])",
          "body split around the first host value");
    check(!make_template("t", R"([{"hostname":"x"}])"), "body without a host value is refused");
    // The existing member "a" has to follow the marker, so the second part starts with the
    // marker's closing quote and a comma. Without a meta object, as in the next case, it closes
    // the string, the new object and the value list instead.
    auto in_meta = make_meta_template("t", R"([{"host":"n","meta":{"a":1}},{"host":"m"}])");
    check(in_meta && in_meta->before == R"([{"host":"n","meta":{"lgm":")" &&
              in_meta->after == R"(","a":1}},{"host":"m"}])",
          "marker first in the first value list's meta");
    auto no_meta = make_meta_template("t", R"([{"host":"n"},{"host":"m","meta":{"a":1}}])");
    check(no_meta && no_meta->before == R"([{"host":"n","meta":{"lgm":")" &&
              no_meta->after == R"("}},{"host":"m","meta":{"a":1}}])",
          "marker in a new meta object of the first value list");
}

void check_fleet_parts() {
    auto objects = split_objects(R"( [{"a":"}{","b":[{"c":1}]} , {"d":"\""}] )");
    check(objects && objects->size() == 2 && (*objects)[0] == R"({"a":"}{","b":[{"c":1}]})" &&
              (*objects)[1] == R"({"d":"\""})",
          "fleet: value lists split out of a body, braces in strings and nested arrays");
    check(!split_objects(R"([{"a":1},])") && !split_objects(R"({"a":1})"),
          "fleet: a body that is not an array of objects is refused");
    // The milliseconds of the time become offset_ms, so ".688" gives 688 and ".001" gives 1.
    // Without meta the marker's place is just before the closing brace; with meta it is right
    // after the object's opening brace.
    auto plain = make_value_list_template(
        R"({"values":[1],"time":1797305722.688,"interval":1.000,"host":"n","plugin":"cpu"})");
    auto meta = make_value_list_template(
        R"({"values":[1],"time":1797305722.001,"interval":1.000,"host":"n","meta":{"a":"b"}})");
    check(plain && !plain->has_meta && plain->offset_ms == 688 &&
              plain->before_marker == R"(","plugin":"cpu")" && plain->after_marker == "}" && meta &&
              meta->has_meta && meta->before_marker == R"(","meta":{)" &&
              meta->after_marker == R"("a":"b"}})" && meta->offset_ms == 1,
          "fleet: value list split around time, interval, host and the marker's place");
    check(!make_value_list_template(R"({"host":"n","time":1.000,"interval":1.000})") &&
              !make_value_list_template(R"({"time":1.000,"interval":1.000,"host":"n","meta":{}})"),
          "fleet: value lists out of collectd's order or with an empty meta are refused");
    // "h-10" must count as foreign although it begins with "h-1". With true as the last argument
    // only the first value list is looked at, hence 0 own and 1 foreign.
    HostTally t = scan_hosts(R"([{"host":"h-1"},{"host":"h-10"},{"host":"h-1"}])", "h-1", false);
    HostTally first = scan_hosts(R"([{"host":"h-2"},{"host":"h-1"}])", "h-1", true);
    check(t.own == 2 && t.foreign == 1 && first.own == 0 && first.foreign == 1,
          "fleet: value lists counted by host");
}

// Two collection seconds of three series (the first second lacks one, so
// only the second is used), one of them with meta data.
void check_fleet_bodies() {
    char path[] = "/tmp/loadgen-selftest-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        check(false, "fleet: temporary body file");
        return;
    }
    close(fd);
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // load() opens the file.
    std::ofstream(path)
        << R"([{"values":[1],"time":1797305721.500,"interval":1.000,"host":"node","plugin":"a"},)"
        << R"({"values":[2],"time":1797305722.100,"interval":1.000,"host":"node","plugin":"a"},)"
        << R"({"values":[3],"time":1797305722.100,"interval":1.000,"host":"node","plugin":"b",)"
        << R"("meta":{"k":"v"}},)"
        << R"({"values":[4],"time":1797305722.250,"interval":1.000,"host":"node","plugin":"c"}])";
    std::string error;
    const int hosts = 3;
    auto fleet = FleetSource::load(path, 0, hosts, 1024, 10'000, 1'800'000'000'000, error);
    // Over a range of buffer sizes some body must end exactly one byte short
    // of the buffer, and none may pass that.
    bool within = true, exact = false;
    // If a load fails, its size is skipped; should all of them fail, `exact` stays false and the
    // check below still fails.
    for (size_t size = 1024; size < 1324; ++size) {
        auto f = FleetSource::load(path, 0, hosts, size, 10'000, 1'800'000'000'000, error);
        for (int k = 0; f && k < 8; ++k) {
            std::string body;
            std::vector<size_t> markers;
            std::vector<HostRun> runs;
            f->next_body(body, markers, runs);
            within = within && body.size() <= size - 1;
            exact = exact || body.size() == size - 1;
        }
    }
    // Removed before the early returns below, so none of them leaves the file behind.
    unlink(path);
    check(within && exact, "fleet: bodies are at most the buffer size less one (for the NUL)");
    check(fleet && fleet->series() == 3 && fleet->rounds() == 1, "fleet: complete rounds kept");
    if (!fleet) return;
    // Two rounds of the whole fleet, body after body.
    std::vector<std::string> hosts_seen, times;
    bool bounded = true, marks_match = true, runs_match = true;
    while (hosts_seen.size() < size_t(2 * hosts * 3)) {
        // The prefix shows that next_body() appends, and that marker offsets count from the start
        // of the string, not from the start of the body.
        std::string body = "HEAD";
        std::vector<size_t> markers;
        std::vector<HostRun> runs;
        fleet->next_body(body, markers, runs);
        std::string_view b = std::string_view(body).substr(4);
        bounded = bounded && b.size() <= 1023 && b.size() > 1023 - 200;
        auto objects = split_objects(b);
        if (!objects) {
            check(false, "fleet: bodies are JSON arrays of value lists");
            return;
        }
        size_t vls = 0;
        marks_match = marks_match && markers.size() == runs.size();
        for (size_t k = 0; k < runs.size(); ++k) {
            std::string name = fleet_host_name(runs[k].host);
            // The marker's place is in the first value list of each host.
            std::string_view vl = (*objects)[vls];
            // Turns the offset in the whole string into one within this value list. A marker that
            // lies before the list wraps to a huge value and fails the size test, which also keeps
            // substr() from throwing.
            size_t at = markers[k] - (vl.data() - body.data());
            marks_match = marks_match && at < vl.size() &&
                          vl.substr(at, kMarkerSize) == std::string(kMarkerSize, 'X') &&
                          vl.find("\"host\":\"" + name + "\"") != std::string_view::npos;
            vls += runs[k].count;
        }
        runs_match = runs_match && vls == objects->size();
        for (std::string_view vl : *objects) {
            size_t h = vl.find("\"host\":\"") + 8;
            hosts_seen.emplace_back(vl.substr(h, vl.find('"', h) - h));
            size_t t = vl.find("\"time\":") + 7;
            times.emplace_back(vl.substr(t, vl.find(',', t) - t));
        }
    }
    check(bounded, "fleet: each body fills the buffer up to the last value list that fits");
    check(marks_match && runs_match, "fleet: a marker per host in each body; runs match the text");
    std::vector<std::string> want_hosts, want_times;
    // Host h reports (h - 1) / 3 of the 10 s interval after host 1; series
    // keep their offset within the captured second; rounds are 10 s apart.
    const char* round0[] = {"1800000000.100", "1800000000.100", "1800000000.250",
                            "1800000003.433", "1800000003.433", "1800000003.583",
                            "1800000006.766", "1800000006.766", "1800000006.916"};
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 9; ++k) {
            want_hosts.push_back(fleet_host_name(k / 3 + 1));
            std::string t = round0[k];
            // Index 8 is the tens digit of the seconds, so this adds 10 s; it is '0' in every
            // entry of round0, so nothing has to carry.
            if (r == 1) t[8] = char(t[8] + 1);
            want_times.push_back(t);
        }
    // The loop above takes whole bodies and may run past the 18 value lists of two rounds.
    hosts_seen.resize(18);
    times.resize(18);
    check(hosts_seen == want_hosts && times == want_times,
          "fleet: hosts in turn, times advance with host and round");
    std::string prime;
    std::vector<size_t> markers;
    std::vector<HostRun> runs;
    fleet->prime_body(prime, markers, runs);
    auto prime_vls = split_objects(prime);
    check(prime_vls && prime_vls->size() == size_t(hosts) && markers.size() == size_t(hosts) &&
              runs.size() == size_t(hosts) && runs[2].host == 3 && runs[2].count == 1,
          "fleet: the priming body holds one marked value list of every host");
}

void check_percentile() {
    // Unsorted on purpose for the ranks: of ten values the 50th percentile is the fifth smallest,
    // the 99th rounds 9.9 up to the tenth, and 0 gives the smallest.
    std::vector<uint32_t> v = {5, 1, 4, 2, 3, 10, 9, 8, 7, 6};
    check(percentile(v, 50) == 5 && percentile(v, 99) == 10 && percentile(v, 0) == 1,
          "nearest-rank percentiles");
}

}  // namespace

// Runs every group even after a failure and returns 0 or 1, in the manner of an exit status.
int run_selftest() {
    check_handshake();
    check_frames();
    check_inflate();
    check_http();
    check_marker();
    check_fleet_parts();
    check_fleet_bodies();
    check_percentile();
    std::printf("%s\n", failures == 0 ? "selftest passed" : "selftest FAILED");
    return failures == 0 ? 0 : 1;
}

}  // namespace metricfeed::loadgen
