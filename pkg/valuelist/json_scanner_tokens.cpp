// The token steps of the JSON scanner: strings (escapes, surrogate pairs and
// UTF-8 repair) and numbers. A token stays in the piece it came in unless it
// needs repair or crosses into the next piece; then it moves into token_.
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "valuelist/json_scanner.hpp"
#include "valuelist/plain_run.hpp"

namespace metricfeed::valuelist {
namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each call takes one step from p_[i]: a plain run plus the byte that stops it, or one byte of a
// multi-byte UTF-8 sequence. While u8need_ is not 0 a sequence is open: u8need_ counts the bytes
// still to come, u8have_ those taken, and u8lo_ to u8hi_ is the range allowed for the next one. E2
// 82 AC goes from need 2, have 1 to need 1, have 2, and then both are 0.
bool JsonScanner::stringStep(std::size_t& i) {
    // Plain ASCII stays in the piece; only escapes, invalid bytes and piece
    // boundaries move the token into token_.
    if (u8need_ == 0) {
        i = skipPlain(p_, i, n_);
        if (i == n_) return true;
    }
    const auto c = static_cast<unsigned char>(p_[i]);
    if (u8need_ != 0) {
        if (c >= u8lo_ && c <= u8hi_) {
            ++i;
            // The lead byte narrows the range of the second byte only; later continuation bytes
            // may be anything from 80 to BF.
            u8lo_ = 0x80;
            u8hi_ = 0xBF;
            if (--u8need_ == 0)
                u8have_ = 0;
            else
                ++u8have_;
            return true;
        }
        // i stays put, so a quote or backslash that cuts a sequence short still closes the string
        // or starts an escape on the next call.
        replacePartial(i);  // then c is read afresh
        return true;
    }
    if (c == '"') {
        std::string_view text;
        // Once part of the token is in token_, the rest must join it there; otherwise the text is
        // a view straight into the piece.
        if (spilled_) {
            flushSpan(i);
            text = token_;
        } else {
            text = std::string_view(p_ + tokStart_, i - tokStart_);
        }
        ++i;
        if (inKey_) {
            keyRead(text);
            // The state is set before looking for the colon, because the colon may come only with
            // the next piece or after white space.
            state_ = State::colon;
            if (i < n_ && p_[i] == ':') return afterColon(i);
        } else {
            sink_.string(text);
            valueEnded(i);
        }
        return true;
    }
    if (c == '\\') {
        // Flushing before i moves on keeps the backslash itself out of token_.
        flushSpan(i);
        ++i;
        state_ = State::escape;
        return true;
    }
    if (c < 0x20) return fail(c, "in string literal");
    // Only bytes from 0x80 on get here, since everything else that stops skipPlain was handled
    // above.
    const text::utf8::LeadInfo lead = text::utf8::leadInfo(c);
    if (lead.following < 0) {
        flushSpan(i);
        token_ += text::utf8::replacement;
        ++i;
        tokStart_ = i;
        return true;
    }
    u8need_ = static_cast<std::uint8_t>(lead.following);
    u8have_ = 1;
    u8lo_ = lead.lo;
    u8hi_ = lead.hi;
    ++i;
    return true;
}

bool JsonScanner::escapeStep(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    char out = 0;
    switch (c) {
        case '"':
            out = '"';
            break;
        case '\\':
            out = '\\';
            break;
        case '/':
            out = '/';
            break;
        case 'b':
            out = '\b';
            break;
        case 'f':
            out = '\f';
            break;
        case 'n':
            out = '\n';
            break;
        case 'r':
            out = '\r';
            break;
        case 't':
            out = '\t';
            break;
        case 'u':
            ++i;
            hex_ = 0;
            hexCount_ = 0;
            state_ = State::unicode;
            return true;
        default:
            return fail(c, "in string escape code");
    }
    // The text before the backslash is already in token_, so the decoded byte lands in order;
    // tokStart_ then skips the escape's own bytes.
    token_.push_back(out);
    ++i;
    tokStart_ = i;
    state_ = State::string;
    return true;
}

bool JsonScanner::unicodeStep(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    const int v = text::hexValue(c);
    if (v < 0) return fail(c, "in \\u hexadecimal character escape");
    ++i;
    hex_ = (hex_ << 4) | static_cast<char32_t>(v);
    if (++hexCount_ < 4) return true;
    tokStart_ = i;
    codeUnit(hex_);
    return true;
}

void JsonScanner::codeUnit(char32_t unit) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    state_ = State::string;
    if (pendingHigh_ != 0) {
        if (low) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            text::utf8::append(token_, 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (unit - 0xDC00));
            pendingHigh_ = 0;
            return;
        }
        // The waiting high half has no partner, so it becomes U+FFFD, and the current unit is
        // still handled below: D83D then 0041 gives U+FFFD and "A", while a second high half
        // starts waiting in its turn.
        token_ += text::utf8::replacement;
        pendingHigh_ = 0;
    }
    if (high) {
        pendingHigh_ = unit;
        state_ = State::surrogateBackslash;
    } else if (low) {
        token_ += text::utf8::replacement;
    } else {
        text::utf8::append(token_, unit);
    }
}

