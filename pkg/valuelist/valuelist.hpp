#pragma once
// Reading and writing batches of collectd value lists in their JSON form.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "valuelist/model.hpp"

namespace metricfeed::valuelist {

/// Where one entry of a batch lies in the batch bytes, with what a reader
/// picks entries by. The bytes from begin to end are the entry's JSON text
/// (a value list's object, or "null"), without the separating comma.
struct EntrySpan {
    std::size_t begin = 0;  ///< offset from the start of the batch bytes
    std::size_t end = 0;    ///< one past the entry's last byte
    std::string host;       ///< the value list's host, decoded (empty for a null entry)
    std::string plugin;     ///< the value list's plugin, decoded (empty for a null entry)
    bool present = true;    ///< false for a null entry
};

/// The entries of one batch's bytes, in order; empty for the null batch and for [].
using BatchIndex = std::vector<EntrySpan>;

/// Incremental reader of one batch: fed the body piece by piece as it arrives.
/// It reads the first JSON value of the input and nothing after it.
/// Its storage is reused by the next decoder made on the same thread, so
/// reading a batch of a usual size allocates nothing once warm.
class BatchDecoder {
  public:
    enum class Status { needMore, done, failed };

    BatchDecoder();
    ~BatchDecoder();
    BatchDecoder(BatchDecoder&&) noexcept;
    BatchDecoder& operator=(BatchDecoder&&) noexcept;

    /// Reads the next piece; done as soon as the first value is complete. After
    /// done or failed, further calls return the same status and read nothing.
    Status feed(std::string_view piece);
    /// End of input reached (the body ended).
    Status finish();
    /// The failure text when failed.
    const std::string& error() const;
    /// The batch when done, as the model (an absent batch otherwise).
    ///
    /// The relay never builds the model: its intake writes the batch bytes
    /// straight from the decoder with encode(). take(), decodeBatch() and
    /// encodeBatch() stay as the model's way in and out of the JSON form, and
    /// the tests and the fuzz target hold encode() to them: for every input
    /// the bytes must equal encodeBatch(take()).
    Batch take();
    /// When done, appends the batch bytes (the same as encodeBatch(take()) gives)
    /// straight from the decoder's storage; false with error set otherwise.
    /// With an index, the same pass also fills it (replacing what it held)
    /// with the entries' places, counted from where the batch bytes start in
    /// out; it is left empty on failure.
    bool encode(std::string& out, std::string& error, BatchIndex* index = nullptr) const;
    /// The number of entries of the batch when done, else 0.
    std::size_t entryCount() const;
    /// Bytes of storage that the decoded state holds (it can be many times
    /// the input: "{}" is two bytes of input and a whole record).
    std::size_t heldBytes() const;

    /// The decoder's state (opaque).
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

/// Convenience over one complete buffer; on failure out is left absent and empty.
bool decodeBatch(std::string_view input, Batch& out, std::string& error);

/// Appends the batch bytes to out; false (and error set) only for records that
/// break the invariants of the model (then out is left as it was).
bool encodeBatch(const Batch& batch, std::string& out, std::string& error);

}  // namespace metricfeed::valuelist
