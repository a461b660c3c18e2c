// Sends from a publishing thread racing what the connection's strand does at
// the same time: a close frame from the peer, pongs, the send bound expiring
// and a failed read. Each case runs many rounds over a real socket pair with
// a small buffer, so that sends go both directly and through the queue, and
// checks what the client sees and how the sends were finished: frames whole
// and in order, each send finished once, one failure text, reported once,
// and no data after the connection was closed or failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <random>
#include <thread>

#include "websocket/connection.hpp"
#include "websocket/ws_peer.hpp"

namespace metricfeed::websocket {
namespace {

using namespace std::chrono_literals;
using testing::clientFrame;
using testing::SocketPair;

constexpr int kRounds = 12;

// How one send ended.
class SendRecord : public SendTracker {
  public:
    explicit SendRecord(std::atomic<int>& reports, std::atomic<bool>& failureSeen)
        : reports_(reports), failureSeen_(failureSeen) {}

    void sendFinished(SubscriberConnection& conn, std::string_view error) override {
        // All under the lock: the round that owns the counters may end as
        // soon as the send is seen finished.
        std::lock_guard lock(mutex_);
        if (!error.empty()) {
            failureSeen_ = true;
            if (conn.claimFailureReport()) ++reports_;  // as the relay reports a failure
        }
        ++calls_;
        error_ = error;
        changed_.notify_all();
    }
    void finishedDirectly() {
        std::lock_guard lock(mutex_);
        direct_ = true;
    }
    /// Waits until the send was finished; false after 20 s.
    bool waitFinished() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return direct_ || calls_ > 0; });
    }
    bool direct() {
        std::lock_guard lock(mutex_);
        return direct_;
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool ok() {
        std::lock_guard lock(mutex_);
        return direct_ || (calls_ > 0 && error_.empty());
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    std::atomic<int>& reports_;
    std::atomic<bool>& failureSeen_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool direct_ = false;
    std::string error_;
};

/// A message whose bytes tell its number, in one of three sizes: small ones
/// usually go at once, large ones fill the small socket buffer, compressed
/// too (the letters are random).
std::shared_ptr<const OutgoingMessage> numbered(int i) {
    static const std::size_t sizes[] = {60, 3000, 40000};
    std::mt19937 rng(static_cast<unsigned>(i));
    std::string bytes = "m" + std::to_string(i) + ":";
    while (bytes.size() < sizes[i % 3]) bytes += static_cast<char>('a' + rng() % 26);
    return makeMessage(std::make_shared<const std::string>(std::move(bytes)));
}

std::string wireOf(const OutgoingMessage& msg, bool compressed) {
    if (compressed) return msg.compressedFrames().wire;
    const auto header = msg.plainHeader();
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + msg.bytes();
}

/// Parses the frame at pos of buf; false when buf holds only part of it.
bool nextFrame(const std::string& buf, std::size_t& pos, testing::Frame& f) {
    if (buf.size() - pos < 2) return false;
    const auto b0 = static_cast<std::uint8_t>(buf[pos]),
               b1 = static_cast<std::uint8_t>(buf[pos + 1]);
    std::size_t at = pos + 2;
    std::uint64_t len = b1 & 0x7F;
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (buf.size() - at < extra) return false;
    if (extra != 0) {
        len = 0;
        for (std::size_t i = 0; i < extra; ++i)
            len = (len << 8) | static_cast<std::uint8_t>(buf[at + i]);
        at += extra;
    }
    if (buf.size() - at < len) return false;
    f.fin = b0 & 0x80;
    f.rsv1 = b0 & 0x40;
    f.opcode = b0 & 0x0F;
    f.payload = buf.substr(at, len);
    pos = at + len;
    return true;
}

/// Reads from fd until the peer closes it, or until done(bytes) says so; at
/// most 20 s.
template <class Done>
std::string readUntil(int fd, Done done) {
    std::string buf;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(buf) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return buf;
}
std::string readToEnd(int fd) {
    return readUntil(fd, [](const std::string&) { return false; });
}

class SendRaceTest : public ::testing::Test {
  protected:
    // Two threads, as in the server: a connection's strand runs on either.
    SendRaceTest() : guard_(ioc_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~SendRaceTest() override {
        guard_.reset();
        for (auto& t : threads_) t.join();
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;

    // One round: a connection, its read, and the sends of a publishing thread.
    struct Round {
        SocketPair pair;
        bool compressed;
        std::shared_ptr<SubscriberConnection> conn;
        std::vector<std::shared_ptr<const OutgoingMessage>> msgs;
        std::vector<std::shared_ptr<SendRecord>> records;
        std::vector<bool> afterFailure;  ///< the send began after a failure was reported
        std::atomic<int> reports{0};     ///< failure reports claimed
        std::atomic<bool> failureSeen{false};
        std::atomic<int> started{0};  ///< sends begun so far
        std::atomic<int> closeFrames{0};
        std::promise<void> readEnded;
        std::future<void> readDone;  ///< ready once the read ended, when it was started
        std::thread publisher;

        Round(SendRaceTest& t, bool compressedMode, ConnectionSettings settings, int count)
            : pair(t.ioc_, 4096), compressed(compressedMode) {
            settings.compressed = compressed;
            conn = std::make_shared<SubscriberConnection>(std::move(pair.server),
                                                          pair.clientEndpoint, settings);
            for (int i = 0; i < count; ++i) {
                msgs.push_back(numbered(i));
                records.push_back(std::make_shared<SendRecord>(reports, failureSeen));
            }
            afterFailure.resize(count);
        }
        ~Round() {
            if (publisher.joinable()) publisher.join();
            conn->closeTransport();
            if (readDone.valid()) readDone.wait_for(20s);  // the read's handlers use this round
        }

        /// Starts the read; as the relay does, the transport closes when it ends.
        void startRead() {
            SubscriberConnection* c = conn.get();
            readDone = readEnded.get_future();
            conn->startRead([this](int, std::string_view) { ++closeFrames; },
                            [this, c] {
                                c->closeTransport();
                                readEnded.set_value();
                            });
        }

        /// Sends every message from a thread of its own, pausing now and then
        /// for up to maxPause.
        void startPublisher(unsigned seed, std::chrono::microseconds maxPause = 2ms) {
            publisher = std::thread([this, seed, maxPause] {
                std::mt19937 rng(seed);
                for (std::size_t i = 0; i < msgs.size(); ++i) {
                    afterFailure[i] = failureSeen.load();
                    ++started;
                    if (conn->send(msgs[i], records[i])) records[i]->finishedDirectly();
                    if (rng() % 4 == 0)
                        std::this_thread::sleep_for(
                            std::chrono::microseconds(rng() % maxPause.count()));
                }
            });
        }

        /// Waits for every send; then checks what holds for all of them: each
        /// finished once, successes before failures, one failure text (want,
        /// when given), one failure report, and a send begun after a reported
        /// failure failed too.
        void checkSends(std::string_view want = {}) {
            publisher.join();
            std::string failure;
            bool failedBefore = false;
            for (std::size_t i = 0; i < records.size(); ++i) {
                auto& r = *records[i];
                ASSERT_TRUE(r.waitFinished()) << "send " << i << " never finished";
            }
            std::this_thread::sleep_for(20ms);  // room for a second, wrong finish
            for (std::size_t i = 0; i < records.size(); ++i) {
                auto& r = *records[i];
                SCOPED_TRACE("send " + std::to_string(i));
                EXPECT_EQ((r.direct() ? 1 : 0) + r.calls(), 1) << "finished once";
                if (r.ok()) {
                    EXPECT_FALSE(failedBefore) << "a success after a failure";
                    EXPECT_FALSE(afterFailure[i]) << "a send after a reported failure went out";
                    continue;
                }
                if (!failedBefore) failure = r.error();
                failedBefore = true;
                EXPECT_EQ(r.error(), failure) << "the failure is sticky";
                if (!want.empty()) {
                    EXPECT_EQ(r.error(), want);
                }
            }
            EXPECT_EQ(reports.load(), failedBefore ? 1 : 0);
        }

        /// Number of messages reported written.
        std::size_t successes() {
            std::size_t n = 0;
            while (n < records.size() && records[n]->ok()) ++n;
            return n;
        }

        /// Checks a stream of data frames only: it is the messages' wire
        /// bytes back to back, cut anywhere, and holds every message
        /// reported written.
        void checkDataStream(const std::string& got) {
            std::string want;
            std::size_t whole = 0;
            for (std::size_t i = 0; i < msgs.size() && want.size() < got.size(); ++i) {
                want += wireOf(*msgs[i], compressed);
                if (want.size() <= got.size()) whole = i + 1;
            }
            const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
            EXPECT_EQ(mismatch.first, got.end())
                << "the stream differs at byte " << (mismatch.first - got.begin()) << " of "
                << got.size();
            EXPECT_GE(whole, successes()) << "a message reported written is missing";
        }
    };
};

// The peer's close frame ends the read while sends go on; the transport is
// closed at once, so the last message may be cut, but what arrived is the
// messages in order, and every send after the close failed.
TEST_F(SendRaceTest, CloseFrameFromThePeer) {
    for (bool compressed : {false, true}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::to_string(compressed) + " round " + std::to_string(round));
            Round r(*this, compressed, {}, 60);
            r.startRead();
            std::string got;
            std::jthread client([&] { got = readToEnd(r.pair.client); });
            r.startPublisher(round);
            const int at = round * 5;
            while (r.started < at) std::this_thread::yield();
            testing::writeAll(r.pair.client, clientFrame(kClose, closePayload(1000, "bye")));
            ASSERT_EQ(r.readDone.wait_for(20s), std::future_status::ready);
            r.checkSends();
            client.join();
            EXPECT_EQ(r.closeFrames.load(), 1);
            r.checkDataStream(got);
        }
    }
}

// Pings arrive while messages are sent: every pong goes out between frames,
// in the order of the pings, and every message arrives whole and in order.
TEST_F(SendRaceTest, PongsBetweenFramesOfRacingSends) {
    constexpr int kMessages = 45, kPings = 45;
    for (bool compressed : {false, true}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::to_string(compressed) + " round " + std::to_string(round));
            Round r(*this, compressed, {.controlTimeout = 20s}, kMessages);
            r.startRead();
            std::vector<std::string> messages, pongs;
            std::jthread client([&] {
                std::size_t pos = 0;
                testing::MessageJoiner joiner;
                readUntil(r.pair.client, [&](const std::string& buf) {
                    testing::Frame f;
                    while (nextFrame(buf, pos, f)) {
                        if (f.opcode == kPong) {
                            pongs.push_back(f.payload);
                            continue;
                        }
                        if (auto m = joiner.add(f)) messages.push_back(std::move(*m));
                    }
                    return messages.size() == kMessages && pongs.size() == kPings;
                });
            });
            r.startPublisher(round);
            std::mt19937 rng(round);
            for (int i = 0; i < kPings; ++i) {
                while (r.started < i * kMessages / kPings) std::this_thread::yield();
                testing::writeAll(r.pair.client, clientFrame(kPing, "p" + std::to_string(i)));
                if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
            }
            r.checkSends();
            client.join();
            EXPECT_EQ(r.successes(), std::size_t{kMessages});
            ASSERT_EQ(messages.size(), std::size_t{kMessages});
            for (int i = 0; i < kMessages; ++i) EXPECT_EQ(messages[i], r.msgs[i]->bytes());
            ASSERT_EQ(pongs.size(), std::size_t{kPings});
            for (int i = 0; i < kPings; ++i) EXPECT_EQ(pongs[i], "p" + std::to_string(i));
        }
    }
}

