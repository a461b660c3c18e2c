#include <algorithm>
#include <memory>
#include <vector>

#include "valuelist/batch_builder.hpp"
#include "valuelist/flat_batch.hpp"
#include "valuelist/json_scanner.hpp"
#include "valuelist/record_reader.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::valuelist {
namespace {

// A decoder's storage outlives it in a small per-thread pool, so that reading
// a batch in the steady state allocates nothing. The pool is bounded in both
// ways: a few decoders per thread (posts read at once on one thread), and a
// buffer grown beyond kKeepBytes by an unusually large batch is given back
// rather than kept. A collectd post of 4 KiB needs well under that.
constexpr std::size_t kPoolSize = 8;
constexpr std::size_t kKeepBytes = 64 * 1024;

}  // namespace

struct BatchDecoder::Impl {
    BatchBuilder builder;
    JsonScanner scanner{builder};
    Status status = Status::needMore;
    std::string error;
    std::size_t fed = 0;  ///< input bytes fed so far

    Status settle(JsonScanner::Status scanned) {
        if (scanned == JsonScanner::Status::failed) {
            // A syntax fault wins over any fault of meaning found before it.
            error = scanner.error();
            status = Status::failed;
        } else if (scanned == JsonScanner::Status::complete) {
            if (builder.failed()) {
                error = builder.error();
                status = Status::failed;
            } else {
                status = Status::done;
            }
        }
        return status;
    }

    void reset() {
        builder.reset(kKeepBytes);
        scanner.reset(kKeepBytes);
        status = Status::needMore;
        fed = 0;
        error.clear();
        if (error.capacity() > kKeepBytes) std::string().swap(error);
    }
};

namespace {

// Pooled storage is reset when it comes back, so that what it holds is dropped
// at once and a taken one is ready to use.
struct Pool {
    std::vector<std::unique_ptr<BatchDecoder::Impl>> free;
    ~Pool();
};

thread_local Pool pool;
// Set once the thread's pool is gone (a decoder may outlive it at thread exit).
thread_local bool poolGone = false;

Pool::~Pool() { poolGone = true; }

}  // namespace

BatchDecoder::BatchDecoder() {
    if (poolGone || pool.free.empty()) {
        impl_ = std::make_unique<Impl>();
    } else {
        impl_ = std::move(pool.free.back());
        pool.free.pop_back();
    }
}

BatchDecoder::~BatchDecoder() {
    if (!impl_ || poolGone || pool.free.size() >= kPoolSize) return;
    impl_->reset();
    pool.free.push_back(std::move(impl_));
}

BatchDecoder::BatchDecoder(BatchDecoder&&) noexcept = default;
BatchDecoder& BatchDecoder::operator=(BatchDecoder&&) noexcept = default;

BatchDecoder::Status BatchDecoder::feed(std::string_view piece) {
    if (impl_->status != Status::needMore) return impl_->status;
    impl_->fed += piece.size();
    // The common shape of the records is read directly; the scanner reads on
    // from where that stopped.
    const std::size_t read = RecordReader(impl_->scanner, impl_->builder, piece).read();
    return impl_->settle(impl_->scanner.feed(piece.substr(read)));
}

BatchDecoder::Status BatchDecoder::finish() {
    if (impl_->status != Status::needMore) return impl_->status;
    return impl_->settle(impl_->scanner.finish());
}

const std::string& BatchDecoder::error() const { return impl_->error; }

Batch BatchDecoder::take() {
    if (impl_->status != Status::done) return {};
    return impl_->builder.batch().toBatch();
}

std::size_t BatchDecoder::heldBytes() const { return impl_->builder.batch().capacityBytes(); }

std::size_t BatchDecoder::entryCount() const {
    if (impl_->status != Status::done) return 0;
    return impl_->builder.batch().entries.size();
}

bool BatchDecoder::encode(std::string& out, std::string& error, BatchIndex* index) const {
    if (impl_->status != Status::done) {
        if (index != nullptr) index->clear();
        error = "no batch decoded";
        return false;
    }
    // The batch bytes come to about the size of the input: one allocation
    // rather than a string grown step by step.
    out.reserve(out.size() + impl_->fed + impl_->fed / 8 + 64);
    return encodeFlatBatch(impl_->builder.batch(), out, error, index);
}

bool decodeBatch(std::string_view input, Batch& out, std::string& error) {
    BatchDecoder decoder;
    BatchDecoder::Status status = decoder.feed(input);
    if (status == BatchDecoder::Status::needMore) status = decoder.finish();
    if (status != BatchDecoder::Status::done) {
        out = {};
        error = decoder.error();
        return false;
    }
    out = decoder.take();
    return true;
}

}  // namespace metricfeed::valuelist
