/*
 * Builds the wire bytes of one text message once, so that they can be reused: plain framing in the
 * constructor, compressed framing on the first compressedFrames call. The wire members hold views
 * into header_, the shared bytes and compressed_, so these must stay in place and unchanged while
 * the views are in use.
 */
#include "websocket/message.hpp"

#include "websocket/deflate.hpp"

namespace metricfeed::websocket {

OutgoingMessage::OutgoingMessage(std::shared_ptr<const std::string> bytes)
    : bytes_(std::move(bytes)) {
    // bytes must not be null, since it is dereferenced here.
    headerSize_ = static_cast<std::uint8_t>(
        encodeFrameHeader(header_.data(), true, false, kText, bytes_->size()));
    plainWire_.parts = {
        std::string_view(reinterpret_cast<const char*>(header_.data()), headerSize_), *bytes_};
    plainWire_.count = 2;
    plainWire_.size = headerSize_ + bytes_->size();
}

const CompressedFrames& OutgoingMessage::compressedFrames() const {
    // Concurrent first callers wait for one compression. If it throws, the flag stays unset and a
    // later call tries again.
    std::call_once(compressedOnce_, [this] {
        thread_local std::string deflated;
        deflateMessage(*bytes_, deflated);
        compressed_ = cutFrames(deflated);
        compressedWire_.parts[0] = compressed_.wire;
        compressedWire_.count = 1;
        compressedWire_.size = compressed_.wire.size();
        // Large one-off batches should not pin their buffer in the thread.
        if (deflated.capacity() > (1u << 20)) std::string().swap(deflated);
    });
    return compressed_;
}

std::shared_ptr<const OutgoingMessage> makeMessage(std::shared_ptr<const std::string> bytes) {
    return std::make_shared<const OutgoingMessage>(std::move(bytes));
}

CompressedFrames cutFrames(std::string_view deflated) {
    CompressedFrames out;
    // Rounds up, and an empty input still gets one frame, which carries FIN.
    std::size_t count =
        deflated.empty() ? 1 : (deflated.size() + kSendFramePayload - 1) / kSendFramePayload;
    out.wire.reserve(deflated.size() + count * 4);
    out.ends.reserve(count);
    std::uint8_t header[kMaxServerHeader];
    for (std::size_t i = 0; i < count; ++i) {
        auto payload = deflated.substr(i * kSendFramePayload, kSendFramePayload);
        bool first = i == 0, last = i + 1 == count;
        // RSV1 and the text opcode go on the first frame only, FIN on the last; a single frame has
        // all three.
        auto n =
            encodeFrameHeader(header, last, first, first ? kText : kContinuation, payload.size());
        out.wire.append(reinterpret_cast<const char*>(header), n);
        out.wire.append(payload);
        out.ends.push_back(out.wire.size());
    }
    return out;
}

}  // namespace metricfeed::websocket
