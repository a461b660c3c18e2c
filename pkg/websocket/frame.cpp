/*
 * Packs frame headers and close payloads byte by byte, so the result does not depend on the host's
 * byte order, and judges received close codes.
 */
#include "websocket/frame.hpp"

namespace metricfeed::websocket {

std::size_t encodeFrameHeader(std::uint8_t* out, bool fin, bool rsv1, std::uint8_t opcode,
                              std::uint64_t payloadLength) {
    out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0F));
    if (payloadLength <= 125) {
        out[1] = static_cast<std::uint8_t>(payloadLength);
        return 2;
    }
    // A payload of 300 bytes (0x012C) gives 126, 0x01, 0x2C after the first byte.
    if (payloadLength <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(payloadLength >> 8);
        out[3] = static_cast<std::uint8_t>(payloadLength);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<std::uint8_t>(payloadLength >> (56 - 8 * i));
    return 10;
}

// 1005 must stay outside these ranges: FrameReader reports it itself for a close frame without a
// code.
bool validReceivedCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
           (code >= 3000 && code <= 4999);
}

std::string closePayload(int code, std::string_view reason) {
    std::string out;
    // 1002 is 0x03EA and becomes the bytes 03 EA, which leaves 123 bytes for the reason.
    out += static_cast<char>((code >> 8) & 0xFF);
    out += static_cast<char>(code & 0xFF);
    out += reason.substr(0, kMaxControlPayload - 2);
    return out;
}

}  // namespace metricfeed::websocket
