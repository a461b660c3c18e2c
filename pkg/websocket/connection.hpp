#pragma once
// The server side of one upgraded WebSocket connection: data messages written
// at once by the sender while the socket takes them, else queued for one
// writer on the connection's strand; control frames slotted in between data
// frames; and the one read that lasts for the connection's life.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/message.hpp"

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

/// Failure text of sends once a close frame went out.
inline constexpr std::string_view kCloseSentError = "websocket: close sent";

class SubscriberConnection : public std::enable_shared_from_this<SubscriberConnection> {
  public:
    /// Wraps an upgraded socket whose executor is the connection's strand.
    SubscriberConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                         const ConnectionSettings& settings);
    SubscriberConnection(const SubscriberConnection&) = delete;
    SubscriberConnection& operator=(const SubscriberConnection&) = delete;

    /// Sends one text message after earlier ones; never blocks; callable from
    /// any thread, but sends must not race each other (their order is the
    /// order of the calls). Returns true when the whole message was written at
    /// once; tracker is then not used. Otherwise the rest is queued and
    /// tracker->sendFinished is called exactly once for it (with the sticky
    /// failure text when the connection already failed).
    bool send(const std::shared_ptr<const OutgoingMessage>& msg,
              const std::shared_ptr<SendTracker>& tracker);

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
    bool claimFailureReport() { return !failureReported_.exchange(true); }

  private:
    struct QueuedSend {
        std::shared_ptr<const OutgoingMessage> msg;
        std::shared_ptr<SendTracker> tracker;
        std::size_t written = 0;  ///< bytes already on the wire from the direct write
    };
    struct ControlWrite;
    enum class ControlResult { written, dropped, failed };

    /// One direct, non-blocking attempt; returns the bytes written and sets ec
    /// on a failure other than a full socket buffer. Called under wireMutex_.
    std::size_t writeDirect(const OutgoingMessage& msg, std::error_code& ec);

    // Writer side; all on the strand.
    void enqueue(QueuedSend item, std::error_code directError);
    void pump();
    bool midFrame() const;
    bool claimWire();
    void writeNextDataFrame();
    void onDataWritten(std::error_code ec, std::size_t n);
    void writeControlFrame();
    void failQueued();
    void setFailure(std::string_view text);
    void armSendTimer();
    void disarmSendTimer();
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
    std::atomic<bool> failureReported_{false};

    // Who may write to the socket. The sender writes directly only while the
    // strand's writer is idle with nothing queued or on its way to it; the
    // strand takes the wire back before each write of its own.
    std::mutex wireMutex_;           ///< held only around one non-blocking write or a flag change
    bool directOpen_ = true;         ///< the sender may write directly
    bool partialInFlight_ = false;   ///< a message cut mid-frame is on its way to the strand
    bool closed_ = false;            ///< the socket is closed: nobody writes any more
    std::uint32_t postsInFlight_ = 0;  ///< sends posted to the strand, not yet queued

    std::vector<QueuedSend> queue_;  ///< pending sends; queue_[head_] is the current one
    std::size_t head_ = 0;
    std::size_t sent_ = 0;                   ///< bytes of the current message on the wire
    bool writing_ = false;                   ///< a write is on the socket (the frame lock is held)
    bool timing_ = false;                    ///< the send timer runs for the current message
    std::shared_ptr<ControlWrite> control_;  ///< a control frame waiting for its turn
    std::string failure_;                    ///< sticky send failure; empty while none
    std::unique_ptr<asio::steady_timer> sendTimer_;  ///< only while a data message is in flight
    std::uint64_t sendSeq_ = 0;  ///< tells the timer which message it was armed for

    FrameReader reader_;
    std::string carry_;  ///< input left unparsed while a control frame is written
    std::size_t carryPos_ = 0;
    std::function<void(int, std::string_view)> onCloseFrame_;
    std::function<void()> readDone_;  ///< told when the read ends
};

/// An IP address and port as the logger takes it.
log::NetAddress toNetAddress(const asio::ip::tcp::endpoint& endpoint);

}  // namespace metricfeed::websocket
