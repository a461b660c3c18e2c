// Fuzz target: client frames from arbitrary bytes, and the handshake's token
// lists and keys. The frame reader must tell the same events whether the
// bytes arrive at once or in small pieces, consume every byte before asking
// for more, and only ever report what a valid answer can carry: a ping
// payload and a close reason that fit a control frame, a close code a client
// may send, a reason that is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"
#include "websocket/frame.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/handshake.hpp"

namespace {

using metricfeed::websocket::FrameReader;

void check(bool ok) {
    if (!ok) std::abort();
}

// One line per event, with what the caller would use of it.
std::string describe(const FrameReader& reader, FrameReader::Event event) {
    using Event = FrameReader::Event;
    switch (event) {
        case Event::ping:
            check(reader.controlPayload().size() <= metricfeed::websocket::kMaxControlPayload);
            return "ping " + std::string(reader.controlPayload());
        case Event::close:
            check(reader.closeCode() == metricfeed::websocket::kCloseNoStatus ||
                  metricfeed::websocket::validReceivedCloseCode(reader.closeCode()));
            check(metricfeed::text::utf8::valid(reader.closeReason()));
            check(reader.closeReason().size() + 2 <= metricfeed::websocket::kMaxControlPayload);
            return "close " + std::to_string(reader.closeCode()) + " " +
                   std::string(reader.closeReason());
        case Event::protocolError:
            check(!reader.problem().empty());
            return "protocol error " + reader.problem();
        case Event::failure:
            check(!reader.problem().empty());
            return "failure " + reader.problem();
        case Event::needMore:
            break;
    }
    return {};
}

// Feeds input in pieces of step bytes (all at once when step is 0) as the
// connection does: after a ping it goes on with the rest, any other event
// ends the read.
std::vector<std::string> readFrames(std::string input, bool compression, std::size_t step) {
    FrameReader reader(compression);
    std::vector<std::string> events;
    auto* bytes = reinterpret_cast<std::uint8_t*>(input.data());
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t end = step == 0 ? input.size() : std::min(input.size(), at + step);
        while (at < end) {
            std::size_t consumed = 0;
            const auto event = reader.feed(std::span(bytes + at, end - at), consumed);
            check(consumed <= end - at);
            at += consumed;
            if (event == FrameReader::Event::needMore) {
                check(at == end);
                break;
            }
            events.push_back(describe(reader, event));
            if (event != FrameReader::Event::ping) return events;
        }
    }
    reader.release();
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool compression = data[0] & 0x80;
    const std::size_t step = 1 + data[0] % 16;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    check(readFrames(input, compression, 0) == readFrames(input, compression, step));

    // The same bytes as handshake field values.
    const metricfeed::http::Field fields[] = {{"Sec-WebSocket-Extensions", input},
                                              {"Connection", input}};
    metricfeed::websocket::offersPermessageDeflate(fields);
    metricfeed::websocket::headerHasToken(fields, "connection", "upgrade");
    std::string decoded;
    if (metricfeed::websocket::base64Decode(input, decoded)) {
        // Unused bits of the last group may be set (as lenient decoders
        // allow), so compare the bytes, not the texts.
        const auto* raw = reinterpret_cast<const unsigned char*>(decoded.data());
        const std::string again = metricfeed::websocket::base64Encode({raw, decoded.size()});
        std::string redecoded;
        check(again.size() == input.size());
        check(metricfeed::websocket::base64Decode(again, redecoded) && redecoded == decoded);
        check(metricfeed::websocket::validKey(input) == (decoded.size() == 16));
    } else {
        check(!metricfeed::websocket::validKey(input));
    }
    return 0;
}
