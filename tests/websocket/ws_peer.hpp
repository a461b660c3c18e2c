#pragma once
// Test side of a WebSocket connection over a real loopback socket pair: the
// server end is an asio socket on a strand, the client end a plain blocking fd
// read with a time limit (so a broken server fails a test instead of hanging it).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace metricfeed::websocket::testing {

/// A connected pair: server end on its own strand, client end as a raw fd.
struct SocketPair {
    asio::ip::tcp::socket server;
    int client = -1;
    asio::ip::tcp::endpoint clientEndpoint;

    SocketPair(asio::io_context& ioc, int bufferBytes = 0) : server(asio::make_strand(ioc)) {
        asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (bufferBytes > 0) {
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
            acceptor.set_option(asio::socket_base::receive_buffer_size(bufferBytes));
        }
        auto local = acceptor.local_endpoint();
        if (::connect(client, local.data(), static_cast<socklen_t>(local.size())) != 0)
            throw std::runtime_error("connect");
        acceptor.accept(server);
        if (bufferBytes > 0) server.set_option(asio::socket_base::send_buffer_size(bufferBytes));
        clientEndpoint = server.remote_endpoint();
    }
    ~SocketPair() {
        if (client >= 0) ::close(client);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    /// Closes the client end with a reset instead of a FIN.
    void resetClient() {
        linger l{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(client);
        client = -1;
    }
};

/// Reads exactly n bytes; throws on end of stream, error or after timeoutMs.
inline std::string readExact(int fd, std::size_t n, int timeoutMs = 10000) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) throw std::runtime_error("read timed out");
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) throw std::runtime_error("end of stream");
        got += static_cast<std::size_t>(r);
    }
    return out;
}

/// True when the peer closed the stream (EOF or reset) within timeoutMs, with
/// no byte before it.
inline bool closedWithoutData(int fd, int timeoutMs = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

inline void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w <= 0) throw std::runtime_error("write failed");
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
}

/// One frame as the client receives it.
struct Frame {
    bool fin = false;
    bool rsv1 = false;
    std::uint8_t opcode = 0;
    int lengthForm = 7;  ///< 7, 16 or 64: the length field used
    std::string payload;
};

inline Frame readFrame(int fd) {
    auto h = readExact(fd, 2);
    Frame f;
    auto b0 = static_cast<std::uint8_t>(h[0]), b1 = static_cast<std::uint8_t>(h[1]);
    f.fin = b0 & 0x80;
    f.rsv1 = b0 & 0x40;
    f.opcode = b0 & 0x0F;
    if (b1 & 0x80) throw std::runtime_error("server frame is masked");
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) {
        auto e = readExact(fd, 2);
        len =
            (std::uint64_t{static_cast<std::uint8_t>(e[0])} << 8) | static_cast<std::uint8_t>(e[1]);
        f.lengthForm = 16;
    } else if (len == 127) {
        auto e = readExact(fd, 8);
        len = 0;
        for (char c : e) len = (len << 8) | static_cast<std::uint8_t>(c);
        f.lengthForm = 64;
    }
    f.payload = readExact(fd, static_cast<std::size_t>(len));
    return f;
}

/// Inflates a permessage-deflate payload (the 00 00 FF FF tail is added here).
inline std::string inflatePayload(std::string deflated) {
    deflated.append("\x00\x00\xff\xff", 4);
    z_stream zs{};
    inflateInit2(&zs, -15);
    std::string out;
    char buf[16384];
    zs.next_in = reinterpret_cast<Bytef*>(deflated.data());
    zs.avail_in = static_cast<uInt>(deflated.size());
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_SYNC_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    inflateEnd(&zs);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) throw std::runtime_error("inflate");
    return out;
}

/// Joins data frames into messages, inflating a message whose first frame
/// has RSV1; control frames are the caller's to pick out first.
class MessageJoiner {
  public:
    /// Takes the next data frame; the whole message once its last frame came.
    std::optional<std::string> add(const Frame& f) {
        if (!started_) rsv1_ = f.rsv1;
        started_ = true;
        payload_ += f.payload;
        if (!f.fin) return std::nullopt;
        std::string message = rsv1_ ? inflatePayload(std::move(payload_)) : std::move(payload_);
        payload_.clear();
        started_ = false;
        return message;
    }

  private:
    std::string payload_;
    bool rsv1_ = false;
    bool started_ = false;
};

/// Reads one whole data message: joins its frames and inflates it when its
/// first frame has RSV1.
inline std::string readMessage(int fd) {
    Frame first = readFrame(fd);
    std::string payload = first.payload;
    Frame f = first;
    while (!f.fin) {
        f = readFrame(fd);
        if (f.opcode != 0) throw std::runtime_error("expected a continuation frame");
        payload += f.payload;
    }
    return first.rsv1 ? inflatePayload(payload) : payload;
}

/// A client frame: masked unless told otherwise; rsv is the three RSV bits (4, 2, 1).
inline std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                               int rsv = 0, bool masked = true) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() <= 125) {
        out += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

}  // namespace metricfeed::websocket::testing
