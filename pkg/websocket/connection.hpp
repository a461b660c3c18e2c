#pragma once
// The server side of one upgraded WebSocket connection: data messages written
// at once by the sender while the socket takes them, else queued for one
// writer on the connection's strand; control frames slotted in between data
// frames; and the one read that lasts for the connection's life. Who writes
// when is SendState's to decide (websocket/send_state.hpp).
#include <array>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/message.hpp"
#include "websocket/send_state.hpp"

namespace metricfeed::websocket {

class SubscriberConnection;

/// Told how each send ended.
class SendTracker {
  public:
    virtual ~SendTracker() = default;
    /// Called once per send, on the connection's strand, when the message was
    /// written (error empty) or failed (error = text).
    virtual void sendFinished(SubscriberConnection& conn, std::string_view error) = 0;
};

/// Fixed per-connection settings.
struct ConnectionSettings {
    bool compressed = false;                         ///< permessage-deflate agreed
    std::chrono::milliseconds sendTimeout{5000};     ///< bound on one data-message send
    std::chrono::milliseconds controlTimeout{1000};  ///< deadline of a pong or close frame
};

class SubscriberConnection : public std::enable_shared_from_this<SubscriberConnection> {
  public:
    /// Wraps an upgraded socket whose executor is the connection's strand.
    SubscriberConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                         const ConnectionSettings& settings);
    SubscriberConnection(const SubscriberConnection&) = delete;
    SubscriberConnection& operator=(const SubscriberConnection&) = delete;
    ~SubscriberConnection();

    /// Sends one text message after earlier ones; never blocks; callable from
    /// any thread, but sends must not race each other (their order is the
    /// order of the calls). Returns true when the whole message was written at
    /// once; tracker is then not used. Otherwise the rest is queued and
    /// tracker->sendFinished is called exactly once for it (with the sticky
    /// failure text when the connection already failed).
    bool send(const std::shared_ptr<const OutgoingMessage>& msg,
              const std::shared_ptr<SendTracker>& tracker);

    /// Sends several messages after earlier ones, in order, as send() does
    /// each, writing as many as the socket takes in one system call;
    /// trackers[i] belongs to msgs[i]. Returns how many leading messages were
    /// written whole at once; each later one has its tracker called once.
    /// At most kMaxSendMany messages go in that system call; any after them
    /// are queued as if the socket had not taken them.
    std::size_t sendMany(std::span<const std::shared_ptr<const OutgoingMessage>> msgs,
                         std::span<const std::shared_ptr<SendTracker>> trackers);
    /// Why 16: no sitting has compared caps. The figure that chose it is the
    /// gather array of one sendmsg: a plain message takes 2 iovecs (header
    /// and shared bytes), so 16 messages fill the 32 iovecs kept on the stack
    /// of writeDirect (512 bytes), far below the kernel's 1,024 (IOV_MAX).
    /// What sending together gains was measured with four publishers, whose
    /// groups hold at most four publishes (bench/README.md, eleventh sitting:
    /// 1.68x plain and 1.93x deflate deliveries/s at 1,000 subscribers); a
    /// larger cap only matters with more posters than that.
    static constexpr std::size_t kMaxSendMany = 16;

    /// Closes the TCP connection at once, without a close frame; thread-safe and idempotent.
    void closeTransport();

    /// The client's address.
    const log::NetAddress& peer() const { return peer_; }
    /// Whether permessage-deflate was agreed.
    bool compressed() const { return settings_.compressed; }

    /// Starts the one read, for the connection's whole life: it answers pings,
    /// calls onCloseFrame(code, reason) for a valid close frame, answers
    /// protocol problems with a 1002 close frame, and calls onEnded on the
    /// strand when it ended by a close frame or a failure. It keeps the
    /// connection alive until then and does not close the transport.
    void startRead(std::function<void(int code, std::string_view reason)> onCloseFrame,
                   std::function<void()> onEnded);

    /// True for the first caller only: lets an owner report the connection's
    /// send failure once however many sends fail.
    bool claimFailureReport() { return send_.claimFailureReport(); }

  private:
    /// One direct, non-blocking attempt to write the whole messages.
    SendState::DirectWrite writeDirect(
        std::span<const std::shared_ptr<const OutgoingMessage>> msgs);

    // Writer side; all on the strand, each step as send_ decides.
    void enqueue(std::vector<SendState::Pending> items, std::error_code directError);
    void pump();
    void writeNextDataFrame();
    void onDataWritten(std::error_code ec, std::size_t n);
    void writeControlFrame();
    void failQueued();
    void closeNow();

    void sendControl(std::uint8_t opcode, std::string_view payload,
                     std::function<void(ControlResult)> done);
    void controlDeadline(const std::shared_ptr<ControlWrite>& cw);

    // Reader side; a chain of completion handlers on the strand, so that an
    // idle subscriber holds no coroutine frame and no buffer.
    void startReading();
    void waitReadable();
    void onReadable();
    void parseInput(std::span<std::uint8_t> scratch);
    void finishRead();

    asio::ip::tcp::socket socket_;
    ConnectionSettings settings_;
    log::NetAddress peer_;
    SendState send_;  ///< who may write, the queue, the sticky failure, the send bound
    /// Most messages in one write of the queue: the rest of the current one
    /// and whole ones queued after it.
    static constexpr std::size_t kGatherMessages = 16;
    struct Gather;  ///< buffers for kGatherMessages messages (connection.cpp)
    /// The buffers of the queued data write in flight; only while the queue is in use.
    /// Why 16 (kGatherMessages): the rest of the current message and up to 15
    /// whole queued ones, so that one write holds as many messages as one
    /// sendMany (kMaxSendMany). It also stops at 256 KiB (kGatherBytes,
    /// connection.cpp) so that a waiting control frame does not wait long.
    /// Neither 15 nor 256 KiB was measured against other values.
    std::unique_ptr<Gather> gather_;

    FrameReader reader_;
    std::string carry_;  ///< input left unparsed while a control frame is written
    std::size_t carryPos_ = 0;
    std::function<void(int, std::string_view)> onCloseFrame_;
    std::function<void()> readDone_;  ///< told when the read ends
};

/// An IP address and port as the logger takes it.
log::NetAddress toNetAddress(const asio::ip::tcp::endpoint& endpoint);

}  // namespace metricfeed::websocket
