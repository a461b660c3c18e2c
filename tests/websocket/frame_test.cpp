/*
 * Tests both directions of frame handling: the encoder's exact header and close payload bytes, and
 * the reader's verdict on frames built as a client would send them. Encoder cases compare literal
 * bytes. Reader cases go through readAll, which feeds a new FrameReader piece by piece and stops
 * at the first event other than needMore. Accepted data frames raise no event, so a needMore
 * result means that the whole input was consumed without complaint.
 */
#include "websocket/frame.hpp"

#include <gtest/gtest.h>

#include "websocket/deflate.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/ws_peer.hpp"

namespace metricfeed::websocket {
namespace {

using testing::clientFrame;
using Event = FrameReader::Event;

// Builds the header of a final, uncompressed text frame, so the first byte is 0x81 and only the
// length encoding varies.
std::string header(std::uint64_t length) {
    std::uint8_t out[kMaxServerHeader];
    auto n = encodeFrameHeader(out, true, false, kText, length);
    // The count n is passed because length bytes may be zero, and a string built from the pointer
    // alone would stop at the first one.
    return std::string(reinterpret_cast<char*>(out), n);
}

// Lengths up to 125 sit in the second byte, up to 65535 in two big-endian bytes after 0x7e, and
// beyond that in eight bytes after 0x7f. For example, 200 gives 00 c8 and 70000, which is 0x11170,
// ends in 01 11 70.
TEST(FrameTest, HeaderUsesTheShortestLengthForm) {
    EXPECT_EQ(header(100), std::string("\x81\x64", 2));
    EXPECT_EQ(header(125), std::string("\x81\x7d", 2));
    EXPECT_EQ(header(126), std::string("\x81\x7e\x00\x7e", 4));
    EXPECT_EQ(header(200), std::string("\x81\x7e\x00\xc8", 4));
    EXPECT_EQ(header(65535), std::string("\x81\x7e\xff\xff", 4));
    EXPECT_EQ(header(70000), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
    std::uint8_t out[kMaxServerHeader];
    // With FIN clear, RSV1 set and continuation opcode 0, RSV1 alone remains in the first byte.
    ASSERT_EQ(encodeFrameHeader(out, false, true, kContinuation, 0), 2u);
    EXPECT_EQ(out[0], 0x40);
}

// A control frame carries at most 125 payload bytes. The big-endian code takes two, so 123 of the
// 300 reason bytes remain.
TEST(FrameTest, ClosePayloadIsCutTo125Bytes) {
    // The literal is split because b, a and d are hex digits and would otherwise be read as part
    // of the \xea escape.
    EXPECT_EQ(closePayload(1002, "bad MASK"), std::string("\x03\xea"
                                                          "bad MASK",
                                                          10));
    const std::string longReason(300, 'r');
    auto payload = closePayload(1002, longReason);
    EXPECT_EQ(payload.size(), 125u);
    EXPECT_EQ(payload.substr(2), longReason.substr(0, 123));
}

// Feeds bytes to a fresh reader and returns the first event that is not needMore.
struct ReadResult {
    // The strings are copies, since the reader they come from is destroyed when readAll returns.
    Event event;
    std::string problem;
    std::string control;
    int code = 0;
    std::string reason;
};

// Takes the bytes by value because feed gets a writable span over them, which keeps the caller's
// string unchanged for further reads. The chunk must be above zero, and feed must consume
// something whenever it answers needMore, or the loop would not end. Empty input gives needMore
// without a call to feed.
ReadResult readAll(std::string bytes, bool compression = false, std::size_t chunk = SIZE_MAX) {
    FrameReader reader(compression);
    std::span<std::uint8_t> in(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    while (!in.empty()) {
        std::size_t used = 0;
        auto piece = in.subspan(0, std::min(chunk, in.size()));
        // Only the used bytes are dropped, so a piece taken in part is offered again from where
        // feed stopped.
        auto e = reader.feed(piece, used);
        in = in.subspan(used);
        if (e != Event::needMore)
            return {e, reader.problem(), std::string(reader.controlPayload()), reader.closeCode(),
                    std::string(reader.closeReason())};
    }
    return {Event::needMore, {}, {}, 0, {}};
}

// The fourth clientFrame argument holds the RSV bits: 4 is RSV1, 2 is RSV2 and 1 is RSV3, and the
// fifth turns masking off. Faults found in one header are joined in a fixed order, so an unmasked,
// non-final pong of 200 bytes yields three texts. RSV1 is a fault only without compression.
TEST(FrameReaderTest, HeaderProblems) {
    struct Case {
        std::string bytes;
        bool compression;
        std::string_view problem;
    };
    const Case cases[] = {
        {clientFrame(kText, "x", true, 0, false), false, "bad MASK"},
        {clientFrame(kText, "x", true, 2, false), false, "RSV2 set, bad MASK"},
        {clientFrame(kText, "x", true, 4), false, "RSV1 set"},
        {clientFrame(kText, "x", true, 1), true, "RSV3 set"},
        {clientFrame(kText, "x", true, 7, false), false, "RSV1 set, RSV2 set, RSV3 set, bad MASK"},
        {clientFrame(kContinuation, "x"), false, "continuation after FIN"},
        {clientFrame(kText, "a", false) + clientFrame(kText, "b"), false, "data before FIN"},
        {clientFrame(kText, "a", false) + clientFrame(kBinary, "b"), false, "data before FIN"},
        {clientFrame(kPing, std::string(126, 'p')), false, "len > 125 for control"},
        {clientFrame(kClose, std::string(70000, 'p')), false, "len > 125 for control"},
        {clientFrame(kPing, "p", false), false, "FIN not set on control"},
        {clientFrame(kPong, std::string(200, 'p'), false, 0, false), false,
         "len > 125 for control, FIN not set on control, bad MASK"},
        {clientFrame(3, "x"), false, "bad opcode 3"},
        {clientFrame(7, "x"), false, "bad opcode 7"},
        {clientFrame(11, "x"), false, "bad opcode 11"},
        {clientFrame(15, "x", true, 0, false), false, "bad opcode 15, bad MASK"},
    };
    for (const auto& c : cases) {
        auto r = readAll(c.bytes, c.compression);
        EXPECT_EQ(r.event, Event::protocolError) << c.problem;
        EXPECT_EQ(r.problem, c.problem);
    }
}

TEST(FrameReaderTest, AcceptedFramesNeedMore) {
    const std::pair<std::string, bool> cases[] = {
        {clientFrame(kText, "hello"), false},
        {clientFrame(kBinary, std::string(70000, 'b')), false},
        {clientFrame(kText, "a", false) + clientFrame(kPong, "p") + clientFrame(kContinuation, "b"),
         false},
        {clientFrame(kText, "a", false) + clientFrame(kContinuation, "b", false) +
             clientFrame(kContinuation, "c"),
         false},
        {clientFrame(kPong, "") + clientFrame(kText, ""), false},
        {clientFrame(kPong, "p", true, 4), true},  // RSV1 is accepted on any frame with compression
    };
    for (const auto& [bytes, compression] : cases) {
        EXPECT_EQ(readAll(bytes, compression).event, Event::needMore);
        // One byte at a time splits headers, extended lengths and mask keys, so the reader has to
        // keep its partial state between calls.
        EXPECT_EQ(readAll(bytes, compression, 1).event, Event::needMore);
    }
}

// The ping arrives inside an unfinished text message. The text frame takes 7 bytes and the ping's
// payload starts at offset 13, so when pieces of 3 are taken whole, a cut at 15 separates "ab"
// from "c" and the mask position must carry over.
TEST(FrameReaderTest, PingPayloadIsUnmaskedWhateverTheChunking) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
        auto r = readAll(clientFrame(kText, "a", false) + clientFrame(kPing, "abc"), false, chunk);
        EXPECT_EQ(r.event, Event::ping);
        EXPECT_EQ(r.control, "abc");
    }
}

TEST(FrameReaderTest, CloseCodes) {
    auto close = [](int code, std::string_view reason = "") {
        return clientFrame(kClose, closePayload(code, reason));
    };
    for (int code : {1000, 1001, 1002, 1003, 1007, 1010, 1013, 3000, 4999}) {
        auto r = readAll(close(code, "bye"));
        EXPECT_EQ(r.event, Event::close) << code;
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.reason, "bye");
    }
    // These include codes that are reserved and must not appear on the wire, such as 1005, 1006
    // and 1015, and the neighbours of the accepted range, 2999 and 5000.
    for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 2999, 5000}) {
        auto r = readAll(close(code));
        EXPECT_EQ(r.event, Event::protocolError) << code;
        EXPECT_EQ(r.problem, "bad close code " + std::to_string(code));
    }
    // Fewer than two bytes cannot hold a code, so even a single byte counts as a close without
    // status, reported as 1005.
    for (std::string_view payload : {std::string_view(""), std::string_view("\x03")}) {
        auto r = readAll(clientFrame(kClose, payload));
        EXPECT_EQ(r.event, Event::close);
        EXPECT_EQ(r.code, 1005);
        EXPECT_EQ(r.reason, "");
    }
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. The code itself
    // is valid, so the reason alone causes the error.
    auto r = readAll(close(1000, "\xc3\x28"));
    EXPECT_EQ(r.event, Event::protocolError);
    EXPECT_EQ(r.problem, "invalid utf8 payload in close frame");
}

