// reduce_mem_usage: numeric columns of a data frame down-cast in place.
//
// Values never change: a column is made integral only when every value is a
// whole number, the -999 that replaces non-finite values (NaN and infinities
// alike) is part of the range the integer type must hold, and a fractional
// column becomes float32 only when every value keeps its printed digits,
// float64 otherwise.
#include "corekit.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/number_args.hpp"
#include "qtcore/float_precision.hpp"

#include <nanobind/ndarray.h>

#include <cmath>

namespace nb = nanobind;
using qt::kit::import;
using qt::kit::print;

namespace corekit {

namespace {

constexpr int kFill = -999;

nb::float_ megabytes(nb::handle frame) {
    double bytes = nb::cast<double>(nb::float_(frame.attr("memory_usage")().attr("sum")()));
    return nb::float_(bytes / 1048576.0);
}

bool is_text(nb::handle dtype, nb::handle pd) {
    if (nb::cast<bool>(pd.attr("api").attr("types").attr("is_object_dtype")(dtype)))
        return true;
    int r = PyObject_IsInstance(dtype.ptr(), pd.attr("StringDtype").ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// The narrowest integer type holding mmin..mmax (unsigned bounds inclusive,
// signed bounds strict); None when no type qualifies.
nb::object integer_type(nb::handle np, nb::handle mmin, nb::handle mmax) {
    if (mmin >= nb::int_(0)) {
        const std::pair<const char *, unsigned long long> unsigned_types[] = {
            {"uint8", 255}, {"uint16", 65535}, {"uint32", 4294967295ULL}};
        for (auto [name, top] : unsigned_types)
            if (mmax <= nb::int_(top))
                return np.attr(name);
        return np.attr("uint64");
    }
    for (const char *name : {"int8", "int16", "int32", "int64"}) {
        nb::object info = np.attr("iinfo")(np.attr(name));
        if (mmin > info.attr("min") && mmax < info.attr("max"))
            return np.attr(name);
    }
    return nb::none();
}

bool is_nan(nb::handle v) { return std::isnan(qt::bind::float_value(v)); }

nb::tuple reduce_mem_usage(nb::handle props) {
    nb::object np = import("numpy"), pd = import("pandas");
    nb::float_ start = megabytes(props);
    print(nb::make_tuple("Memory usage of the dataframe is :", start, "MB"));
    nb::list filled;
    nb::object fill = nb::int_(kFill);
    nb::object names = props.attr("columns").attr("tolist")();
    for (nb::handle name : names) {
        nb::object column = props[name];
        if (is_text(column.attr("dtype"), pd))
            continue;
        print("**************************");
        print(nb::make_tuple("columns: ", name));
        print(nb::make_tuple("dtype before", column.attr("dtype")));

        nb::object finite = np.attr("isfinite")(column);
        nb::object finite_values = column[finite];
        nb::object mmax = finite_values.attr("max")(), mmin = finite_values.attr("min")();
        if (!nb::cast<bool>(nb::bool_(finite.attr("all")()))) {
            filled.append(name);
            column = column.attr("where")(finite, fill);
            props[name] = column;
            // The fill value must fit the chosen type as well.
            if (is_nan(mmin) || mmin > fill)
                mmin = fill;
            if (is_nan(mmax) || mmax < fill)
                mmax = fill;
        }

        // Integer columns are whole already (uint64 beyond int64 included).
        nb::object kind = column.attr("dtype").attr("kind");
        bool integral = kind.equal(nb::str("i")) || kind.equal(nb::str("u"));
        if (!integral) {
            nb::object asint = column.attr("fillna")(0).attr("astype")(np.attr("int64"));
            integral = nb::cast<bool>(nb::bool_(column.attr("eq")(asint).attr("all")()));
        }
        if (integral) {
            nb::object type = integer_type(np, mmin, mmax);
            if (!type.is_none())
                props[name] = column.attr("astype")(type);
        } else {
            auto values = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
                column.attr("to_numpy")(nb::arg("dtype") = np.attr("float64")));
            bool narrow = qt::numbers::all_survive_float32({values.data(), values.shape(0)});
            props[name] = column.attr("astype")(np.attr(narrow ? "float32" : "float64"));
        }
        print(nb::make_tuple("dtype after", props[name].attr("dtype")));
        print("********************************");
    }
    print("___MEMORY USAGE AFTER COMPLETION:___");
    nb::float_ end = megabytes(props);
    print(nb::make_tuple("Memory usage is: ", end, " MB"));
    print(nb::make_tuple("This is ", nb::float_(100.0 * double(end) / double(start)),
                         "% of the initial size"));
    return nb::make_tuple(props, filled);
}

}  // namespace

void add_frames(nb::module_ &m) {
    m.def("reduce_mem_usage", &reduce_mem_usage, qt::kit::any_arg(),
          "Down-casts the numeric columns of a data frame in place; returns (frame, filled columns).");
}

}  // namespace corekit
