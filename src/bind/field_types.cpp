/*
 * Sorts numpy column types into text, integer, real or other and converts values to match. kind()
 * compares a column type with the dtypes the constructor built, and its result selects the
 * conversion in convert_field(), which needs no FieldTypes object.
 */
#include "qtbind/field_types.hpp"

#include "qtbind/kit.hpp"

namespace qt::bind {

namespace {

bool same_type(nb::handle a, const nb::object &b) { return a.ptr() == b.ptr() || a.equal(b); }

}  // namespace

FieldTypes::FieldTypes() {
    nb::object dtype = qt::kit::import("numpy").attr("dtype");
    text9_ = dtype("U9");
    u32_ = dtype("uint32");
    u64_ = dtype("uint64");
    u8_ = dtype("uint8");
    f32_ = dtype("float32");
    f64_ = dtype("float64");
}

FieldKind FieldTypes::kind(nb::handle nptype) const {
    PyObject *p = nptype.ptr();
    if (p == text9_.ptr())
        return FieldKind::text;
    if (p == u32_.ptr() || p == u64_.ptr() || p == u8_.ptr())
        return FieldKind::integer;
    if (p == f32_.ptr() || p == f64_.ptr())
        return FieldKind::real;
    // Equal dtypes can be distinct objects, as two separate dtype("U9") calls give, so a failed
    // identity pass falls back to Python equality.
    if (same_type(nptype, text9_))
        return FieldKind::text;
    if (same_type(nptype, u32_) || same_type(nptype, u64_) || same_type(nptype, u8_))
        return FieldKind::integer;
    if (same_type(nptype, f32_) || same_type(nptype, f64_))
        return FieldKind::real;
    return FieldKind::other;
}

nb::object convert_field(FieldKind kind, nb::handle value) {
    // Tested before the kind, so None gives the int 0 even in text and real columns.
    if (value.is_none())
        return nb::int_(0);
    PyObject *v = value.ptr();
    if (kind == FieldKind::text)
        return nb::str(value);
    if (kind == FieldKind::integer) {
        // Keeps bool and other int subclasses unchanged; below, a float is truncated, 3.9 to 3.
        if (PyLong_Check(v))
            return nb::borrow(value);
        nb::object i = nb::steal(PyNumber_Long(v));
        if (!i.is_valid())
            throw nb::python_error();
        return i;
    }
    if (kind == FieldKind::real) {
        if (PyFloat_Check(v))
            return nb::borrow(value);
        nb::object f = nb::steal(PyNumber_Float(v));
        if (!f.is_valid())
            throw nb::python_error();
        return f;
    }
    return nb::borrow(value);
}

}  // namespace qt::bind
