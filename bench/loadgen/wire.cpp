/*
 * Parses HTTP response heads, response bodies and WebSocket frame headers from buffers that may
 * end at any byte, and builds handshake values and masked client frames. The two parse functions
 * keep no state and return nullopt until enough bytes are there, so the caller retries with a
 * longer buffer. ResponseReader::feed builds on parse_response_head and does keep state: its stage
 * and the bytes still due carry over between calls, while consumed input is erased.
 */
#include "wire.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace metricfeed::loadgen {
namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale. The size check comes first
// because std::equal reads as many characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through uint8_t keeps bytes above 127 from sign-extending into the neighbouring bits.
    auto byte = [&](size_t k) { return uint32_t(uint8_t(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One or two leftover bytes are padded with zero bits and '=' up to four characters: the
    // single byte "M" becomes "TQ==".
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The accept value is the Base64 of the raw SHA-1 digest, not of its hex form, so 20 bytes become
// 28 characters.
std::string websocket_accept(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The view points into this head's fields, so it must not outlive the head or a change to them.
std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

// Goes through repeated fields of the same name as well, and compares whole list elements:
// "keep-alive, Upgrade" holds "upgrade" but not "up".
bool ResponseHead::has_token(std::string_view name, std::string_view token) const {
    for (const auto& [n, v] : fields) {
        if (!iequals(n, name)) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            if (iequals(trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::optional<ResponseHead> parse_response_head(std::string_view in) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    ResponseHead head;
    head.size = end + 4;
    // Keeps the CRLF of the last line, so each line in text ends in one and the searches below
    // can't fail. A head without fields leaves text empty after the status line.
    std::string_view text = in.substr(0, end + 2);
    size_t eol = text.find("\r\n");
    std::string_view status_line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    // Twelve characters are the eight of "HTTP/1.x", a space and a three-digit status.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') {
        head.status = -1;
        return head;
    }
    auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, head.status);
    // The end pointer must reach the third digit, so "20x" is malformed rather than status 20.
    if (ec != std::errc() || p != status_line.data() + 12) head.status = -1;
    while (!text.empty()) {
        eol = text.find("\r\n");
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            head.status = -1;
            return head;
        }
        head.fields.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return head;
}

// Call it again with new bytes appended to the same buffer. It stops after one final response and
// leaves what follows in the buffer for the next call.
ResponseReader::Result ResponseReader::feed(std::string& in) {
    size_t pos = 0;
    // Each exit goes through here, so the buffer is erased once per call and not at each step.
    auto finish = [&](Result r) {
        in.erase(0, pos);
        return r;
    };
    for (;;) {
        std::string_view rest = std::string_view(in).substr(pos);
        switch (stage_) {
            case Stage::kHead: {
                auto head = parse_response_head(rest);
                if (!head) return finish(Result::kNeedMore);
                if (head->status < 100) return finish(Result::kError);
                pos += head->size;
                // The stage is still kHead, so the loop goes on to the head that follows the
                // interim one.
                if (head->status < 200) continue;  // 100 Continue and friends
                status_ = head->status;
                close_ = head->has_token("Connection", "close");
                // Tested before Content-Length, so chunked framing wins when a response carries
                // both.
                if (head->has_token("Transfer-Encoding", "chunked")) {
                    stage_ = Stage::kChunkSize;
                    continue;
                }
                remaining_ = 0;
                if (auto len = head->field("Content-Length")) {
                    auto [p, ec] =
                        std::from_chars(len->data(), len->data() + len->size(), remaining_);
                    if (ec != std::errc() || p != len->data() + len->size())
                        return finish(Result::kError);
                } else if (status_ != 204 && status_ != 304) {
                    return finish(Result::kError);  // a body up to EOF: not on keep-alive
                }
                // A length of 0, or a 204 or 304 without the field, completes at once in the next
                // stage.
                stage_ = Stage::kLength;
                continue;
            }
            case Stage::kLength: {
                // With 10 bytes due and 4 in the buffer, it takes 4 and keeps 6 in remaining_ for
                // the next call.
                uint64_t take = std::min<uint64_t>(remaining_, rest.size());
                pos += take;
                remaining_ -= take;
                if (remaining_ > 0) return finish(Result::kNeedMore);
                stage_ = Stage::kHead;
                return finish(Result::kDone);
            }
            case Stage::kChunkSize: {
                size_t eol = rest.find("\r\n");
                if (eol == std::string_view::npos) return finish(Result::kNeedMore);
                // Cuts off a chunk extension: "1A;x=1" gives "1A", or 26 bytes. Without a ';' find
                // returns npos and eol is the smaller.
                std::string_view hex = rest.substr(0, std::min(eol, rest.find(';')));
                auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), remaining_, 16);
                if (ec != std::errc() || hex.empty()) return finish(Result::kError);
                pos += eol + 2;
                stage_ = remaining_ == 0 ? Stage::kTrailer : Stage::kChunkData;
                continue;
            }
            case Stage::kChunkData: {
                uint64_t take = std::min<uint64_t>(remaining_, rest.size());
                pos += take;
                remaining_ -= take;
                if (remaining_ > 0) return finish(Result::kNeedMore);
                stage_ = Stage::kChunkEnd;
                continue;
            }
            case Stage::kChunkEnd:
                // The CRLF after the data may be split between two reads, so it waits for both
                // bytes before judging them.
                if (rest.size() < 2) return finish(Result::kNeedMore);
                if (!rest.starts_with("\r\n")) return finish(Result::kError);
                pos += 2;
                stage_ = Stage::kChunkSize;
                continue;
            case Stage::kTrailer: {
                size_t eol = rest.find("\r\n");
                if (eol == std::string_view::npos) return finish(Result::kNeedMore);
                pos += eol + 2;
                // An empty line ends the response; trailer fields before it are skipped unread.
                // Resetting the stage readies the reader for the next response.
                if (eol == 0) {
                    stage_ = Stage::kHead;
                    return finish(Result::kDone);
                }
                continue;
            }
        }
    }
}

std::optional<FrameHeader> parse_frame_header(std::string_view in) {
    if (in.size() < 2) return std::nullopt;
    auto b0 = uint8_t(in[0]), b1 = uint8_t(in[1]);
    FrameHeader h;
    h.fin = b0 & 0x80;
    h.rsv1 = b0 & 0x40;
    h.rsv2 = b0 & 0x20;
    h.rsv3 = b0 & 0x10;
    h.opcode = b0 & 0x0F;
    h.masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    size_t size = 2;
    // Length codes 126 and 127 announce a 2-byte or 8-byte big-endian length. Bytes 0x82 0xFE 0x01
    // 0x00 give a masked payload of 256 bytes and a header of 2 + 2 + 4 = 8.
    size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (in.size() < size + extra) return std::nullopt;
    if (extra > 0) {
        len = 0;
        for (size_t i = 0; i < extra; ++i) len = len << 8 | uint8_t(in[size + i]);
        size += extra;
    }
    if (h.masked) size += 4;
    // The masking key is counted in the header size but not returned, and the header is held back
    // until the key has arrived too.
    if (in.size() < size) return std::nullopt;
    h.length = len;
    h.header_size = size;
    return h;
}

// The opcode must fit in four bits, or it would spill into the flag bits. The payload must not
// point into out, which may reallocate as it grows.
void append_client_frame(std::string& out, uint8_t opcode, std::string_view payload,
                         uint32_t mask) {
    out += char(0x80 | opcode);
    // Picks the shortest length form: up to 125 in the byte itself, up to 65535 in two bytes (300
    // becomes 0x01 0x2C), otherwise eight. The 0x80 is the mask bit, which RFC 6455 requires of
    // clients.
    if (payload.size() < 126) {
        out += char(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        out += char(0x80 | 126);
        out += char(payload.size() >> 8);
        out += char(payload.size() & 0xFF);
    } else {
        out += char(0x80 | 127);
        for (int s = 56; s >= 0; s -= 8) out += char((uint64_t(payload.size()) >> s) & 0xFF);
    }
    // The key goes out high byte first, and the payload is XORed with its bytes in that same
    // order, which is how the receiver undoes it.
    char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    out.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) out += char(payload[i] ^ key[i % 4]);
}

}  // namespace metricfeed::loadgen
