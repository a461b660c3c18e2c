#pragma once
// A streaming reader of the first JSON value (RFC 8259) of an input that
// arrives in pieces. It checks the grammar byte by byte, keeps its own stack
// of open arrays and objects (no recursion, so deep nesting costs no thread
// stack), and hands each value to a sink as soon as it is complete.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metricfeed::valuelist {

/// Receives the values of one JSON text in document order.
class JsonSink {
  public:
    virtual ~JsonSink() = default;
    virtual void beginObject() = 0;
    virtual void endObject() = 0;
    virtual void beginArray() = 0;
    virtual void endArray() = 0;
    /// A member key, unescaped; returning true asks for the raw text of the member's value.
    virtual bool key(std::string_view key) = 0;
    /// A string value, unescaped; always valid UTF-8.
    virtual void string(std::string_view value) = 0;
    /// A number value as its literal text.
    virtual void number(std::string_view text) = 0;
    /// true, false (isNull false) or null (isNull true).
    virtual void literal(bool isNull, bool value) = 0;
    /// The raw text of a value that key() asked for, right after that value's last event.
    virtual void raw(std::string_view text) = 0;
};

/// Syntax checker and tokenizer of the first JSON value of an input. Strings
/// are unescaped; invalid UTF-8 bytes and lone surrogate escapes each become
/// U+FFFD. Bytes after the first value are never examined.
class JsonScanner {
  public:
    enum class Status { needMore, complete, failed };

    /// Arrays and objects open at once, at most.
    static constexpr std::size_t maxDepth = 10000;

    explicit JsonScanner(JsonSink& sink) : sink_(sink) {}

    /// Reads a piece of input; complete as soon as the first value has ended.
    Status feed(std::string_view piece);
    /// The input has ended.
    Status finish();
    /// The syntax fault's text when failed.
    const std::string& error() const { return error_; }
    /// Back to the state of a new scanner; buffers up to keepBytes stay allocated.
    void reset(std::size_t keepBytes);

    // The resume interface. A reader that knows a common shape of the input
    // (RecordReader) may read bytes ahead of the scanner: it asks where the
    // scanner stands, hands the sink the events of what it read, and tells
    // the scanner each step, so that the scanner resumes at the next byte in
    // the state it would have reached by itself. Such a reader only takes
    // whole values and the punctuation between them.

    /// No raw text is being captured or asked for, so the sink alone needs
    /// the events: a reader may go ahead.
    bool resumable() const { return !capturing_ && !captureNext_; }
    /// Nothing but white space has been read (nothing at all, for a reader).
    bool resumeAtStart() const { return stack_.empty() && state_ == State::value && !started_; }
    /// The innermost open value is the outermost one, an array.
    bool resumeInOutermostArray() const { return stack_.size() == 1 && stack_[0] == kOpenArray; }
    /// An element of an array is expected (the first one, or one after a comma).
    bool resumeExpectsElement() const {
        return state_ == State::value || state_ == State::arrayFirst;
    }
    /// A value has just ended: a comma or the closing bracket is next.
    bool resumeAfterValue() const { return state_ == State::afterValue; }

    /// The outermost value, an array, was opened with the first byte.
    void resumeOpenedOutermostArray() {
        started_ = true;
        resumeOpenedArray();
    }
    /// An array was opened inside an open value.
    void resumeOpenedArray() {
        stack_.push_back(kOpenArray);
        state_ = State::arrayFirst;
    }
    /// An object was opened inside an open value.
    void resumeOpenedObject() {
        stack_.push_back(kOpenObject);
        state_ = State::objectFirst;
    }
    /// The innermost open value was closed; it was not the outermost one.
    void resumeClosed() {
        stack_.pop_back();
        state_ = State::afterValue;
    }
    /// A string, number or literal was read whole.
    void resumeValueRead() { state_ = State::afterValue; }
    /// The comma after an element of an array was read.
    void resumeCommaInArray() { state_ = State::value; }
    /// The comma after a member of an object was read.
    void resumeCommaInObject() { state_ = State::objectKey; }

  private:
    static constexpr std::uint8_t kOpenArray = 0;
    static constexpr std::uint8_t kOpenObject = 1;

    enum class State : std::uint8_t {
        value,
        arrayFirst,
        objectFirst,
        objectKey,
        colon,
        afterValue,
        string,
        escape,
        unicode,
        surrogateBackslash,
        surrogateU,
        numMinus,
        numZero,
        numInt,
        numDot,
        numFrac,
        numExp,
        numExpSign,
        numExpDigits,
        literal,
        complete,
        failed,
    };

    bool member(std::size_t& i);
    bool elements(std::size_t& i);
    // Forced inline into member()'s loop and feed(): it is the step of every
    // value. Used and defined in json_scanner.cpp only.
    [[gnu::always_inline]] inline bool value(std::size_t& i);
    void startValue(std::size_t i);
    bool beginValue(std::size_t& i);
    bool beginKey(std::size_t& i);
    bool afterColon(std::size_t& i);
    void closeContainer(std::size_t& i);
    /// A value ended just before end.
    void valueEnded(std::size_t end) {
        if (capturing_ && stack_.size() == captureDepth_) endCapture(end);
        state_ = stack_.empty() ? State::complete : State::afterValue;
    }
    void endCapture(std::size_t end);
    /// A member key was read: the sink may ask for the raw text of its value
    /// (not while a value around it is captured already).
    void keyRead(std::string_view key) {
        const bool wantRaw = sink_.key(key);
        if (!capturing_) captureNext_ = wantRaw;
    }
    bool stringStep(std::size_t& i);
    bool escapeStep(std::size_t& i);
    bool unicodeStep(std::size_t& i);
    void codeUnit(char32_t unit);
    bool numberStep(std::size_t& i);
    void endNumber(std::size_t end);
    void flushSpan(std::size_t upto);
    void replacePartial(std::size_t at);
    bool fail(unsigned char c, std::string_view context);
    bool fail(std::string message);
    bool terminalNumberState() const;

    JsonSink& sink_;
    State state_ = State::value;
    std::vector<std::uint8_t> stack_;  ///< 1 for an open object, 0 for an open array
    bool started_ = false;             ///< a byte other than white space was read
    std::string error_;

    const char* p_ = nullptr;   ///< the piece being read
    std::size_t n_ = 0;         ///< its length
    std::string token_;         ///< the current string or number, once it left the piece
    std::size_t tokStart_ = 0;  ///< start of the unflushed part of the token in the piece
    bool spilled_ = false;      ///< token_ holds the token (otherwise it lies in the piece)
    bool inKey_ = false;

    std::uint8_t u8need_ = 0;  ///< continuation bytes still expected
    std::uint8_t u8have_ = 0;  ///< bytes of the incomplete sequence so far
    unsigned char u8lo_ = 0x80;
    unsigned char u8hi_ = 0xBF;
    char32_t hex_ = 0;
    int hexCount_ = 0;
    char32_t pendingHigh_ = 0;  ///< a high surrogate escape waiting for its low half

    std::string_view literal_;  ///< "true", "false" or "null" while reading one
    std::size_t literalPos_ = 0;

    bool captureNext_ = false;
    bool capturing_ = false;
    std::size_t captureDepth_ = 0;
    std::size_t captureFrom_ = 0;
    std::string raw_;
};

}  // namespace metricfeed::valuelist
