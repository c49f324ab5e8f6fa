// Integer dates arriving as Python objects: the native fast path for plain
// ints, Python's own operators and datetime errors for everything else.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace qt::bind {

namespace nb = nanobind;

// The value of an exact int (no subclass) that fits 64 bits.
inline std::optional<int64_t> exact_int(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr()))
        return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow)
        return std::nullopt;
    return v;
}

// Same, limited to magnitudes whose date arithmetic cannot overflow.
inline std::optional<int64_t> small_int(nb::handle value) {
    auto v = exact_int(value);
    if (v && *v > -1'000'000'000'000'000 && *v < 1'000'000'000'000'000)
        return v;
    return std::nullopt;
}

// Any Python number in the generic algorithms of qtcore/dates.hpp: every
// operation is the Python operator, with the operands in written order.
struct PyNum {
    nb::object obj;
};
inline PyNum floor_div(const PyNum &a, int b) { return {a.obj.floor_div(nb::int_(b))}; }
inline PyNum floor_mod(const PyNum &a, int b) { return {a.obj % nb::int_(b)}; }
inline PyNum operator*(const PyNum &a, int b) { return {a.obj * nb::int_(b)}; }
inline PyNum operator+(const PyNum &a, int b) { return {a.obj + nb::int_(b)}; }
inline PyNum operator-(const PyNum &a, int b) { return {a.obj - nb::int_(b)}; }
inline bool operator<(int a, const PyNum &b) { return nb::int_(a) < b.obj; }
inline bool operator>(int a, const PyNum &b) { return nb::int_(a) > b.obj; }
inline bool operator<=(int a, const PyNum &b) { return nb::int_(a) <= b.obj; }
inline bool operator<=(const PyNum &a, int b) { return a.obj <= nb::int_(b); }
inline bool operator==(int a, const PyNum &b) { return nb::int_(a).equal(b.obj); }

// datetime.datetime(value // 10000, value // 100 % 100, value % 100).
nb::object date_of(nb::handle value);

// Day number (1 for 0001-01-01) of an integer date; the errors of date_of
// for anything that is not one.
int64_t day_number(nb::handle value);

}  // namespace qt::bind
