#include "websocket/connection.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <future>
#include <random>
#include <thread>

#include "websocket/ws_peer.hpp"

namespace metricfeed::websocket {
namespace {

using namespace std::chrono_literals;
using testing::clientFrame;
using testing::SocketPair;

// Collects how each send ended.
class RecordingTracker : public SendTracker {
  public:
    void sendFinished(SubscriberConnection&, std::string_view error) override {
        std::lock_guard lock(mutex_);
        results_.emplace_back(error);
        changed_.notify_all();
    }
    /// The result of the n-th send (from 0), waiting for it.
    std::string result(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [&] { return results_.size() > n; }))
            throw std::runtime_error("send never finished");
        return results_[n];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> results_;
};

std::shared_ptr<const OutgoingMessage> message(std::string bytes) {
    return makeMessage(std::make_shared<const std::string>(std::move(bytes)));
}

/// Sends msg; one written whole at once is recorded as finished without error.
void send(const std::shared_ptr<SubscriberConnection>& conn,
          const std::shared_ptr<const OutgoingMessage>& msg,
          const std::shared_ptr<RecordingTracker>& tracker) {
    if (conn->send(msg, tracker)) tracker->sendFinished(*conn, {});
}

/// n trackers, kept in recording, as sendMany takes them.
std::vector<std::shared_ptr<SendTracker>> makeTrackers(
    std::size_t n, std::vector<std::shared_ptr<RecordingTracker>>& recording) {
    std::vector<std::shared_ptr<SendTracker>> out;
    for (std::size_t i = 0; i < n; ++i) {
        recording.push_back(std::make_shared<RecordingTracker>());
        out.push_back(recording.back());
    }
    return out;
}

/// The next n whole messages on fd, their frames joined.
std::vector<std::string> readMessages(int fd, std::size_t n) {
    testing::MessageJoiner joiner;
    std::vector<std::string> got;
    while (got.size() < n)
        if (auto m = joiner.add(testing::readFrame(fd))) got.push_back(std::move(*m));
    return got;
}

std::string randomText(std::size_t size, unsigned seed, int letters = 3) {
    std::mt19937 rng(seed);
    std::string b(size, '\0');
    for (auto& c : b) c = static_cast<char>('a' + rng() % letters);
    return b;
}

class ConnectionTest : public ::testing::Test {
  protected:
    // Two threads, as in the server: a connection's strand runs on either.
    ConnectionTest() : guard_(ioc_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~ConnectionTest() override {
        for (auto& c : conns_) c->closeTransport();
        conns_.clear();
        guard_.reset();
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<SubscriberConnection> connect(SocketPair& pair,
                                                  ConnectionSettings settings = {}) {
        auto conn = std::make_shared<SubscriberConnection>(std::move(pair.server),
                                                           pair.clientEndpoint, settings);
        conns_.push_back(conn);
        return conn;
    }

    struct ReadOutcome {
        bool closeFrame = false;
        int code = 0;
        std::string reason;
    };
    /// Starts the connection's read; the future is ready when it ends.
    std::future<ReadOutcome> startRead(const std::shared_ptr<SubscriberConnection>& conn) {
        auto out = std::make_shared<ReadOutcome>();
        auto done = std::make_shared<std::promise<ReadOutcome>>();
        auto future = done->get_future();
        conn->startRead(
            [out](int code, std::string_view reason) {
                out->closeFrame = true;
                out->code = code;
                out->reason = reason;
            },
            [out, done] { done->set_value(*out); });
        return future;
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<SubscriberConnection>> conns_;
};

TEST_F(ConnectionTest, PlainBatchLeavesAsOneFrameInShortestForm) {
    SocketPair pair(ioc_);
    auto conn = connect(pair);
    EXPECT_EQ(conn->peer().port, pair.clientEndpoint.port());
    auto tracker = std::make_shared<RecordingTracker>();
    const std::pair<std::size_t, int> cases[] = {{100, 7}, {200, 16}, {70000, 64}};
    for (auto [size, form] : cases) send(conn, message(std::string(size, 'b')), tracker);
    for (std::size_t i = 0; i < 3; ++i) {
        auto f = testing::readFrame(pair.client);
        EXPECT_TRUE(f.fin);
        EXPECT_FALSE(f.rsv1);
        EXPECT_EQ(f.opcode, kText);
        EXPECT_EQ(f.lengthForm, cases[i].second);
        EXPECT_EQ(f.payload, std::string(cases[i].first, 'b'));
        EXPECT_EQ(tracker->result(i), "");
    }
}

TEST_F(ConnectionTest, CompressedBatchesInflateToTheirBytesInOrder) {
    SocketPair pair(ioc_);
    auto conn = connect(pair, {.compressed = true});
    auto tracker = std::make_shared<RecordingTracker>();
    std::vector<std::string> batches;
    for (std::size_t size : {50, 5000, 30000}) {
        batches.push_back(randomText(size, static_cast<unsigned>(size)));
        send(conn, message(batches.back()), tracker);
    }
    for (const auto& b : batches) EXPECT_EQ(testing::readMessage(pair.client), b);
}

TEST_F(ConnectionTest, FirstSendFailureIsSticky) {
    SocketPair pair(ioc_);
    auto conn = connect(pair);
    pair.resetClient();
    auto tracker = std::make_shared<RecordingTracker>();
    send(conn, message("one"), tracker);
    const auto first = tracker->result(0);
    EXPECT_NE(first, "");
    // A second write would report a different error (a broken pipe after the reset).
    send(conn, message("two"), tracker);
    EXPECT_EQ(tracker->result(1), first);
}

TEST_F(ConnectionTest, SendsFailOnceACloseFrameWentOut) {
    SocketPair pair(ioc_);
    auto conn = connect(pair);
    auto read = startRead(conn);
    testing::writeAll(pair.client, clientFrame(kText, "x", true, 2, false));
    auto f = testing::readFrame(pair.client);
    EXPECT_EQ(f.opcode, kClose);
    EXPECT_EQ(f.payload, closePayload(1002, "RSV2 set, bad MASK"));
    EXPECT_FALSE(read.get().closeFrame);
    auto tracker = std::make_shared<RecordingTracker>();
    send(conn, message("late"), tracker);
    EXPECT_EQ(tracker->result(0), kCloseSentError);
}

TEST_F(ConnectionTest, ReadAnswersPingsAcrossDataMessagesUntilTheCloseFrame) {
    SocketPair pair(ioc_);
    auto conn = connect(pair, {.compressed = true});
    auto read = startRead(conn);
    testing::writeAll(pair.client, clientFrame(kPing, "abc"));
    auto pong = testing::readFrame(pair.client);
    EXPECT_EQ(pong.opcode, kPong);
    EXPECT_TRUE(pong.fin);
    EXPECT_EQ(pong.payload, "abc");

    // A large fragmented message with a ping inside it; the message is
    // discarded and the read goes on.
    const std::string chunk(1 << 20, 'm');
    testing::writeAll(pair.client, clientFrame(kBinary, chunk, false));
    testing::writeAll(pair.client, clientFrame(kPing, "mid"));
    for (int i = 0; i < 3; ++i)
        testing::writeAll(pair.client, clientFrame(kContinuation, chunk, false));
    testing::writeAll(pair.client, clientFrame(kContinuation, "end"));
    testing::writeAll(pair.client, clientFrame(kPing, ""));
    EXPECT_EQ(testing::readFrame(pair.client).payload, "mid");
    EXPECT_EQ(testing::readFrame(pair.client).payload, "");

    testing::writeAll(pair.client, clientFrame(kClose, closePayload(1000, "bye")));
    auto out = read.get();
    EXPECT_TRUE(out.closeFrame);
    EXPECT_EQ(out.code, 1000);
    EXPECT_EQ(out.reason, "bye");
}

TEST_F(ConnectionTest, ReadEndsQuietlyWhenTheClientGoes) {
    SocketPair pair(ioc_);
    auto conn = connect(pair);
    auto read = startRead(conn);
    testing::writeAll(pair.client, std::string("\x81\x85", 2));  // half a frame
    ::close(pair.client);
    pair.client = -1;
    EXPECT_FALSE(read.get().closeFrame);
}

TEST_F(ConnectionTest, CorruptCompressedMessageEndsTheReadWithoutCloseFrame) {
    SocketPair pair(ioc_);
    auto conn = connect(pair, {.compressed = true});
    auto read = startRead(conn);
    testing::writeAll(pair.client, clientFrame(kText, "\xff\xff\xff", true, 4));
    EXPECT_FALSE(read.get().closeFrame);
    conn->closeTransport();
    EXPECT_TRUE(testing::closedWithoutData(pair.client));
}

TEST_F(ConnectionTest, SendThatRunsPastItsBoundFails) {
    SocketPair pair(ioc_, 4096);
    auto conn = connect(pair, {.compressed = false, .sendTimeout = 200ms});
    auto tracker = std::make_shared<RecordingTracker>();
    send(conn, message(std::string(16 << 20, 's')), tracker);  // the client never reads
    EXPECT_EQ(tracker->result(0), "websocket: send timed out");
    send(conn, message("next"), tracker);
    EXPECT_EQ(tracker->result(1), "websocket: send timed out");
}

// The bound is per message, also when queued messages leave in one write: a
// slow reader that takes each message well within the bound keeps its
// subscription, although the whole queue takes longer than the bound.
TEST_F(ConnectionTest, SendBoundCountsEachQueuedMessageOnItsOwn) {
    SocketPair pair(ioc_, 4096);
    auto conn = connect(pair, {.compressed = false, .sendTimeout = 1500ms});
    auto tracker = std::make_shared<RecordingTracker>();
    constexpr int kMessages = 12;
    const std::string text(32 << 10, 'q');
    for (int i = 0; i < kMessages; ++i) send(conn, message(text), tracker);
    for (int i = 0; i < kMessages; ++i) {  // about 3 s in all, 250 ms per message
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(testing::readMessage(pair.client), text);
    }
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(tracker->result(i), "") << i;
}

TEST_F(ConnectionTest, PongThatCannotGetItsTurnIsDroppedAndTheReadGoesOn) {
    // The client does not read, so the data frame holds the socket and the
    // pong never gets its turn.
    SocketPair pair(ioc_, 4096);
    auto conn = connect(pair, {.sendTimeout = 60s, .controlTimeout = 100ms});
    auto read = startRead(conn);
    auto tracker = std::make_shared<RecordingTracker>();
    const std::string batch(4 << 20, 'd');
    send(conn, message(batch), tracker);
    testing::writeAll(pair.client, clientFrame(kPing, "late"));
    testing::writeAll(pair.client, clientFrame(kClose, closePayload(1001, "")));
    auto out = read.get();
    EXPECT_TRUE(out.closeFrame);
    EXPECT_EQ(out.code, 1001);
    auto f = testing::readFrame(pair.client);
    EXPECT_EQ(f.opcode, kText);
    EXPECT_EQ(f.payload.size(), batch.size());
    EXPECT_EQ(tracker->result(0), "");
    char c;
    EXPECT_LT(::recv(pair.client, &c, 1, MSG_DONTWAIT), 0) << "no pong after the message";
}

// A message that does not fit the socket buffer leaves partly at once and is
// finished by the writer; a ping whose pong is due while the rest of the
// message is on its way to the writer gets it between two frames, never
// inside one, and later messages keep their order.
TEST_F(ConnectionTest, MessageCutShortIsFinishedInOrderWithPongsBetweenFrames) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        SocketPair pair(ioc_, 4096);
        auto strand = pair.server.get_executor();
        auto conn = connect(pair, {.compressed = compressed});
        auto read = startRead(conn);
        // Hold the strand so that the ping is read after the direct write
        // and before the writer takes the rest over.
        std::promise<void> release;
        asio::post(strand, [f = release.get_future().share()] { f.wait(); });
        testing::writeAll(pair.client, clientFrame(kPing, "p"));
        std::this_thread::sleep_for(200ms);
        auto tracker = std::make_shared<RecordingTracker>();
        const std::string big = randomText(600000, 7, 26), next = "after";
        EXPECT_FALSE(conn->send(message(big), tracker)) << "the buffer cannot hold it";
        send(conn, message(next), tracker);
        release.set_value();

        std::vector<std::string> messages;
        testing::MessageJoiner joiner;
        int pongs = 0;
        while (messages.size() < 2) {
            auto f = testing::readFrame(pair.client);  // throws on a broken frame
            if (f.opcode == kPong) {
                EXPECT_EQ(f.payload, "p");
                ++pongs;
                continue;
            }
            if (auto m = joiner.add(f)) messages.push_back(std::move(*m));
        }
        EXPECT_EQ(messages[0], big);
        EXPECT_EQ(messages[1], next);
        if (pongs == 0) {
            EXPECT_EQ(testing::readFrame(pair.client).opcode, kPong);
        }
        EXPECT_LE(pongs, 1);
        EXPECT_EQ(tracker->result(0), "");
        EXPECT_EQ(tracker->result(1), "");
    }
}

// Several messages handed over at once leave in one write as far as the
// socket takes them; the rest, and what is sent while they wait, is queued
// and written in order, several queued messages per write.
TEST_F(ConnectionTest, SeveralMessagesAtOnceKeepTheirOrderWhenTheSocketFills) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        SocketPair pair(ioc_, 4096);
        auto conn = connect(pair, {.compressed = compressed});
        std::vector<std::shared_ptr<const OutgoingMessage>> first, second;
        std::vector<std::string> texts;
        for (std::string t : {std::string("one"), randomText(200, 1), randomText(400000, 2, 26),
                              std::string("four"), randomText(90, 3)}) {
            first.push_back(message(t));
            texts.push_back(std::move(t));
        }
        for (std::string t : {std::string("six"), randomText(5000, 4), std::string("eight")}) {
            second.push_back(message(t));
            texts.push_back(std::move(t));
        }
        std::vector<std::shared_ptr<RecordingTracker>> trackers;
        const auto asSent = makeTrackers(texts.size(), trackers);
        const std::span<const std::shared_ptr<SendTracker>> all(asSent);
        EXPECT_EQ(conn->sendMany(first, all.first(first.size())), 2u)
            << "the first two fit, the third does not";
        EXPECT_EQ(conn->sendMany(second, all.subspan(first.size())), 0u)
            << "nothing overtakes the queue";

