// Base directory and the configuration sources of the common runtime.
#include "corekit.hpp"

#include "qtbind/kit.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace corekit {

namespace {

// Locates the base directory and reads the configuration files below it. A frozen program uses the
// directory of its executable; otherwise it is two levels above the module file, so
// /app/common/x.so gives /app. The Python functions build their path from it and load the file
// again on every call, since nothing is cached here. Two sources go through the settings loader,
// while the workbook is read with xlrd and, if that rejects it, openpyxl.
nb::object path_dirname() {
    nb::object sys = import("sys");
    nb::object dirname = import("os.path").attr("dirname");
    if (nb::hasattr(sys, "frozen") && qt::kit::truthy(sys.attr("frozen")))
        return dirname(sys.attr("executable"));
    return dirname(dirname(self.attr("__file__")));
}

// base directory + sep + parts joined with sep
nb::object conf_path(std::initializer_list<const char *> parts) {
    nb::object sep = import("os").attr("sep");
    nb::object path = path_dirname();
    for (const char *part : parts)
        path = path + sep + nb::str(part);
    return path;
}

// The first column of the first sheet, with xlrd's cell values: numbers as
// float, booleans as 0/1, empty cells as ''.
nb::object first_column_openpyxl(nb::handle path) {
    // data_only yields the stored results of formulas instead of their text. In read-only mode the
    // file stays open until close, hence the close on both paths below.
    nb::object book = import("openpyxl").attr("load_workbook")(path, nb::arg("read_only") = true,
                                                                nb::arg("data_only") = true);
    nb::list values;
    try {
        nb::object sheet = book.attr("worksheets")[0];
        nb::object rows = sheet.attr("iter_rows")(nb::arg("min_col") = 1, nb::arg("max_col") = 1,
                                                  nb::arg("values_only") = true);
        for (nb::handle row : rows) {
            // Booleans are tested before numbers because Python's bool is a kind of int, and True
            // would otherwise become 1.0. So None gives '', True gives 1, 5 gives 5.0, and text or
            // dates pass unchanged.
            nb::object v = row[0];
            if (v.is_none())
                values.append(nb::str(""));
            else if (PyBool_Check(v.ptr()))
                values.append(nb::int_(v.ptr() == Py_True ? 1 : 0));
            else if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))
                values.append(nb::float_(v));
            else
                values.append(v);
        }
    } catch (...) {
        book.attr("close")();
        throw;
    }
    book.attr("close")();
    return values;
}

nb::object load(nb::handle path) { return import("common.settings_loader").attr("load")(path); }

}  // namespace

void add_config(nb::module_ &m) {
    m.def("get_path_dirname", &path_dirname, "The base directory.");
    m.def(
        "get_db_info",
        [] {
            nb::object conf = load(conf_path({"conf", "db.conf"}));
            // A missing db_info is reported as KeyError naming the file, instead of a bare
            // AttributeError.
            if (!nb::hasattr(conf, "db_info"))
                qt::kit::raise(PyExc_KeyError, "conf/db.conf: no key db_info");
            return conf.attr("db_info");
        },
        "`db_info` of conf/db.conf.");
    m.def("get_strategy_setting", [] { return load(conf_path({"conf", "Strategy_conf.py"})); },
          "The configuration module of conf/Strategy_conf.py.");
    m.def(
        "get_strategy_conf",
        [] {
            nb::object path = conf_path({"conf", "strategy_stk", "stk.xlsx"});
            // Imported on call, so the module itself loads without xlrd.
            nb::object xlrd = import("xlrd");
            nb::object book;
            try {
                // Only XLRDError leads to the fallback; a missing file, for example, raises to the
                // caller. No book is open at that point, so there is nothing to release.
                book = xlrd.attr("open_workbook")(path);
            } catch (nb::python_error &e) {
                // xlrd 2 reads only .xls; .xlsx workbooks go through openpyxl.
                if (!e.matches(xlrd.attr("XLRDError")))
                    throw;
                return first_column_openpyxl(path);
            }
            nb::object values;
            try {
                // The column is read before the release below, and the error path releases the
                // book as well before passing the failure on.
                values = book.attr("sheet_by_index")(0).attr("col_values")(0);
            } catch (...) {
                book.attr("release_resources")();
                throw;
            }
            book.attr("release_resources")();
            return values;
        },
        "First column of the first sheet of conf/strategy_stk/stk.xlsx.");
}

}  // namespace corekit
