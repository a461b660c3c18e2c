#pragma once
// Runs bodies through the decoder and the writer, whole and split into
// pieces, and reports the outcome as one comparable string.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "valuelist/valuelist.hpp"

namespace metricfeed::valuelist::testing {

/// "error: <text>" or the batch bytes, after decoding the body fed as the given pieces.
inline std::string outcome(const std::vector<std::string_view>& pieces) {
    BatchDecoder decoder;
    BatchDecoder::Status status = BatchDecoder::Status::needMore;
    for (std::string_view piece : pieces) {
        status = decoder.feed(piece);
        if (status != BatchDecoder::Status::needMore) break;
    }
    if (status == BatchDecoder::Status::needMore) status = decoder.finish();
    if (status == BatchDecoder::Status::failed) {
        std::string unused;
        EXPECT_FALSE(decoder.encode(unused, unused)) << "encode after a failure";
        EXPECT_EQ(decoder.entryCount(), 0u);
        return "error: " + decoder.error();
    }
    // The intake writes straight from the decoder's storage; the model must
    // give the same bytes and entries.
    std::string direct = "kept:";
    std::string error;
    if (!decoder.encode(direct, error)) return "encode error: " + error;
    const Batch batch = decoder.take();
    EXPECT_EQ(decoder.entryCount(), batch.entries.size());
    std::string out;
    if (!encodeBatch(batch, out, error)) return "encode error: " + error;
    EXPECT_EQ(direct, "kept:" + out) << "direct encode";
    return out;
}

/// The outcome of the whole body, checked to be the same for the body cut at
/// every byte (or, for long bodies, at random places) and fed byte by byte.
inline std::string decodeChecked(std::string_view body) {
    const std::string whole = outcome({body});
    std::string viaDecodeBatch;
    Batch batch;
    std::string error;
    if (decodeBatch(body, batch, error)) {
        encodeBatch(batch, viaDecodeBatch, error);
    } else {
        viaDecodeBatch = "error: " + error;
    }
    EXPECT_EQ(viaDecodeBatch, whole) << "decodeBatch";
    if (body.size() <= 600) {
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            EXPECT_EQ(outcome({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t k = 0; k < body.size(); ++k) bytes.push_back(body.substr(k, 1));
        EXPECT_EQ(outcome(bytes), whole) << "byte by byte";
    } else {
        std::mt19937 random(static_cast<std::uint32_t>(body.size()));
        for (int round = 0; round < 40; ++round) {
            std::vector<std::string_view> pieces;
            std::size_t at = 0;
            while (at < body.size()) {
                const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 64)(random);
                pieces.push_back(body.substr(at, len));
                at += pieces.back().size();
            }
            EXPECT_EQ(outcome(pieces), whole) << "random split, round " << round;
        }
    }
    return whole;
}

/// A body of one value list, and the batch bytes expected of it, for tests that
/// vary one part: members are inserted as JSON text.
inline std::string oneList(std::string_view members) { return "[{" + std::string(members) + "}]"; }

/// The written form of a value list with default fields apart from the given ones.
inline std::string writtenList(std::string_view values, std::string_view types,
                               std::string_view names,
                               std::string_view rest =
                                   "\"time\":0.000,\"interval\":0.000,\"host\":\"\","
                                   "\"plugin\":\"\",\"type\":\"\"") {
    std::string out =
        "[{\"values\":[" + std::string(values) + "],\"dstypes\":[" + std::string(types) + "],";
    if (!names.empty()) out += "\"dsnames\":[" + std::string(names) + "],";
    out += std::string(rest) + "}]";
    return out;
}

}  // namespace metricfeed::valuelist::testing
