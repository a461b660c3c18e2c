/*
 * Decodes masked client frames from chunks of any size as a state machine. feed gathers header
 * bytes in hdr_, headerComplete checks them and sets up the payload, feed unmasks the payload and
 * passes it to control_ or the inflater, and frameComplete turns the finished frame into an event.
 * Progress is kept in members, so a frame may be split at any byte, and after a ping the caller
 * can feed the rest of its input. An inflater lives from the first to the last frame of a
 * compressed message.
 */
#include "websocket/frame_reader.hpp"

#include <algorithm>

#include "text/utf8.hpp"
#include "websocket/frame.hpp"

namespace metricfeed::websocket {
namespace {

bool isControl(std::uint8_t opcode) { return opcode >= kClose; }

void addProblem(std::string& problems, std::string_view reason) {
    if (!problems.empty()) problems += ", ";
    problems += reason;
}

}  // namespace

std::string_view FrameReader::closeReason() const {
    // The min keeps substr from throwing when control_ holds fewer than two bytes.
    return std::string_view(control_).substr(std::min<std::size_t>(2, control_.size()));
}

void FrameReader::release() {
    inflater_.reset();
    std::string().swap(control_);
    std::string().swap(problem_);
}

FrameReader::Event FrameReader::feed(std::span<std::uint8_t> in, std::size_t& consumed) {
    consumed = 0;
    while (consumed < in.size()) {
        if (inHeader_) {
            // An accepted frame passes here in two stages: first up to 2 bytes, then up to the
            // full length that headerComplete has put into headerNeed_.
            while (headerSize_ < headerNeed_ && consumed < in.size())
                hdr_[headerSize_++] = in[consumed++];
            if (headerSize_ < headerNeed_) break;
            Event e = headerComplete();
            if (e != Event::needMore) return e;
            // A frame without payload has to end here. If the input stops after its header, the
            // loop ends too, and an empty ping would go unanswered until more bytes came.
            if (!inHeader_ && remaining_ == 0) {
                e = frameComplete();
                if (e != Event::needMore) return e;
            }
            continue;
        }
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - consumed));
        std::uint8_t* p = in.data() + consumed;
        // The masking key is the last four header bytes, wherever the length field ends.
        const std::uint8_t* key = hdr_ + headerNeed_ - 4;
        for (std::size_t i = 0; i < n; ++i) p[i] ^= key[(maskPos_ + i) & 3];
        // Keeps the key position across chunks: after a first chunk of 5 bytes it is 1, so the
        // next chunk starts with key byte 1.
        maskPos_ = static_cast<std::uint8_t>((maskPos_ + n) & 3);
        if (isControl(opcode_)) {
            control_.append(reinterpret_cast<const char*>(p), n);
        } else if (inflater_ && !inflater_->feed(p, n)) {
            problem_ = "websocket: invalid compressed data";
            return Event::failure;
        }
        consumed += n;
        remaining_ -= n;
        if (remaining_ == 0) {
            Event e = frameComplete();
            if (e != Event::needMore) return e;
        }
    }
    return Event::needMore;
}

FrameReader::Event FrameReader::headerComplete() {
    const bool fin = hdr_[0] & 0x80, rsv1 = hdr_[0] & 0x40;
    const std::uint8_t opcode = hdr_[0] & 0x0F;
    const bool masked = hdr_[1] & 0x80;
    const std::uint8_t len7 = hdr_[1] & 0x7F;
    if (headerNeed_ == 2) {
        // The first two bytes decide every header problem.
        problem_.clear();
        if (rsv1 && !compression_) addProblem(problem_, "RSV1 set");
        if (hdr_[0] & 0x20) addProblem(problem_, "RSV2 set");
        if (hdr_[0] & 0x10) addProblem(problem_, "RSV3 set");
        switch (opcode) {
            case kContinuation:
                if (!fragmented_) addProblem(problem_, "continuation after FIN");
                break;
            case kText:
            case kBinary:
                if (fragmented_) addProblem(problem_, "data before FIN");
                break;
            case kClose:
            case kPing:
            case kPong:
                if (len7 > 125) addProblem(problem_, "len > 125 for control");
                if (!fin) addProblem(problem_, "FIN not set on control");
                break;
            default:
                addProblem(problem_, "bad opcode " + std::to_string(opcode));
        }
        if (!masked) addProblem(problem_, "bad MASK");
        if (!problem_.empty()) return Event::protocolError;
        // Two fixed bytes, the extended length and the four key bytes: 6, 8 or 14 in all, and 14
        // is the size of hdr_.
        headerNeed_ = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4);
        return Event::needMore;
    }
    std::uint64_t length = len7;
    if (len7 == 126) {
        length = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
    } else if (len7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | hdr_[2 + i];
        if (length >> 63) {
            problem_ = "websocket: frame length with its most significant bit set";
            return Event::failure;
        }
    }
    opcode_ = opcode;
    frameFin_ = fin;
    remaining_ = length;
    maskPos_ = 0;
    inHeader_ = false;
    if (isControl(opcode)) {
        control_.clear();
    } else {
        if (opcode != kContinuation && compression_ && rsv1)
            inflater_ = std::make_unique<MessageInflater>();
        // Control frames leave fragmented_ alone, so they may come between the fragments of a
        // message.
        fragmented_ = !fin;
    }
    return Event::needMore;
}

FrameReader::Event FrameReader::frameComplete() {
    // Reset before any event is returned, so that the next feed starts with a new header.
    inHeader_ = true;
    headerSize_ = 0;
    headerNeed_ = 2;
    switch (opcode_) {
        case kPing:
            return Event::ping;
        case kPong:
            return Event::needMore;
        case kClose: {
            if (control_.size() < 2) {
                closeCode_ = kCloseNoStatus;
                control_.clear();
                return Event::close;
            }
            // The casts matter where char is signed: 0xEA would otherwise turn negative and spoil
            // the code.
            int code = (static_cast<std::uint8_t>(control_[0]) << 8) |
                       static_cast<std::uint8_t>(control_[1]);
            if (!validReceivedCloseCode(code)) {
                problem_ = "bad close code " + std::to_string(code);
                return Event::protocolError;
            }
            if (!text::utf8::valid(closeReason())) {
                problem_ = "invalid utf8 payload in close frame";
                return Event::protocolError;
            }
            closeCode_ = code;
            return Event::close;
        }
        default:
            break;
    }
    // Control frames have returned above. Their FIN bit therefore cannot end the inflater of a
    // message whose fragments they interrupt.
    if (frameFin_ && inflater_) {
        bool ok = inflater_->finish();
        inflater_.reset();
        if (!ok) {
            problem_ = "websocket: invalid compressed data";
            return Event::failure;
        }
    }
    return Event::needMore;
}

}  // namespace metricfeed::websocket
