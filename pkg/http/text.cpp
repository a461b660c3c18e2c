#include "http/text.hpp"

#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

// Lenient on purpose: any byte that can appear in a reg-name, an IP literal
// (with zone) or a port is accepted; the host is not resolved or checked further.
constexpr auto kHost = text::alnumAnd("!$%&'()*+,-.:;=[]_~");

}  // namespace

bool isFieldValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool isHostValue(std::string_view s) {
    for (unsigned char c : s)
        if (!kHost[c]) return false;
    return true;
}

}  // namespace metricfeed::http
