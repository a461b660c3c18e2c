#pragma once
// The send state of one subscriber connection, and the rules for writing to
// its socket. SubscriberConnection does the writes; this class decides who
// may make them and keeps what they leave behind. Its methods are the only
// way to read or change that state.
//
// Two writers share the socket:
//   - the sender: the thread that calls SubscriberConnection::send (a
//     publishing thread, or the thread adding a subscriber). It writes data
//     messages (one, or several side by side) straight to the socket,
//     non-blocking, through tryDirect only, each in its wire form
//     (OutgoingMessage::wire).
//   - the strand's writer: queued data messages and control frames, one
//     asynchronous write at a time (writing_), each after next() said so.
//
// The rules:
//   1. Who writes. The sender writes only while the direct path is open
//      (directOpen_), and only under mutex_. It is open only while the strand's
//      writer is idle: no write on the socket, nothing queued, no control frame
//      waiting, no send posted to the strand and not yet admitted
//      (postsInFlight_), no failure, and the socket not closed. next() shuts it
//      under mutex_ before every strand write, so a direct write either ended
//      before that write starts or does not happen.
//   2. When the queue is used. A send that finds the direct path shut, or
//      whose direct write was cut short (socket buffer full, or more messages
//      than one write takes) or failed, shuts
//      the path and posts the messages it did not finish to the strand, in
//      one post, with the bytes of the first already written; admit() queues
//      them there. Posts arrive in the order of the sends (the
//      caller does not let two sends on one connection race), and the path
//      stays shut until every post was admitted and the queue ran empty, so
//      messages keep their order. A direct write cut inside a frame
//      (partialInFlight_) stops the strand's writer, control frames included,
//      until its rest is admitted: it goes on from that byte, and nothing
//      goes inside a frame.
//   3. Sticky failure. The first failure (a failed write, direct or queued;
//      the send bound expiring; a control frame's write running over; a close
//      frame having gone out) is kept as failure_; the direct path shuts for
//      good. Nothing more is written: the queue and a waiting control frame
//      fail with that same text, and so does every later send and control
//      frame. A connection is reported failed to its owner once
//      (claimFailureReport), however many sends fail.
//   4. Every send that did not go whole at once is finished exactly once, on
//      the strand, with success or the failure text.
//   5. The send bound runs from the first strand write of a queued message
//      until the message is on the wire (a write that carries several
//      messages restarts it for the next one once one is through); when it expires the connection
//      fails and the connection closes its socket, which ends the write in flight.
//   6. Threads. tryDirect and claimFailureReport may run on any thread;
//      every other method only on the connection's strand. mutex_ guards only
//      the four fields marked so, and is held only around one non-blocking
//      write or a flag change.
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "websocket/frame.hpp"
#include "websocket/message.hpp"

namespace metricfeed::websocket {

class SendTracker;
class SendState;

/// Failure text of sends once a close frame went out.
inline constexpr std::string_view kCloseSentError = "websocket: close sent";

/// How a control frame ended.
enum class ControlResult { written, dropped, failed };

/// One control frame waiting for its turn between data frames, or being written.
struct ControlWrite {
    explicit ControlWrite(const asio::any_io_executor& ex) : timer(ex) {}
    std::array<std::uint8_t, 2 + kMaxControlPayload> frame{};
    std::size_t size = 0;
    std::uint8_t opcode = 0;
    asio::steady_timer timer;  ///< the frame's deadline; cancelled when the write ends
    std::function<void(ControlResult)> done;

  private:
    friend class SendState;
    enum class State { queued, writing, done };
    State state = State::queued;
    std::string error;  ///< set when the write failed
};

class SendState {
  public:
    /// A send handed to the strand.
    struct Pending {
        std::shared_ptr<const OutgoingMessage> msg;
        std::shared_ptr<SendTracker> tracker;
        std::size_t written = 0;  ///< bytes already on the wire from the direct write
    };
    /// What a direct write of one or more messages did.
    struct DirectWrite {
        bool whole = false;       ///< every message was written
        std::size_t done = 0;     ///< leading messages written whole
        std::size_t written = 0;  ///< bytes of the next message already written
        std::error_code error;    ///< a failure other than a full socket buffer
    };
    /// What the strand's writer does next.
    enum class Step {
        wait,     ///< nothing now: a write is on the socket, or a cut message is on its way
        failAll,  ///< fail what is queued (takeFailed)
        control,  ///< write the waiting control frame (beginControl)
        data,     ///< write the next part of the current data message (beginData)
        idle,     ///< nothing to write; the direct path is open again if allowed
    };
    /// What a control frame's deadline found.
    struct ControlEnd {
        ControlResult result;
        bool timedOut = false;  ///< its write ran over: the socket must be closed
    };

