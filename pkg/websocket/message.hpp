#pragma once
// One outgoing text message, built once and shared by every send of it.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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

  private:
    std::shared_ptr<const std::string> bytes_;
    std::array<std::uint8_t, kMaxServerHeader> header_{};
    std::uint8_t headerSize_ = 0;
    mutable std::once_flag compressedOnce_;
    mutable CompressedFrames compressed_;
};

/// Wraps batch bytes as a message.
std::shared_ptr<const OutgoingMessage> makeMessage(std::shared_ptr<const std::string> bytes);

/// Cuts a deflated payload into frames of kSendFramePayload bytes: RSV1 and the
/// text opcode on the first, continuation frames after, FIN on the last.
CompressedFrames cutFrames(std::string_view deflated);

}  // namespace metricfeed::websocket
