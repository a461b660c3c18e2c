#include "valuelist/json_scanner.hpp"

#include "valuelist/utf8.hpp"

namespace metricfeed::valuelist {
namespace {

constexpr std::uint8_t openArray = 0;
constexpr std::uint8_t openObject = 1;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte as it is named in syntax messages: 'x', '\n', '\x01', '\xef'.
std::string describe(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    switch (c) {
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out.push_back(static_cast<char>(c));
            } else {
                out += "\\x";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            }
    }
    out.push_back('\'');
    return out;
}

}  // namespace

JsonScanner::Status JsonScanner::feed(std::string_view piece) {
    if (state_ == State::complete) return Status::complete;
    if (state_ == State::failed) return Status::failed;
    p_ = piece.data();
    n_ = piece.size();
    const std::size_t n = n_;
    std::size_t i = 0;
    tokStart_ = 0;
    captureFrom_ = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(p_[i]);
        bool ok = true;
        switch (state_) {
            case State::value:
            case State::arrayFirst:
                if (isSpace(c)) {
                    ++i;
                } else if (c == ']' && state_ == State::arrayFirst) {
                    closeContainer(i);
                } else {
                    ok = beginValue(i);
                }
                break;
            case State::objectFirst:
            case State::objectKey:
                if (isSpace(c)) {
                    ++i;
                } else if (c == '}' && state_ == State::objectFirst) {
                    closeContainer(i);
                } else if (c == '"') {
                    inKey_ = true;
                    ++i;
                    tokStart_ = i;
                    token_.clear();
                    spilled_ = false;
                    state_ = State::string;
                } else {
                    ok = fail(c, "looking for beginning of object key string");
                }
                break;
            case State::colon:
                if (isSpace(c)) {
                    ++i;
                } else if (c == ':') {
                    ++i;
                    state_ = State::value;
                } else {
                    ok = fail(c, "after object key");
                }
                break;
            case State::afterValue: {
                const bool inObject = stack_.back() == openObject;
                if (isSpace(c)) {
                    ++i;
                } else if (c == ',') {
                    ++i;
                    state_ = inObject ? State::objectKey : State::value;
                } else if (c == (inObject ? '}' : ']')) {
                    closeContainer(i);
                } else {
                    ok = fail(c, inObject ? "after object key:value pair" : "after array element");
                }
                break;
            }
            case State::string:
                ok = stringStep(i);
                break;
            case State::escape:
                ok = escapeStep(i);
                break;
            case State::unicode:
                ok = unicodeStep(i);
                break;
            case State::surrogateBackslash:
                if (c == '\\') {
                    ++i;
                    state_ = State::surrogateU;
                } else {
                    token_ += utf8::replacement;
                    pendingHigh_ = 0;
                    tokStart_ = i;
                    state_ = State::string;
                }
                break;
            case State::surrogateU:
                if (c == 'u') {
                    ++i;
                    hex_ = 0;
                    hexCount_ = 0;
                    state_ = State::unicode;
                } else {
                    // The escape after the lone high half is an ordinary one.
                    token_ += utf8::replacement;
                    pendingHigh_ = 0;
                    state_ = State::escape;
                }
                break;
            case State::literal:
                if (c != static_cast<unsigned char>(literal_[literalPos_])) {
                    ok = fail(c, "in literal " + std::string(literal_) + " (expecting " +
                                     describe(static_cast<unsigned char>(literal_[literalPos_])) + ")");
                    break;
                }
                ++i;
                if (++literalPos_ == literal_.size()) {
                    sink_.literal(literal_[0] == 'n', literal_[0] == 't');
                    valueEnded(i);
                }
                break;
            case State::complete:
                return Status::complete;
            case State::failed:
                return Status::failed;
            default:
                ok = numberStep(i);
                break;
        }
        if (!ok) return Status::failed;
        if (state_ == State::complete) return Status::complete;
    }
    if (state_ == State::string || terminalNumberState() || state_ == State::numMinus ||
        state_ == State::numDot || state_ == State::numExp || state_ == State::numExpSign) {
        flushSpan(n);
    }
    if (capturing_) raw_.append(p_ + captureFrom_, n - captureFrom_);
    p_ = nullptr;
    return Status::needMore;
}

JsonScanner::Status JsonScanner::finish() {
    if (state_ == State::complete) return Status::complete;
    if (state_ == State::failed) return Status::failed;
    if (stack_.empty() && terminalNumberState()) {
        // A number at the top level ends with the input; feed() left it in token_.
        sink_.number(token_);
        state_ = State::complete;
        return Status::complete;
    }
    fail(started_ ? "unexpected end of JSON input" : "empty input: no JSON value");
    return Status::failed;
}

