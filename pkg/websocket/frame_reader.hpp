#pragma once
// Incremental reader of client frames. Pure: it is fed bytes and tells the
// caller what to do; it never touches a socket. Data messages are consumed
// frame by frame and discarded; a compressed one is inflated on the way only to
// notice a corrupt stream.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "websocket/deflate.hpp"

namespace metricfeed::websocket {

class FrameReader {
  public:
    /// What the caller has to do after feed().
    enum class Event {
        needMore,       ///< all input consumed; feed more
        ping,           ///< answer with a pong carrying controlPayload()
        close,          ///< a valid close frame: closeCode(), closeReason()
        protocolError,  ///< send a 1002 close frame with problem(), then end the read
        failure,        ///< end the read without a close frame; problem() says why
    };

    explicit FrameReader(bool compressionAgreed) : compression_(compressionAgreed) {}

    /// Consumes bytes of in (unmasking payloads in place) until they are used up
    /// or an event needs the caller; consumed tells how many were used.
    Event feed(std::span<std::uint8_t> in, std::size_t& consumed);

    /// Payload of the last control frame (a ping's, for the pong).
    std::string_view controlPayload() const { return control_; }
    /// Code of the last valid close frame (1005 when it had none).
    int closeCode() const { return closeCode_; }
    /// Reason of the last valid close frame.
    std::string_view closeReason() const;
    /// Reason texts of a protocol problem, joined by ", ", or a failure's text.
    const std::string& problem() const { return problem_; }
    /// Frees the memory held between frames (inflate state, buffers).
    void release();

  private:
    Event headerComplete();
    Event frameComplete();

    bool compression_;
    bool inHeader_ = true;
    bool fragmented_ = false;  ///< a data message without FIN is in progress
    bool frameFin_ = false;
    std::uint8_t opcode_ = 0;
    std::uint8_t headerSize_ = 0;  ///< bytes of hdr_ filled
    std::uint8_t headerNeed_ = 2;  ///< bytes of header needed so far
    std::uint8_t hdr_[14]{};
    std::uint8_t maskPos_ = 0;
    std::uint64_t remaining_ = 0;  ///< payload bytes of the current frame still to come
    int closeCode_ = 0;
    std::string control_;
    std::string problem_;
    std::unique_ptr<MessageInflater> inflater_;  ///< only while a compressed message is in progress
};

}  // namespace metricfeed::websocket
