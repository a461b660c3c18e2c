#pragma once
// The live-view page, built from web/ into the binary (cmake/embed_page.cmake):
// one HTML document with its scripts and style sheets inlined.
#include <cstddef>
#include <span>
#include <string_view>

namespace metricfeed::server::page {

/// Where an inlined script or style sheet lies in kHtml (its content only).
struct Span {
    std::size_t offset;
    std::size_t length;
};

extern const std::string_view kHtml;
extern const std::span<const Span> kScripts;
extern const std::span<const Span> kStyles;

}  // namespace metricfeed::server::page
