// Column types of market-data fields (numpy dtypes of FieldLayouts.dtype) and
// the conversion of a value for its column (FieldLayouts.convert_type).
#pragma once

#include <nanobind/nanobind.h>

namespace qt::bind {

namespace nb = nanobind;

// The column types the conversion tells apart.
enum class FieldKind { text, integer, real, other };

class FieldTypes {
public:
    // The numpy dtypes U9, uint32, uint64, uint8, float32 and float64.
    FieldTypes();
    // The kind of a column type: these dtypes by identity, others by comparison.
    FieldKind kind(nb::handle nptype) const;

private:
    nb::object text9_, u32_, u64_, u8_, f32_, f64_;
};

// `value` for a column of that kind: None becomes 0, text columns take str(),
// integer ones int() and real ones float(); other kinds keep the value.
nb::object convert_field(FieldKind kind, nb::handle value);

}  // namespace qt::bind
