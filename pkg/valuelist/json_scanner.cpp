#include "valuelist/json_scanner.hpp"

#include "text/utf8.hpp"
#include "valuelist/numbers.hpp"
#include "valuelist/plain_run.hpp"

namespace metricfeed::valuelist {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte as it is named in syntax messages: 'x', '\n', '\x01', '\xef'.
std::string describe(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    switch (c) {
        case '\'':
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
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
                    ok = value(i);
                }
                break;
            case State::objectFirst:
            case State::objectKey:
                if (isSpace(c)) {
                    ++i;
                } else if (c == '}' && state_ == State::objectFirst) {
                    closeContainer(i);
                } else if (c == '"') {
                    ok = member(i);
                } else {
                    ok = fail(c, "looking for beginning of object key string");
                }
                break;
            case State::colon:
                if (isSpace(c)) {
                    ++i;
                } else if (c == ':') {
                    ok = afterColon(i);
                } else {
                    ok = fail(c, "after object key");
                }
                break;
            case State::afterValue: {
                const bool inObject = stack_.back() == kOpenObject;
                if (isSpace(c)) {
                    ++i;
                } else if (c == ',') {
                    // The next token mostly follows at once: start it here.
                    ++i;
                    state_ = inObject ? State::objectKey : State::value;
                    if (i < n && inObject && p_[i] == '"') {
                        ok = member(i);
                    } else if (i < n && !inObject && !isSpace(static_cast<unsigned char>(p_[i]))) {
                        ok = value(i);
                    }
                } else if (c == static_cast<unsigned char>(inObject ? '}' : ']')) {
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
                    token_ += text::utf8::replacement;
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
                    token_ += text::utf8::replacement;
                    pendingHigh_ = 0;
                    state_ = State::escape;
                }
                break;
            case State::literal:
                if (c != static_cast<unsigned char>(literal_[literalPos_])) {
                    ok = fail(c, "in literal " + std::string(literal_) + " (expecting " +
                                     describe(static_cast<unsigned char>(literal_[literalPos_])) +
                                     ")");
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

void JsonScanner::reset(std::size_t keepBytes) {
    for (std::string* buffer : {&error_, &token_, &raw_}) {
        buffer->clear();
        if (buffer->capacity() > keepBytes) std::string().swap(*buffer);
    }
    stack_.clear();
    if (stack_.capacity() > keepBytes) std::vector<std::uint8_t>().swap(stack_);
    state_ = State::value;
    started_ = false;
    p_ = nullptr;
    n_ = 0;
    tokStart_ = 0;
    spilled_ = false;
    inKey_ = false;
    u8need_ = 0;
    u8have_ = 0;
    u8lo_ = 0x80;
    u8hi_ = 0xBF;
    hex_ = 0;
    hexCount_ = 0;
    pendingHigh_ = 0;
    literal_ = {};
    literalPos_ = 0;
    captureNext_ = false;
    capturing_ = false;
    captureDepth_ = 0;
    captureFrom_ = 0;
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

// The common shapes of a member and a value are read here at once, without
// the steps of the general path: a key and a string value that hold only
// plain bytes and end within the piece, a number that ends within it, and the
// colon right after the key. Anything else (escapes, bytes from 0x80 on,
// tokens that reach the end of the piece, faults) goes to the general steps
// from the token's first byte, so that each input gives the same events,
// states and faults either way.

// A member: p_[i] is the quote that opens its key. The members that follow
// it at once (a comma, then the next key's quote) are read on here.
bool JsonScanner::member(std::size_t& i) {
    for (;;) {
        const std::size_t end = skipPlain(p_, i + 1, n_);
        if (end == n_ || p_[end] != '"') return beginKey(i);
        keyRead(std::string_view(p_ + i + 1, end - i - 1));
        i = end + 1;
        if (i == n_ || p_[i] != ':') {
            state_ = State::colon;
            return true;
        }
        ++i;
        state_ = State::value;
        if (i == n_ || isSpace(static_cast<unsigned char>(p_[i]))) return true;
        if (!value(i)) return false;
        if (state_ == State::arrayFirst && !elements(i)) return false;
        // A scalar value, or an array read to its end, leaves the object open
        // and the state afterValue.
        if (state_ != State::afterValue || n_ - i < 2 || p_[i] != ',' || p_[i + 1] != '"') {
            return true;
        }
        ++i;
        state_ = State::objectKey;
    }
}

// The elements of an array whose '[' was just read, while each follows at
// once: a scalar value, then a comma or the closing bracket.
bool JsonScanner::elements(std::size_t& i) {
    while (i != n_) {
        const auto c = static_cast<unsigned char>(p_[i]);
        if (c == ']' && state_ == State::arrayFirst) {
            closeContainer(i);
            return true;
        }
        if (isSpace(c)) return true;
        if (!value(i)) return false;
        if (state_ != State::afterValue || i == n_) return true;
        if (p_[i] == ']') {
            closeContainer(i);
            return true;
        }
        if (p_[i] != ',') return true;
        ++i;
        state_ = State::value;
    }
    return true;
}

// A value: p_[i] is its first byte.
bool JsonScanner::value(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    if (c == '"') {
        const std::size_t end = skipPlain(p_, i + 1, n_);
        if (end == n_ || p_[end] != '"') return beginValue(i);
        startValue(i);
        sink_.string(std::string_view(p_ + i + 1, end - i - 1));
        i = end + 1;
        valueEnded(i);
        return true;
    }
    if (c == '-' || isDigit(c)) {
        const std::size_t end = plainNumberEnd(p_, i, n_);
        if (end == 0) return beginValue(i);
        startValue(i);
        sink_.number(std::string_view(p_ + i, end - i));
        i = end;
        valueEnded(i);
        return true;
    }
    return beginValue(i);
}

// What every value does at its first byte, p_[i].
void JsonScanner::startValue(std::size_t i) {
    started_ = true;
    if (captureNext_) {
        captureNext_ = false;
        capturing_ = true;
        captureDepth_ = stack_.size();
        captureFrom_ = i;
        raw_.clear();
    }
}

bool JsonScanner::beginValue(std::size_t& i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    startValue(i);
    switch (c) {
        case '{':
        case '[':
            if (stack_.size() >= maxDepth) {
                return fail("exceeded max depth: more than 10000 nested arrays and objects");
            }
            ++i;
            if (c == '{') {
                stack_.push_back(kOpenObject);
                state_ = State::objectFirst;
                sink_.beginObject();
            } else {
                stack_.push_back(kOpenArray);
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
            return i == n_ || stringStep(i);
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
                return i == n_ || numberStep(i);
            }
            return fail(c, "looking for beginning of value");
    }
}

bool JsonScanner::beginKey(std::size_t& i) {
    inKey_ = true;
    ++i;
    tokStart_ = i;
    token_.clear();
    spilled_ = false;
    state_ = State::string;
    return i == n_ || stringStep(i);
}

bool JsonScanner::afterColon(std::size_t& i) {
    ++i;
    state_ = State::value;
    if (i == n_ || isSpace(static_cast<unsigned char>(p_[i]))) return true;
    return value(i);
}

void JsonScanner::closeContainer(std::size_t& i) {
    const bool object = stack_.back() == kOpenObject;
    stack_.pop_back();
    ++i;
    if (object) {
        sink_.endObject();
    } else {
        sink_.endArray();
    }
    valueEnded(i);
}

// The value whose raw text was asked for ended just before end.
void JsonScanner::endCapture(std::size_t end) {
    capturing_ = false;
    if (p_ == nullptr) return sink_.raw(raw_);
    const std::string_view tail(p_ + captureFrom_, end - captureFrom_);
    // raw_ holds the text from earlier pieces, so it is empty when the value
    // lay within this one: then the text is handed over where it is.
    if (raw_.empty()) return sink_.raw(tail);
    raw_.append(tail);
    sink_.raw(raw_);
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
