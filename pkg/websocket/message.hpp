#pragma once
// One outgoing text message, built once and shared by every send of it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/frame.hpp"

namespace metricfeed::websocket {

/// Payload bytes per frame of a compressed message.
inline constexpr std::size_t kSendFramePayload = 4096;

/// A compressed message cut into frames, headers included, ready to write.
struct CompressedFrames {
    std::string wire;               ///< every frame, header then payload, back to back
    std::vector<std::size_t> ends;  ///< end offset of each frame in wire
    /// Frame i as bytes.
    std::string_view frame(std::size_t i) const {
        std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(wire).substr(begin, ends[i] - begin);
    }
};

/// A message as it goes on the wire, headers included: at most kMax pieces,
/// in order, that stay valid as long as the message.
struct WireBuffers {
    /// Most pieces of one message: the plain frame's header and payload.
    static constexpr std::size_t kMax = 2;
    std::array<std::string_view, kMax> parts{};
    std::size_t count = 0;  ///< pieces in use
    std::size_t size = 0;   ///< bytes of all pieces

    /// Bytes [from, to) of the same, as many pieces as this one (some may
    /// be empty).
    WireBuffers slice(std::size_t from, std::size_t to) const {
        WireBuffers out{{}, count, to - from};
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t begin = std::min(from, parts[i].size());
            const std::size_t end = std::min(to, parts[i].size());
            out.parts[i] = parts[i].substr(begin, end - begin);
            from -= begin;
            to -= end;
        }
        return out;
    }
};

/// One published batch: the shared immutable bytes, the header of the single
/// uncompressed frame, and the compressed frames, made at most once on first need.
class OutgoingMessage {
  public:
    explicit OutgoingMessage(std::shared_ptr<const std::string> bytes);

    /// The message payload, unchanged.
    const std::string& bytes() const { return *bytes_; }
    /// The shared payload.
    const std::shared_ptr<const std::string>& sharedBytes() const { return bytes_; }
    /// Header of the one uncompressed frame (FIN, text, shortest length form).
    std::span<const std::uint8_t> plainHeader() const { return {header_.data(), headerSize_}; }
    /// The deflated frames; computed on the first call, thread-safe.
    const CompressedFrames& compressedFrames() const;

    /// The message on the wire: plain, the frame header then the shared
    /// bytes; compressed, the ready frames (compressedFrames).
    const WireBuffers& wire(bool compressed) const {
        if (compressed) {
            compressedFrames();
            return compressedWire_;
        }
        return plainWire_;
    }
    /// Bytes of the message on the wire, headers included.
    std::size_t wireSize(bool compressed) const { return wire(compressed).size; }

  private:
    std::shared_ptr<const std::string> bytes_;
    std::array<std::uint8_t, kMaxServerHeader> header_{};
    std::uint8_t headerSize_ = 0;
    mutable std::once_flag compressedOnce_;
    WireBuffers plainWire_;
    mutable CompressedFrames compressed_;
    mutable WireBuffers compressedWire_;  ///< set with compressed_
};

/// Wraps batch bytes as a message.
std::shared_ptr<const OutgoingMessage> makeMessage(std::shared_ptr<const std::string> bytes);

/// Cuts a deflated payload into frames of kSendFramePayload bytes: RSV1 and the
/// text opcode on the first, continuation frames after, FIN on the last.
CompressedFrames cutFrames(std::string_view deflated);

}  // namespace metricfeed::websocket
