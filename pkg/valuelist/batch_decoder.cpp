#include "valuelist/batch_builder.hpp"
#include "valuelist/json_scanner.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::valuelist {

struct BatchDecoder::Impl {
    BatchBuilder builder;
    JsonScanner scanner{builder};
    Status status = Status::needMore;
    std::string error;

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
};

BatchDecoder::BatchDecoder() : impl_(std::make_unique<Impl>()) {}
BatchDecoder::~BatchDecoder() = default;
BatchDecoder::BatchDecoder(BatchDecoder&&) noexcept = default;
BatchDecoder& BatchDecoder::operator=(BatchDecoder&&) noexcept = default;

BatchDecoder::Status BatchDecoder::feed(std::string_view piece) {
    if (impl_->status != Status::needMore) return impl_->status;
    return impl_->settle(impl_->scanner.feed(piece));
}

BatchDecoder::Status BatchDecoder::finish() {
    if (impl_->status != Status::needMore) return impl_->status;
    return impl_->settle(impl_->scanner.finish());
}

const std::string& BatchDecoder::error() const { return impl_->error; }

Batch BatchDecoder::take() {
    if (impl_->status != Status::done) return {};
    return impl_->builder.take();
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
