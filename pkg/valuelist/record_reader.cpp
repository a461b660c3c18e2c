#include "valuelist/record_reader.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "valuelist/batch_builder.hpp"
#include "valuelist/field_key.hpp"
#include "valuelist/json_scanner.hpp"
#include "valuelist/numbers.hpp"
#include "valuelist/plain_run.hpp"

namespace metricfeed::valuelist {
namespace {

// Whether the bytes at p are the quoted key and colon; a few word compares.
template <std::size_t N>
bool isKey(const char* p, const char (&keyColon)[N]) {
    return std::memcmp(p, keyColon, N - 1) == 0;
}

// When the bytes at p (with at least 18 of them) are the key and colon of the
// member collectd writes after the member of field, that member's field, and
// the length of its key and colon; Field::none otherwise. A switch rather than
// a table of keys, so that every compare has a length known when compiling
// and becomes a few word compares (a table's compares cost 4 % more per batch).
Field nextKey(Field field, const char* p, std::size_t& length) {
    const auto match = [&]<std::size_t N>(const char(&keyColon)[N], Field next) {
        if (!isKey(p, keyColon)) return Field::none;
        length = N - 1;
        return next;
    };
    switch (field) {
        case Field::none:
            return match("\"values\":", Field::values);
        case Field::values:
            return match("\"dstypes\":", Field::dstypes);
        case Field::dstypes:
            return match("\"dsnames\":", Field::dsnames);
        case Field::dsnames:
            return match("\"time\":", Field::time);
        case Field::time:
            return match("\"interval\":", Field::interval);
        case Field::interval:
            return match("\"host\":", Field::host);
        case Field::host:
            return match("\"plugin\":", Field::plugin);
        case Field::plugin:
            return match("\"plugin_instance\":", Field::plugin_instance);
        case Field::plugin_instance:
            return match("\"type\":", Field::type);
        case Field::type:
            return match("\"type_instance\":", Field::type_instance);
        case Field::type_instance:
            return match("\"meta\":", Field::meta);
        default:
            return Field::none;
    }
}

}  // namespace

// Each step below first checks that its token is whole and plain, then hands
// the builder what the scanner would hand it for the token, and sets the
// scanner's state as after the token. A step that returns false leaves the
// scanner's state as it stands before the token it declined.

std::size_t RecordReader::read() {
    if (!b_.takesSteps() || !s_.resumable() || n_ == 0) return 0;
    if (s_.resumeAtStart()) {
        // Only the very start: the batch's '[' as the first byte.
        if (!b_.atTop() || p_[0] != '[') return 0;
        b_.beginArray();
        s_.resumeOpenedOutermostArray();
        i_ = 1;
    } else if (!s_.resumeInOutermostArray() || !b_.inBatch()) {
        return 0;
    }
    for (;;) {
        if (s_.resumeAfterValue()) {
            if (i_ == n_ || p_[i_] != ',') break;
            ++i_;
            s_.resumeCommaInArray();
        } else if (!s_.resumeExpectsElement()) {
            break;
        }
        if (i_ == n_ || p_[i_] != '{' || !record()) break;
    }
    return i_;
}

// The closing quote of the plain string whose opening quote is at i, when it
// lies within the piece; 0 otherwise.
std::size_t RecordReader::stringEnd(std::size_t i) const {
    const std::size_t end = skipPlain(p_, i + 1, n_);
    return end < n_ && p_[end] == '"' ? end : 0;
}

// The end of the well-formed number that starts at i, when a byte after it
// lies within the piece; 0 otherwise.
std::size_t RecordReader::numberEnd(std::size_t i) const { return plainNumberEnd(p_, i, n_); }

// A value ended just before end.
void RecordReader::afterValue(std::size_t end) {
    i_ = end;
    s_.resumeValueRead();
}

// The list or metadata object of a record closes at p_[i_].
void RecordReader::closeInRecord() {
    s_.resumeClosed();
    b_.closedInRecord();
    i_ += 1;
}

// A value list: p_[i_] is its '{'. True when it was read to its '}'.
bool RecordReader::record() {
    b_.startRecord();
    s_.resumeOpenedObject();
    ++i_;
    for (;;) {
        if (i_ == n_ || p_[i_] != '"') return false;
        // The key mostly is the one collectd writes next: then it is known
        // from its bytes. Otherwise it is read and matched as any key.
        std::size_t at = 0;  // the value's first byte
        std::size_t length = 0;
        Field field = n_ - i_ > 18 ? nextKey(b_.field(), p_ + i_, length) : Field::none;
        if (field != Field::none) {
            at = i_ + length;
        } else {
            const std::size_t keyEnd = stringEnd(i_);
            if (keyEnd == 0 || n_ - keyEnd < 3 || p_[keyEnd + 1] != ':') return false;
            field = exactFieldForKey(std::string_view(p_ + i_ + 1, keyEnd - i_ - 1));
            at = keyEnd + 2;
        }
        switch (field) {
            case Field::values:
            case Field::dstypes:
            case Field::dsnames:
                if (p_[at] != '[') return false;
                b_.setField(field);
                i_ = at;
                if (!list()) return false;
                break;
            case Field::time:
            case Field::interval: {
                const std::size_t end = numberEnd(at);
                if (end == 0) return false;
                b_.setField(field);
                b_.timeNumber(std::string_view(p_ + at, end - at));
                afterValue(end);
                if (b_.failed()) return false;
                break;
            }
            case Field::meta:
                if (p_[at] != '{') return false;
                b_.setField(field);
                i_ = at;
                if (!meta()) return false;
                break;
            case Field::none:
                return false;
            default: {  // an identifier field
                if (p_[at] != '"') return false;
                const std::size_t end = stringEnd(at);
                if (end == 0) return false;
                b_.setField(field);
                b_.identifierString(std::string_view(p_ + at + 1, end - at - 1));
                afterValue(end + 1);
                break;
            }
        }
        if (n_ - i_ >= 2 && p_[i_] == ',' && p_[i_ + 1] == '"') {
            ++i_;
            s_.resumeCommaInObject();
            continue;
        }
        if (i_ == n_ || p_[i_] != '}') return false;
        s_.resumeClosed();
        b_.finishRecord();
        i_ += 1;
        return !b_.failed();
    }
}

// The array of a list field: p_[i_] is its '['. Numbers (and null) in
// "values", strings in the other two. True when it was read to its ']'.
bool RecordReader::list() {
    b_.startList();
    s_.resumeOpenedArray();
    ++i_;
    const bool numbers = b_.listField() == Field::values;
    if (i_ < n_ && p_[i_] == ']') {
        closeInRecord();
        return true;
    }
    for (;;) {
        if (i_ == n_) return false;
        if (!numbers) {
            if (p_[i_] != '"') return false;
            const std::size_t end = stringEnd(i_);
            if (end == 0) return false;
            b_.listString(std::string_view(p_ + i_ + 1, end - i_ - 1));
            afterValue(end + 1);
        } else if (const std::size_t end = numberEnd(i_); end != 0) {
            b_.listNumber(std::string_view(p_ + i_, end - i_));
            afterValue(end);
        } else if (n_ - i_ >= 4 && std::string_view(p_ + i_, 4) == "null") {
            b_.listNull();
            afterValue(i_ + 4);
        } else {
            return false;
        }
        if (i_ == n_) return false;
        if (p_[i_] == ',') {
            ++i_;
            s_.resumeCommaInArray();
            continue;
        }
        if (p_[i_] != ']') return false;
        closeInRecord();
        return true;
    }
}

// The metadata object: p_[i_] is its '{'. Members of string and number
// values. True when it was read to its '}'.
bool RecordReader::meta() {
    b_.startMeta();
    s_.resumeOpenedObject();
    ++i_;
    for (;;) {
        if (i_ == n_ || p_[i_] != '"') return false;
        const std::size_t keyEnd = stringEnd(i_);
        if (keyEnd == 0 || n_ - keyEnd < 3 || p_[keyEnd + 1] != ':') return false;
        const std::string_view key(p_ + i_ + 1, keyEnd - i_ - 1);
        const std::size_t at = keyEnd + 2;
        if (p_[at] == '"') {
            const std::size_t end = stringEnd(at);
            if (end == 0) return false;
            b_.setMetaKey(key);
            b_.metaString(std::string_view(p_ + at + 1, end - at - 1));
            afterValue(end + 1);
        } else if (const std::size_t end = numberEnd(at); end != 0) {
            b_.setMetaKey(key);
            b_.metaNumber(std::string_view(p_ + at, end - at));
            afterValue(end);
            if (b_.failed()) return false;
        } else {
            return false;
        }
        if (n_ - i_ >= 2 && p_[i_] == ',' && p_[i_ + 1] == '"') {
            ++i_;
            s_.resumeCommaInObject();
            continue;
        }
        if (i_ == n_ || p_[i_] != '}') return false;
        closeInRecord();
        return true;
    }
}

}  // namespace metricfeed::valuelist