bool JsonScanner::numberStep(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    switch (state_) {
        case State::numMinus:
            if (!isDigit(c)) return fail(c, "in numeric literal");
            // No digit may follow a leading zero: numZero skips the digit loop, so in "01" the
            // number ends as "0" and the 1 is left to what follows.
            state_ = c == '0' ? State::numZero : State::numInt;
            ++i;
            return true;
        case State::numDot:
            if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
            state_ = State::numFrac;
            ++i;
            return true;
        case State::numExp:
            if (c == '+' || c == '-') {
                state_ = State::numExpSign;
                ++i;
                return true;
            }
            [[fallthrough]];
        case State::numExpSign:
            if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
            state_ = State::numExpDigits;
            ++i;
            return true;
        case State::numInt:
        case State::numFrac:
        case State::numExpDigits:
            while (i < n_ && isDigit(static_cast<unsigned char>(p_[i]))) ++i;
            // More digits may come in the next piece, so the number stays open and the state is
            // kept.
            if (i == n_) return true;
            break;
        default:  // numZero
            break;
    }
    const auto next = static_cast<unsigned char>(p_[i]);
    // A dot is taken only after the integer part, so the second dot of "1.2.3" ends the number.
    if (next == '.' && (state_ == State::numZero || state_ == State::numInt)) {
        state_ = State::numDot;
        ++i;
    } else if ((next == 'e' || next == 'E') && state_ != State::numExpDigits) {
        state_ = State::numExp;
        ++i;
    } else {
        endNumber(i);  // the byte at i belongs to what follows
    }
    return true;
}

// A number has no closing mark, so end is the index just past its last byte, and that byte is not
// consumed here.
void JsonScanner::endNumber(std::size_t end) {
    std::string_view text;
    if (spilled_) {
        flushSpan(end);
        text = token_;
    } else {
        text = std::string_view(p_ + tokStart_, end - tokStart_);
    }
    sink_.number(text);
    valueEnded(end);
}

// True where the bytes so far form a complete literal, as "1" or "1.5" do; "-", "1." and "1e+"
// still need a digit.
bool JsonScanner::terminalNumberState() const {
    return state_ == State::numZero || state_ == State::numInt || state_ == State::numFrac ||
           state_ == State::numExpDigits;
}

// Moving tokStart_ up to upto keeps bytes from being appended twice; upto must not lie before
// tokStart_, or the unsigned length would wrap.
void JsonScanner::flushSpan(std::size_t upto) {
    token_.append(p_ + tokStart_, upto - tokStart_);
    tokStart_ = upto;
    spilled_ = true;
}

void JsonScanner::replacePartial(std::size_t at) {
    // The incomplete sequence's bytes were the last ones taken; each becomes U+FFFD.
    flushSpan(at);
    // The flush has put the broken bytes at the end of token_, where they can be cut off: E2 82
    // before a quote has u8have_ 2, so two bytes go and two U+FFFD come in.
    token_.resize(token_.size() - u8have_);
    for (int k = 0; k < u8have_; ++k) token_ += text::utf8::replacement;
    u8have_ = 0;
    u8need_ = 0;
    u8lo_ = 0x80;
    u8hi_ = 0xBF;
}

}  // namespace metricfeed::valuelist
