/*
 * Tests how one outgoing message turns into wire bytes, plain or compressed, and how those bytes
 * can be cut for partial sends. Compressed frames are parsed again and inflated to compare them
 * with the input, while the plain form is compared with a literal header followed by the shared
 * bytes. The last test requires compression to be independent of earlier messages.
 */
#include "websocket/message.hpp"

#include <gtest/gtest.h>

#include <random>

#include "websocket/deflate.hpp"
#include "websocket/ws_peer.hpp"

namespace metricfeed::websocket {
namespace {

// The fixed seed gives the same hardly compressible bytes on every run, and a shorter result is a
// prefix of a longer one.
std::string randomBytes(std::size_t n) {
    std::mt19937 rng(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

TEST(MessageTest, PlainHeaderFramesTheWholeBatch) {
    auto msg = makeMessage(std::make_shared<const std::string>(200, 'x'));
    auto h = msg->plainHeader();
    EXPECT_EQ(std::string(h.begin(), h.end()), std::string("\x81\x7e\x00\xc8", 4));
    EXPECT_EQ(msg->bytes().size(), 200u);
}

TEST(MessageTest, CompressedFramesInflateToTheBatch) {
    // Sizes around the 4096-byte cut, compressible and not.
    const std::string inputs[] = {"[]", "null", std::string(100000, 'a'), randomBytes(4000),
                                  randomBytes(20000)};
    for (const auto& input : inputs) {
        auto msg = makeMessage(std::make_shared<const std::string>(input));
        const auto& frames = msg->compressedFrames();
        ASSERT_FALSE(frames.ends.empty());
        // Comparing addresses shows that a second call returns the same frames instead of
        // compressing again.
        EXPECT_EQ(&frames, &msg->compressedFrames()) << "made once";
        std::string joined;
        for (std::size_t i = 0; i < frames.ends.size(); ++i) {
            std::string wire(frames.frame(i));
            int fd[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
            // The whole frame is written before anything reads it on this same thread, so it has
            // to fit in the socket buffer.
            testing::writeAll(fd[0], wire);
            auto f = testing::readFrame(fd[1]);
            ::close(fd[0]);
            ::close(fd[1]);
            // A message that fits one frame is both first and last, so it carries the text opcode,
            // RSV1 and FIN together.
            const bool first = i == 0, last = i + 1 == frames.ends.size();
            EXPECT_EQ(f.rsv1, first);
            EXPECT_EQ(f.opcode, first ? kText : kContinuation);
            EXPECT_EQ(f.fin, last);
            if (!last) {
                EXPECT_EQ(f.payload.size(), kSendFramePayload);
            }
            EXPECT_LE(f.payload.size(), kSendFramePayload);
            // Server frames have no mask key, so the header is 2 bytes, or 4 for payloads over
            // 125. The equality also rules out stray bytes behind the frame.
            EXPECT_EQ(f.payload.size() + (f.payload.size() > 125 ? 4 : 2), wire.size());
            joined += f.payload;
        }
        // The frames are slices of one deflate stream, so they are joined before inflating.
        EXPECT_EQ(testing::inflatePayload(joined), input);
        // Random bytes do not shrink, and 20000 / 4096 is about 4.9, so at least five frames are
        // needed.
        if (input.size() == 20000) {
            EXPECT_GE(frames.ends.size(), 5u);
        }
    }
}

// Joins the parts in use and also checks that the stored size equals their sum, for slices as
// well.
std::string joined(const WireBuffers& wire) {
    std::string out;
    for (std::size_t i = 0; i < wire.count; ++i) out += wire.parts[i];
    EXPECT_EQ(out.size(), wire.size);
    return out;
}

// The wire form is the plain frame (header, then the shared bytes, not a
// copy) or the ready compressed frames; any byte range of it cuts the same
// bytes out, across the header's end too.
TEST(MessageTest, WireFormAndItsSlices) {
    auto msg = makeMessage(std::make_shared<const std::string>(300, 'w'));
    const auto& plain = msg->wire(false);
    ASSERT_EQ(plain.count, 2u);
    EXPECT_EQ(plain.parts[1].data(), msg->bytes().data());
    // 300 is 0x012c, so the header has four bytes, none of them zero, and needs no explicit length
    // here.
    const std::string header = "\x81\x7e\x01\x2c";
    EXPECT_EQ(joined(plain), header + msg->bytes());
    EXPECT_EQ(msg->wireSize(false), 304u);
    const auto& compressed = msg->wire(true);
    EXPECT_EQ(joined(compressed), msg->compressedFrames().wire);
    EXPECT_EQ(msg->wireSize(true), msg->compressedFrames().wire.size());

    // Half-open ranges: within the header, across its end at 4, payload only, and empty ones such
    // as 304 to 304.
    const std::pair<std::size_t, std::size_t> ranges[] = {
        {0, 304}, {0, 4}, {0, 2}, {2, 4}, {3, 10}, {4, 304}, {200, 304}, {304, 304}, {1, 1}};
    const std::string whole = joined(plain);
    for (auto [from, to] : ranges) {
        const auto part = plain.slice(from, to);
        // A part that the range misses stays in place with no bytes, so the count does not change.
        EXPECT_EQ(part.count, plain.count);
        EXPECT_EQ(joined(part), whole.substr(from, to - from)) << from << ".." << to;
    }
    EXPECT_EQ(joined(compressed.slice(1, 3)), compressed.parts[0].substr(1, 2));
}

TEST(MessageTest, DeflateCarriesNothingFromOneMessageToTheNext) {
    std::string first, again;
    const std::string text(5000, 'q');
    deflateMessage(text, first);
    deflateMessage(randomBytes(3000), again);
    deflateMessage(text, again);
    EXPECT_EQ(first, again);
    // The sync flush marker 00 00 ff ff must be stripped from the end, as permessage-deflate
    // requires; the receiver adds it back before inflating.
    EXPECT_NE(first.substr(first.size() - 4), std::string("\x00\x00\xff\xff", 4));
}

}  // namespace
}  // namespace metricfeed::websocket
