#include "history/chunk.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "valuelist/collectd_time.hpp"

namespace metricfeed::history {
namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;
// Milliseconds below this are exact in a double, so the division below is
// the same correctly rounded reading as the parser's.
constexpr std::uint64_t kExactMillis = std::uint64_t{1} << 53;

std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (~(z & 1) + 1); }

// The widths of a zigzag coded difference, after a prefix of 1 to 5 bits:
// "0" (nothing), "10", "110", "1110", "11110", "11111".
constexpr unsigned kWidths[] = {0, 7, 14, 24, 40, 64};

std::uint64_t stepOf(std::uint64_t intervalNs, bool inMillis) {
    return inMillis ? (intervalNs + kNanosPerMilli / 2) / kNanosPerMilli : intervalNs;
}

class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    /// The next width bits (at most 64); bits past the end read as zeros.
    std::uint64_t get(unsigned width) {
        if (width == 0) return 0;
        if (width > kWindow) {
            const std::uint64_t high = get(width - 32);
            return (high << 32) | get(32);
        }
        const std::uint64_t v = window() >> (64 - width);
        pos_ += width;
        return v;
    }
    bool bit() { return get(1) != 0; }

    std::uint64_t zigzagged() {
        // The prefix (up to five ones, ended by a zero below five) and the
        // field it announces (at most 40 bits then) are read from one window.
        const std::uint64_t w = window();
        const auto ones = static_cast<unsigned>(std::countl_one(w));
        if (ones >= 5) {
            pos_ += 5;
            return unzigzag(get(kWidths[5]));
        }
        const unsigned width = kWidths[ones];
        pos_ += ones + 1 + width;
        return width == 0 ? 0 : unzigzag((w << (ones + 1)) >> (64 - width));
    }

  private:
    /// Bits a window holds past the read position, at least.
    static constexpr unsigned kWindow = 57;

    /// The 64 bits from the read position on (the first kWindow of them
    /// read from the stream, the rest zero or further bits).
    std::uint64_t window() const {
        const std::size_t at = pos_ / 8;
        std::uint64_t word = 0;
        if (at + sizeof word <= bytes_.size()) {
            std::memcpy(&word, bytes_.data() + at, sizeof word);
            word = __builtin_bswap64(word);
        } else {
            for (std::size_t i = 0; i < sizeof word; ++i) {
                word = (word << 8) | (at + i < bytes_.size() ? bytes_[at + i] : 0);
            }
        }
        return word << (pos_ % 8);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

std::uint64_t nanosFromMillis(std::uint64_t ms) {
    // Whole seconds (those of collectd time's 34 bits) read as they are.
    if (ms % 1000 == 0 && ms / 1000 < (std::uint64_t{1} << 34)) return ms * kNanosPerMilli;
    // The reading of nanosFromJsonNumber, for the text of ms / 1000 with
    // three decimals: the nearest double, whole seconds, the fraction's
    // nanoseconds truncated, then through collectd time.
    const double f = static_cast<double>(ms) / 1000.0;
    std::uint64_t seconds = 0;
    std::uint64_t nanos = 0;
    if (f > 0) {
        seconds = static_cast<std::uint64_t>(f);
        nanos = static_cast<std::uint64_t>((f - static_cast<double>(seconds)) * 1e9);
    }
    return valuelist::nanosFromCollectdTime(
        valuelist::collectdTimeFromNanos(seconds * 1'000'000'000 + nanos));
}

bool millisFor(std::uint64_t ns, std::uint64_t& ms) {
    const std::uint64_t candidate =
        ns / kNanosPerMilli + (ns % kNanosPerMilli >= kNanosPerMilli / 2);
    if (candidate >= kExactMillis || nanosFromMillis(candidate) != ns) return false;
    ms = candidate;
    return true;
}

void ChunkEncoder::start(bool inMillis, std::uint64_t intervalNs, std::size_t dataSources) {
    clear(false);
    inMillis_ = inMillis;
    firstStep_ = stepOf(intervalNs, inMillis);
    sources_.assign(dataSources, Source{});
    recount();
}

void ChunkEncoder::clear(bool release) {
    bytes_.clear();
    if (release) {
        bytes_.shrink_to_fit();
        sources_.clear();
        sources_.shrink_to_fit();
    }
    recount();
    bits_ = 0;
    count_ = 0;
}

void ChunkEncoder::putSlow(std::uint64_t value, unsigned width) {
    if (width == 0) return;
    if (width > 56) {
        // One word takes at most 56 bits past a partly used byte.
        putSlow(value >> 32, width - 32);
        value &= 0xFFFFFFFF;
        width = 32;
    }
    value &= (std::uint64_t{1} << width) - 1;
    if (const std::size_t need = (bits_ + width + 7) / 8 + 8; need > bytes_.size()) {
        bytes_.resize(std::max(need, 2 * bytes_.size()));
        recount();
    }
    putInPlace(value, width);
}

void ChunkEncoder::putWide(std::uint64_t z) {
    // The prefix from the count of significant bits: widths 14, 24, 40, 64
    // (7 and less go inline).
    const unsigned significant = 64u - static_cast<unsigned>(std::countl_zero(z));
    const unsigned prefix = significant <= 7    ? 1
                            : significant <= 14 ? 2
                            : significant <= 24 ? 3
                            : significant <= 40 ? 4
                                                : 5;
    if (prefix < 5) {
        // prefix ones, then a zero; at most 45 bits
        const std::uint64_t code = ((std::uint64_t{1} << prefix) - 1) << 1;
        put((code << kWidths[prefix]) | z, prefix + 1 + kWidths[prefix]);
        return;
    }
    put(0x1F, 5);
    put(z, kWidths[prefix]);
}

void ChunkEncoder::putGauge(Source& s, std::uint64_t bits) {
    const std::uint64_t x = bits ^ s.prev;
    s.prev = bits;
    if (x == 0) {
        putZero();
        return;
    }
    const auto leading = static_cast<std::uint8_t>(std::min(std::countl_zero(x), 31));
    const auto trailing = static_cast<std::uint8_t>(std::countr_zero(x));
    if (s.leading != 0xFF && leading >= s.leading && trailing >= s.trailing) {
        put(0b10, 2);
        put(x >> s.trailing, 64u - s.leading - s.trailing);
        return;
    }
    const unsigned meaningful = 64u - leading - trailing;
    put(0b11, 2);
    put(leading, 5);
    put(meaningful - 1, 6);
    put(x >> trailing, meaningful);
    s.leading = leading;
    s.trailing = trailing;
}

void ChunkEncoder::append(std::uint64_t t, const std::uint64_t* raw, std::span<const Kind> kinds) {
    if (count_ == 0) {
        put(t, 64);
        prevStep_ = firstStep_;
    } else {
        // The usual point comes one interval after the last: one zero bit.
        const std::uint64_t step = t - prevTime_;
        if (step == prevStep_) {
            putZero();
        } else {
            putZigzag(step - prevStep_);
            prevStep_ = step;
        }
    }
    prevTime_ = t;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        Source& s = sources_[k];
        if (kinds[k] == Kind::gauge) {
            putGauge(s, raw[k]);
        } else {
            const std::uint64_t step = raw[k] - s.prev;
            if (step == s.prevStep) {
                putZero();
            } else {
                putZigzag(step - s.prevStep);
            }
            s.prev = raw[k];
            s.prevStep = step;
        }
    }
    ++count_;
}

void decodeChunk(std::span<const std::uint8_t> bytes, std::uint32_t count, bool inMillis,
                 std::uint64_t intervalNs, std::span<const Kind> kinds,
                 std::vector<std::uint64_t>& times, std::vector<std::uint64_t>& values) {
    BitReader in(bytes);
    struct Source {
        std::uint64_t prev = 0;
        std::uint64_t prevStep = 0;
        unsigned leading = 0;
        unsigned trailing = 0;
    };
    Source sources[64];  // on the stack for the usual few sources
    std::vector<Source> many;
    Source* src = sources;
    if (kinds.size() > std::size(sources)) {
        many.resize(kinds.size());
        src = many.data();
    }
    std::uint64_t t = 0;
    std::uint64_t step = stepOf(intervalNs, inMillis);
    for (std::uint32_t p = 0; p < count; ++p) {
        if (p == 0) {
            t = in.get(64);
        } else {
            step += in.zigzagged();
            t += step;
        }
        times.push_back(inMillis ? nanosFromMillis(t) : t);
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            Source& s = src[k];
            if (kinds[k] == Kind::gauge) {
                if (in.bit()) {
                    if (in.bit()) {
                        s.leading = static_cast<unsigned>(in.get(5));
                        const unsigned meaningful = static_cast<unsigned>(in.get(6)) + 1;
                        s.trailing = 64 - s.leading - meaningful;
                    }
                    s.prev ^= in.get(64 - s.leading - s.trailing) << s.trailing;
                }
            } else {
                s.prevStep += in.zigzagged();
                s.prev += s.prevStep;
            }
            values.push_back(s.prev);
        }
    }
}

}  // namespace metricfeed::history