    explicit SendState(bool compressed) : compressed_(compressed) {}

    // Any thread.

    /// Calls write() under the lock when the direct path is open and returns
    /// what it did. Unless every message went whole, the direct path is shut
    /// and the caller must post the rest to the strand, to admit(), in one post.
    template <class Write>
    DirectWrite tryDirect(Write&& write) {
        std::lock_guard lock(mutex_);
        DirectWrite out;
        if (directOpen_) {
            out = write();
            if (out.whole) return out;
            directOpen_ = false;
            partialInFlight_ = out.written != 0;
        }
        ++postsInFlight_;
        return out;
    }

    /// True for the first caller only.
    bool claimFailureReport() { return !failureReported_.exchange(true); }

    // The strand only.

    /// The socket was closed: nobody writes any more.
    void closed();
    /// Takes the sends posted by one tryDirect, in order, with the error of
    /// its direct write. False when the connection has failed: then nothing
    /// is queued and the caller finishes every item with failure().
    bool admit(std::span<Pending> items, std::error_code directError);
    /// Records a failure; the first one sticks.
    void fail(std::string_view text);
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    /// Decides the next write; shuts the direct path before a strand write.
    Step next();

    /// Starts the write of the current data message's next part, and of the
    /// whole messages queued after it when that part ends the message,
    /// arming the send bound (onExpiry runs on the strand when it expires)
    /// unless it runs already. Returns the queued sends from the current one on.
    template <class OnExpiry>
    std::span<const Pending> beginData(const asio::any_io_executor& ex,
                                       std::chrono::milliseconds bound, OnExpiry onExpiry) {
        if (!timing_) {
            timing_ = true;
            if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex);
            const auto seq = ++timerSeq_;
            timer_->expires_after(bound);
            // onExpiry keeps the connection, and so this object, alive.
            timer_->async_wait([this, seq, onExpiry = std::move(onExpiry)](std::error_code ec) {
                if (!ec && seq == timerSeq_) onExpiry();
            });
        }
        writing_ = true;
        return std::span<const Pending>(queue_).subspan(head_);
    }
    /// Bytes of the current data message already on the wire.
    std::size_t sent() const { return sent_; }
    /// Ends a data write of n bytes; returns the sends whose messages are now
    /// on the wire, in order.
    std::vector<Pending> dataWritten(std::error_code ec, std::size_t n);
    /// Empties the queue after a failure: returns the sends to finish with
    /// failure(), and fails a waiting control frame.
    std::vector<Pending> takeFailed();

    /// Lets a control frame wait for its turn (only while not failed).
    void queueControl(std::shared_ptr<ControlWrite> cw);
    /// Starts the write of the waiting control frame.
    std::shared_ptr<ControlWrite> beginControl();
    /// Ends a control frame's write; a close frame that went out fails later sends.
    void controlWritten(ControlWrite& cw, std::error_code ec);
    /// At a control frame's deadline (or when its write ended): how it ended.
    ControlEnd controlDeadline(const std::shared_ptr<ControlWrite>& cw);

  private:
    bool midFrame() const;
    void disarmTimer();

    const bool compressed_;
    std::atomic<bool> failureReported_{false};

    std::mutex mutex_;                 ///< guards the next four fields
    bool directOpen_ = true;           ///< (mutex_) the sender may write directly
    bool partialInFlight_ = false;     ///< (mutex_) a message cut mid-frame is on its way
    bool closed_ = false;              ///< (mutex_) the socket is closed
    std::uint32_t postsInFlight_ = 0;  ///< (mutex_) sends posted to the strand, not yet admitted

    std::vector<Pending> queue_;  ///< pending sends; queue_[head_] is the current one
    std::size_t head_ = 0;
    std::size_t sent_ = 0;                       ///< bytes of the current message on the wire
    bool writing_ = false;                       ///< a write is on the socket
    std::shared_ptr<ControlWrite> control_;      ///< a control frame waiting for its turn
    std::string failure_;                        ///< sticky failure; empty while none
    bool timing_ = false;                        ///< the send bound runs for the current message
    std::unique_ptr<asio::steady_timer> timer_;  ///< only while a data message is in flight
    std::uint64_t timerSeq_ = 0;                 ///< tells the timer which message it was armed for
};

}  // namespace metricfeed::websocket
