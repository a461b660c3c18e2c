#include "valuelist/field_key.hpp"

#include <utf8proc.h>

#include <array>

#include "text/utf8.hpp"

namespace metricfeed::valuelist {
namespace {

constexpr std::array<std::string_view, 12> names = {
    "",     "values", "dstypes", "dsnames",         "time",          "interval",
    "host", "plugin", "type",    "plugin_instance", "type_instance", "meta",
};
constexpr std::array<Field, 12> fields = {
    Field::none, Field::values,          Field::dstypes,       Field::dsnames,
    Field::time, Field::interval,        Field::host,          Field::plugin,
    Field::type, Field::plugin_instance, Field::type_instance, Field::meta,
};

// Simple case folding of one code point. utf8proc folds fully; where the full
// folding is one code point it is also the simple one, and where it is longer
// the simple folding is never ASCII, which is all that matters here.
char32_t simpleFold(char32_t cp) {
    utf8proc_int32_t out[4];
    const auto len = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), out, 4,
                                             UTF8PROC_CASEFOLD, nullptr);
    return len == 1 ? static_cast<char32_t>(out[0]) : cp;
}

}  // namespace

Field foldedFieldForKey(std::string_view key) {
    // Every field name is lower-case ASCII, so a key matches when each of its
    // characters folds to an ASCII byte and the bytes spell a name.
    char folded[16];
    std::size_t len = 0;
    while (!key.empty()) {
        char32_t cp = 0;
        const std::size_t n = text::utf8::decode(key, cp);
        if (n == 0 || len == sizeof folded) return Field::none;
        cp = cp < 0x80 ? (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp) : simpleFold(cp);
        if (cp >= 0x80) return Field::none;
        folded[len++] = static_cast<char>(cp);
        key.remove_prefix(n);
    }
    return exactFieldForKey(std::string_view(folded, len));
}

std::string_view fieldName(Field field) {
    for (std::size_t k = 1; k < fields.size(); ++k) {
        if (fields[k] == field) return names[k];
    }
    return "";
}

}  // namespace metricfeed::valuelist
