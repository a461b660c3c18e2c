#pragma once
// The compressed form of a run of points of one series: one bit stream per
// chunk, each point its time and then each data source's value.
//
// Times: the first raw (64 bits), then the change of the step between
// points (delta of delta), the first step predicted by the series' interval.
// A chunk counts its times in whole milliseconds when every time of it is
// what a time text with three decimals reads as (collectd writes such texts),
// else in nanoseconds.
// Gauges: the bits of the double XOR the previous one's, leading and
// trailing zeros cut (as in Facebook's Gorilla), so every bit pattern comes
// back: NaN payloads, -0.0, infinities, subnormals.
// Derives and counters: the change of the step, as a 64-bit two's
// complement difference (wrapping, so every value comes back).
// Both kinds of difference are zigzag coded in one of six widths after a
// prefix of one to five bits ("0" is no change).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "valuelist/model.hpp"

namespace metricfeed::history {

using Kind = valuelist::DataSourceValue::Kind;

/// The bytes the allocator takes for a request of n bytes (glibc on 64 bits:
/// 8 bytes of header, 16-byte steps, 32 at least); 0 for none.
constexpr std::size_t heapBytes(std::size_t n) {
    return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}
/// What a std::string holds on the heap beyond itself (none while it is short).
inline std::size_t heapBytes(const std::string& s) {
    return s.capacity() > 15 ? heapBytes(s.capacity() + 1) : 0;
}

/// The time in whole milliseconds that stands for the nanosecond count ns:
/// true when ns is exactly what the relay reads from the three-decimal text
/// of that many milliseconds.
bool millisFor(std::uint64_t ns, std::uint64_t& ms);
/// The nanosecond count that the relay reads from the three-decimal time
/// text of ms milliseconds.
std::uint64_t nanosFromMillis(std::uint64_t ms);

/// Appends points to one chunk's bit stream.
class ChunkEncoder {
  public:
    /// Starts an empty chunk of dataSources values per point; in milliseconds
    /// when inMillis (then every time appended must pass millisFor).
    void start(bool inMillis, std::uint64_t intervalNs, std::size_t dataSources);
    /// Appends one point: its time in the chunk's unit (milliseconds from
    /// millisFor, or nanoseconds), greater than the last one's, and the raw
    /// 64 bits of each value (gauge bits, derive as two's complement, counter).
    void append(std::uint64_t time, const std::uint64_t* raw, std::span<const Kind> kinds);

    bool inMillis() const { return inMillis_; }
    std::uint32_t count() const { return count_; }
    /// The bytes written so far (the last one partly used).
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), (bits_ + 7) / 8}; }
    /// What its buffers take from the heap.
    std::size_t heldBytes() const { return held_; }
    /// Empties the chunk; with release, its buffer is given back too.
    void clear(bool release);

  private:
    struct Source {
        std::uint64_t prev = 0;
        std::uint64_t prevStep = 0;
        std::uint8_t leading = 0xFF;  ///< 0xFF: no window yet
        std::uint8_t trailing = 0;
    };

    /// Appends the low width bits of value (width at most 64).
    void put(std::uint64_t value, unsigned width) {
        // The usual case inline: a short field that fits the buffer as it is.
        if (width <= 56 && width > 0 && (bits_ + width + 7) / 8 + 8 <= bytes_.size()) {
            putInPlace(value & ((std::uint64_t{1} << width) - 1), width);
            return;
        }
        putSlow(value, width);
    }
    void putSlow(std::uint64_t value, unsigned width);
    /// One zero bit: the buffer is zero past the last bit, so only the count moves.
    void putZero() {
        if ((bits_ + 8) / 8 + 8 <= bytes_.size()) {
            ++bits_;
            return;
        }
        putSlow(0, 1);
    }
    /// value (no bits above width, width 1 to 56) into a buffer with room.
    void putInPlace(std::uint64_t value, unsigned width) {
        // The buffer keeps 8 zero bytes past the last bit, so that the bits go
        // in with one read and one write of the 8 bytes at the byte they start in.
        std::uint8_t* at = bytes_.data() + bits_ / 8;
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        word = __builtin_bswap64(word) | (value << (64 - bits_ % 8 - width));
        word = __builtin_bswap64(word);
        std::memcpy(at, &word, sizeof word);
        bits_ += width;
    }
    /// A difference, zigzag coded after its prefix.
    void putZigzag(std::uint64_t difference) {
        const std::uint64_t z =
            (difference << 1) ^
            static_cast<std::uint64_t>(static_cast<std::int64_t>(difference) >> 63);
        if (z < 128) {
            // The usual small change, inline: "0" alone, or "10" and 7 bits.
            if (z == 0) {
                putZero();
            } else {
                put((std::uint64_t{0b10} << 7) | z, 9);
            }
            return;
        }
        putWide(z);
    }
    void putWide(std::uint64_t z);
    void putGauge(Source& s, std::uint64_t bits);

    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
    std::uint32_t count_ = 0;
    bool inMillis_ = false;
    std::uint64_t firstStep_ = 0;
    std::uint64_t prevTime_ = 0;
    std::uint64_t prevStep_ = 0;
    std::vector<Source> sources_;
    std::size_t held_ = 0;  ///< heldBytes(), counted again whenever a buffer changes

    void recount() {
        held_ = heapBytes(bytes_.capacity()) + heapBytes(sources_.capacity() * sizeof(Source));
    }
};

/// Reads count points of a chunk: appends each time (nanoseconds) to times
/// and the raw value bits, point after point, to values.
void decodeChunk(std::span<const std::uint8_t> bytes, std::uint32_t count, bool inMillis,
                 std::uint64_t intervalNs, std::span<const Kind> kinds,
                 std::vector<std::uint64_t>& times, std::vector<std::uint64_t>& values);

}  // namespace metricfeed::history
