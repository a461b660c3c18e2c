#pragma once
#include <cstdint>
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

/// The field a member key fills: matched exactly, failing that under Unicode
/// simple case folding ("HOST", "Values", and U+212A KELVIN SIGN for k).
Field fieldForKey(std::string_view key);

/// The JSON key of a field.
std::string_view fieldName(Field field);

}  // namespace metricfeed::valuelist
