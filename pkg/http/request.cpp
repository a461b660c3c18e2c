/*
 * Looks up a request header field by a linear walk over the parsed fields.
 */
#include "http/handler.hpp"
#include "text/ascii.hpp"

namespace metricfeed::http {

std::optional<std::string_view> Request::field(std::string_view name) const {
    for (const Field& f : fields)
        if (text::equalFold(f.name, name)) return f.value;
    return std::nullopt;
}

}  // namespace metricfeed::http
