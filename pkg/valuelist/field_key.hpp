#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace metricfeed::valuelist {

/// The members of a value-list object; none for keys that match no field.
enum class Field : std::uint8_t {
    none,
    values,
    dstypes,
    dsnames,
    time,
    interval,
    host,
    plugin,
    plugin_instance,
    type,
    type_instance,
    meta,
};

namespace field_key_detail {

// Whether key, of the name's length, is the name: a few word compares, no call.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
    return std::memcmp(key.data(), name, N - 1) == 0;
}

}  // namespace field_key_detail

/// The field a member key fills when it is spelled exactly as its name.
inline Field exactFieldForKey(std::string_view key) {
    using field_key_detail::is;
    // The length tells most names apart; the bytes settle the rest.
    switch (key.size()) {
        case 4:
            if (is(key, "time")) return Field::time;
            if (is(key, "host")) return Field::host;
            if (is(key, "type")) return Field::type;
            if (is(key, "meta")) return Field::meta;
            break;
        case 6:
            if (is(key, "values")) return Field::values;
            if (is(key, "plugin")) return Field::plugin;
            break;
        case 7:
            if (is(key, "dstypes")) return Field::dstypes;
            if (is(key, "dsnames")) return Field::dsnames;
            break;
        case 8:
            if (is(key, "interval")) return Field::interval;
            break;
        case 13:
            if (is(key, "type_instance")) return Field::type_instance;
            break;
        case 15:
            if (is(key, "plugin_instance")) return Field::plugin_instance;
            break;
        default:
            break;
    }
    return Field::none;
}

/// The field of a key that is not spelled exactly as a name, under Unicode
/// simple case folding ("HOST", "Values", and U+212A KELVIN SIGN for k).
Field foldedFieldForKey(std::string_view key);

/// The field a member key fills: matched exactly, failing that under Unicode
/// simple case folding.
inline Field fieldForKey(std::string_view key) {
    const Field exact = exactFieldForKey(key);
    return exact != Field::none ? exact : foldedFieldForKey(key);
}

/// The JSON key of a field.
std::string_view fieldName(Field field);

}  // namespace metricfeed::valuelist