bool JsonScanner::beginValue(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    started_ = true;
    if (captureNext_) {
        captureNext_ = false;
        capturing_ = true;
        captureDepth_ = stack_.size();
        captureFrom_ = i;
        raw_.clear();
    }
    switch (c) {
        case '{':
        case '[':
            if (stack_.size() >= maxDepth) {
                return fail("exceeded max depth: more than 10000 nested arrays and objects");
            }
            ++i;
            if (c == '{') {
                stack_.push_back(openObject);
                state_ = State::objectFirst;
                sink_.beginObject();
            } else {
                stack_.push_back(openArray);
                state_ = State::arrayFirst;
                sink_.beginArray();
            }
            return true;
        case '"':
            ++i;
            inKey_ = false;
            tokStart_ = i;
            token_.clear();
            spilled_ = false;
            state_ = State::string;
            return true;
        case 't':
        case 'f':
        case 'n':
            ++i;
            literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
            literalPos_ = 1;
            state_ = State::literal;
            return true;
        default:
            if (c == '-' || isDigit(c)) {
                tokStart_ = i;
                token_.clear();
                spilled_ = false;
                ++i;
                state_ = c == '-' ? State::numMinus : c == '0' ? State::numZero : State::numInt;
                return true;
            }
            return fail(c, "looking for beginning of value");
    }
}

void JsonScanner::closeContainer(std::size_t& i) {
    const bool object = stack_.back() == openObject;
    stack_.pop_back();
    ++i;
    if (object) {
        sink_.endObject();
    } else {
        sink_.endArray();
    }
    valueEnded(i);
}

void JsonScanner::valueEnded(std::size_t end) {
    if (capturing_ && stack_.size() == captureDepth_) {
        capturing_ = false;
        if (p_ != nullptr) raw_.append(p_ + captureFrom_, end - captureFrom_);
        sink_.raw(raw_);
    }
    state_ = stack_.empty() ? State::complete : State::afterValue;
}

bool JsonScanner::stringStep(std::size_t& i) {
    // Plain ASCII stays in the piece; only escapes, invalid bytes and piece
    // boundaries move the token into token_.
    if (u8need_ == 0) {
        while (i < n_) {
            const auto b = static_cast<unsigned char>(p_[i]);
            if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
            ++i;
        }
        if (i == n_) return true;
    }
    const auto c = static_cast<unsigned char>(p_[i]);
    if (u8need_ != 0) {
        if (c >= u8lo_ && c <= u8hi_) {
            ++i;
            u8lo_ = 0x80;
            u8hi_ = 0xBF;
            if (--u8need_ == 0) u8have_ = 0;
            else ++u8have_;
            return true;
        }
        replacePartial(i);  // then c is read afresh
        return true;
    }
    if (c == '"') {
        std::string_view text;
        if (spilled_) {
            flushSpan(i);
            text = token_;
        } else {
            text = std::string_view(p_ + tokStart_, i - tokStart_);
        }
        ++i;
        if (inKey_) {
            const bool wantRaw = sink_.key(text);
            if (!capturing_) captureNext_ = wantRaw;
            state_ = State::colon;
        } else {
            sink_.string(text);
            valueEnded(i);
        }
        return true;
    }
    if (c == '\\') {
        flushSpan(i);
        ++i;
        state_ = State::escape;
        return true;
    }
    if (c < 0x20) return fail(c, "in string literal");
    const utf8::LeadInfo lead = utf8::leadInfo(c);
    if (lead.following < 0) {
        flushSpan(i);
        token_ += utf8::replacement;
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
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u':
            ++i;
            hex_ = 0;
            hexCount_ = 0;
            state_ = State::unicode;
            return true;
        default:
            return fail(c, "in string escape code");
    }
    token_.push_back(out);
    ++i;
    tokStart_ = i;
    state_ = State::string;
    return true;
}

bool JsonScanner::unicodeStep(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    const int v = hexValue(c);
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
            utf8::append(token_, 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (unit - 0xDC00));
            pendingHigh_ = 0;
            return;
        }
        token_ += utf8::replacement;
        pendingHigh_ = 0;
    }
    if (high) {
        pendingHigh_ = unit;
        state_ = State::surrogateBackslash;
    } else if (low) {
        token_ += utf8::replacement;
    } else {
        utf8::append(token_, unit);
    }
}

bool JsonScanner::numberStep(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    switch (state_) {
        case State::numMinus:
            if (!isDigit(c)) return fail(c, "in numeric literal");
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
            if (i == n_) return true;
            break;
        default:  // numZero
            break;
    }
    const auto next = static_cast<unsigned char>(p_[i]);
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

bool JsonScanner::terminalNumberState() const {
    return state_ == State::numZero || state_ == State::numInt || state_ == State::numFrac ||
           state_ == State::numExpDigits;
}

void JsonScanner::flushSpan(std::size_t upto) {
    token_.append(p_ + tokStart_, upto - tokStart_);
    tokStart_ = upto;
    spilled_ = true;
}

void JsonScanner::replacePartial(std::size_t at) {
    // The incomplete sequence's bytes were the last ones taken; each becomes U+FFFD.
    flushSpan(at);
    token_.resize(token_.size() - u8have_);
    for (int k = 0; k < u8have_; ++k) token_ += utf8::replacement;
    u8have_ = 0;
    u8need_ = 0;
    u8lo_ = 0x80;
    u8hi_ = 0xBF;
}

bool JsonScanner::fail(unsigned char c, std::string_view context) {
    std::string message = "invalid character ";
    message += describe(c);
    message.push_back(' ');
    message += context;
    return fail(std::move(message));
}

bool JsonScanner::fail(std::string message) {
    error_ = std::move(message);
    state_ = State::failed;
    return false;
}

}  // namespace metricfeed::valuelist