TEST(FrameReaderTest, LengthWithTopBitSetFailsWithoutCloseFrame) {
    // A final binary frame: ff means masked with an eight-byte length, then come the length with
    // its top bit set and four mask bytes, 14 in all.
    std::string bytes("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 14);
    EXPECT_EQ(readAll(bytes).event, Event::failure);
}

TEST(FrameReaderTest, CompressedMessagesAreCheckedAsTheyStream) {
    std::string deflated;
    deflateMessage(std::string(20000, 'z') + "tail", deflated);
    const auto half = deflated.size() / 2;
    // RSV1 marks only the first frame; the continuation belongs to the same compressed stream
    // without it. The cut falls at an arbitrary byte, so decompression has to resume across
    // frames.
    const std::string good = clientFrame(kText, deflated.substr(0, half), false, 4) +
                             clientFrame(kContinuation, deflated.substr(half));
    EXPECT_EQ(readAll(good, true).event, Event::needMore);
    EXPECT_EQ(readAll(good, true, 7).event, Event::needMore);
    // Two messages in a row: nothing carries over.
    EXPECT_EQ(readAll(good + good, true).event, Event::needMore);
    // Block type 3 does not exist: a corrupt stream.
    EXPECT_EQ(readAll(clientFrame(kText, "\xff\xff\xff", true, 4), true).event, Event::failure);
    // Without RSV1 the same bytes are an uncompressed message.
    EXPECT_EQ(readAll(clientFrame(kText, "\xff\xff\xff"), true).event, Event::needMore);
}

}  // namespace
}  // namespace metricfeed::websocket
