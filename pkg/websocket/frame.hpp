#pragma once
// WebSocket frame basics (RFC 6455 section 5): opcodes, header encoding and
// the close frame payload rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metricfeed::websocket {

enum Opcode : std::uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
};

/// Largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;
/// Largest header of a server (unmasked) frame.
inline constexpr std::size_t kMaxServerHeader = 10;
/// Close code that marks a protocol problem.
inline constexpr int kCloseProtocolError = 1002;
/// Close code reported for a close frame without a code.
inline constexpr int kCloseNoStatus = 1005;

/// Writes an unmasked frame header in the shortest length form into out
/// (room for kMaxServerHeader bytes); returns its length.
std::size_t encodeFrameHeader(std::uint8_t* out, bool fin, bool rsv1, std::uint8_t opcode,
                              std::uint64_t payloadLength);

/// True for the close codes a peer may send: 1000-1003, 1007-1013, 3000-4999.
bool validReceivedCloseCode(int code);

/// A close frame payload: the code in two bytes, big-endian, then reason,
/// cut to kMaxControlPayload bytes in all.
std::string closePayload(int code, std::string_view reason);

}  // namespace metricfeed::websocket