        EXPECT_EQ(readMessages(pair.client, texts.size()), texts);
        for (std::size_t i = 2; i < texts.size(); ++i) EXPECT_EQ(trackers[i]->result(0), "") << i;
    }
}

// More messages at once than one direct write takes: the first
// kMaxSendMany go at once, the others are queued behind them, in order.
TEST_F(ConnectionTest, MoreMessagesThanOneWriteTakesAreQueuedInOrder) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        SocketPair pair(ioc_);
        auto conn = connect(pair, {.compressed = compressed});
        constexpr std::size_t kCount = SubscriberConnection::kMaxSendMany + 5;
        std::vector<std::shared_ptr<const OutgoingMessage>> msgs;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < kCount; ++i) {
            texts.push_back("message " + std::to_string(i));
            msgs.push_back(message(texts.back()));
        }
        std::vector<std::shared_ptr<RecordingTracker>> trackers;
        EXPECT_EQ(conn->sendMany(msgs, makeTrackers(kCount, trackers)),
                  SubscriberConnection::kMaxSendMany);
        EXPECT_EQ(readMessages(pair.client, texts.size()), texts);
        for (std::size_t i = SubscriberConnection::kMaxSendMany; i < kCount; ++i)
            EXPECT_EQ(trackers[i]->result(0), "") << i;
    }
}

}  // namespace
}  // namespace metricfeed::websocket
