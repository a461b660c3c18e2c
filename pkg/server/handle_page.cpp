// "/": the live-view page. GET and HEAD get the page (HEAD without its
// body); every other method gets 405 in the plain-text error form.
#include <openssl/evp.h>

#include <string>

#include "server/handlers.hpp"
#include "server/page.hpp"

namespace metricfeed::server {
namespace {

// "'sha256-<base64>'" of one inlined element, the form a Content-Security-
// Policy source list takes it in.
std::string hashSource(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(content.data(), content.size(), digest, &digestLength, EVP_sha256(), nullptr);
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int textLength = EVP_EncodeBlock(text, digest, static_cast<int>(digestLength));
    return " 'sha256-" +
           std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(textLength)) +
           "'";
}

std::string hashSources(std::span<const page::Span> spans) {
    std::string out;
    for (const page::Span& s : spans) out += hashSource(page::kHtml.substr(s.offset, s.length));
    return out;
}

// Only what the page itself carries may run or style it; it talks to its
// own origin only (the live feed and its history), and its icon is a data:
// URL.
std::string makePolicy() {
    return "default-src 'none'; script-src 'self'" + hashSources(page::kScripts) +
           "; style-src 'self'" + hashSources(page::kStyles) +
           "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

}  // namespace

PageHeaders makePageHeaders() {
    return {.policy = makePolicy(), .length = std::to_string(page::kHtml.size())};
}

asio::awaitable<void> handlePage(const PageHeaders& headers, http::ResponseWriter& response,
                                 const http::Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        response.setHeader("Allow", "GET, HEAD");
        co_await http::refuse(response, 405, "Method Not Allowed\n");
        co_return;
    }
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.setHeader("Content-Length", headers.length);
    response.setHeader("Content-Security-Policy", headers.policy);
    response.setHeader("X-Content-Type-Options", "nosniff");
    // The page changes only with the binary: a browser may keep it, but asks
    // again each time it is opened.
    response.setHeader("Cache-Control", "no-cache");
    response.setStatus(200);
    if (request.method == "GET") co_await response.write(page::kHtml);
}

}  // namespace metricfeed::server