// The client stops reading and the send bound runs out while sends go on:
// every failure is the time-out, reported once, and the client finds the
// messages' bytes in order up to where the closed transport cut them.
TEST_F(SendRaceTest, SendBoundExpiring) {
    for (bool compressed : {false, true}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::to_string(compressed) + " round " + std::to_string(round));
            Round r(*this, compressed, {.sendTimeout = 10ms}, 40);
            r.startPublisher(round, 4ms);
            r.checkSends("websocket: send timed out");
            EXPECT_EQ(r.reports.load(), 1) << "the bound never ran out";
            r.checkDataStream(readToEnd(r.pair.client));
        }
    }
}

// The read fails while sends go on, in two ways: the client resets the
// connection (later sends fail with one text, reported once), or it breaks
// the protocol, so that a 1002 close frame goes out between messages and is
// the last thing on the wire: sends after it fail as closed.
TEST_F(SendRaceTest, FailedRead) {
    for (bool reset : {true, false}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(reset ? "reset" : "protocol error") + " round " +
                         std::to_string(round));
            Round r(*this, round % 2 == 1, {.controlTimeout = 20s}, 60);
            r.startRead();
            std::string got;
            std::jthread client;
            if (!reset) client = std::jthread([&] { got = readToEnd(r.pair.client); });
            r.startPublisher(round);
            const int at = round * 5;
            while (r.started < at) std::this_thread::yield();
            if (reset) {
                r.pair.resetClient();
            } else {
                testing::writeAll(r.pair.client, clientFrame(kText, "x", true, 2));
            }
            ASSERT_EQ(r.readDone.wait_for(20s), std::future_status::ready);
            if (reset) {
                r.checkSends();
                // The read's end closed the transport, so the sends are bound to fail.
                for (std::size_t i = 0; i < 5; ++i) {
                    auto late = std::make_shared<SendRecord>(r.reports, r.failureSeen);
                    EXPECT_FALSE(r.conn->send(r.msgs[i], late));
                    ASSERT_TRUE(late->waitFinished());
                    EXPECT_NE(late->error(), "");
                }
                EXPECT_EQ(r.reports.load(), 1);
                continue;
            }
            r.checkSends(kCloseSentError);
            client.join();
            // Whole frames: messages in order, then the close frame, then the
            // end of the stream. The close frame may come between two frames
            // of a compressed message, never inside a frame.
            std::size_t pos = 0, dataEnd = 0;
            testing::Frame f;
            bool closeSeen = false;
            while (nextFrame(got, pos, f)) {
                EXPECT_FALSE(closeSeen) << "a frame after the close frame";
                if (f.opcode == kClose) {
                    EXPECT_EQ(f.payload.substr(0, 2), closePayload(1002, "").substr(0, 2));
                    closeSeen = true;
                    continue;
                }
                dataEnd = pos;
            }
            EXPECT_TRUE(closeSeen);
            EXPECT_EQ(pos, got.size()) << "a frame cut short";
            const std::string data = got.substr(0, dataEnd);
            r.checkDataStream(data);
            std::size_t whole = 0, wireBytes = 0;
            while (whole < r.msgs.size()) {
                const std::size_t size = wireOf(*r.msgs[whole], r.compressed).size();
                if (wireBytes + size > data.size()) break;
                wireBytes += size;
                ++whole;
            }
            if (!r.compressed) {
                EXPECT_EQ(wireBytes, data.size()) << "a message cut by the close frame";
            }
            EXPECT_EQ(whole, r.successes()) << "sent and reported written differ";
        }
    }
}

}  // namespace
}  // namespace metricfeed::websocket
