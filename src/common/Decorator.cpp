// The singleton class decorator and the spreadsheet cache of computed tables.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// A caller's value as a file-name piece: no separators, no "..".
nb::object name_piece(nb::handle value) {
    // "a/../b" first becomes "a_.._b", then "a___b".
    nb::object text = nb::str(value).attr("replace")("/", "_").attr("replace")("\\", "_");
    while (nb::cast<bool>(text.attr("__contains__")("..")))
        text = text.attr("replace")("..", "_");
    return text;
}

// data / module folder / base name / file name.xlsx
nb::object cache_path(nb::handle func, const nb::dict &dkargs, const nb::dict &kwargs) {
    nb::object name = func.attr("__name__");
    // Drops the first three characters of the function's name: "getBar" gives "Bar", used for both
    // the folder and the start of the file name.
    nb::object base = name[nb::slice(nb::int_(3), nb::none(), nb::none())];
    nb::object file = base;
    auto add = [&](const char *key, bool only_true) {
        if (!kwargs.contains(key))
            return;
        nb::object value = kwargs[key];
        if (only_true && !nb::bool_(value))
            return;
        file = file + nb::str("_") + name_piece(value);
    };
    // The order of these calls fixes the order in the file name: on getBar, dateTime="20200101"
    // with symbol="X" gives Bar_20200101_X.xlsx. A None in the first two still adds "_None", while
    // fileExtension counts only when truthy.
    add("dateTime", false);
    add("symbol", false);
    add("fileExtension", true);

    nb::list parts;
    parts.append("data");
    bool keep_module = true;
    // The decorator option path="data" leaves the module folder out; any other value keeps it.
    if (dkargs.contains("path"))
        keep_module = !nb::handle(dkargs["path"]).equal(nb::str("data"));
    if (keep_module) {
        // alpha_beta_gamma.py -> beta_gamma
        nb::object source = func.attr("__code__").attr("co_filename");
        nb::object stem = source.attr("split")("/")[-1].attr("split")(".")[0];
        nb::object pieces = stem.attr("split")("_");
        // The slice takes the second and third pieces only, so a fourth is dropped and a name
        // without an underscore gives an empty part.
        parts.append(nb::str("_").attr("join")(pieces[nb::slice(nb::int_(1), nb::int_(3), nb::none())]));
    }
    parts.append(base);
    parts.append(file + nb::str(".xlsx"));
    return nb::str(import("os").attr("sep")).attr("join")(parts);
}

// The workbook's existence alone decides whether func runs: a present file is never recomputed, so
// it must be deleted to get new data. The result is read back from disk even on the call that
// wrote it, so first and later calls return a table that went through the same Excel round trip.
nb::object load_table(nb::handle func, const nb::dict &dkargs, nb::handle args, const nb::dict &kwargs) {
    static const char *sheet = "数据源";
    nb::object os = import("os");
    nb::object exists = os.attr("path").attr("exists");
    nb::object path = cache_path(func, dkargs, kwargs);
    nb::object folder = os.attr("path").attr("dirname")(path);
    if (!nb::cast<bool>(exists(folder)))
        os.attr("makedirs")(folder);
    nb::object name = func.attr("__name__");
    if (!nb::cast<bool>(exists(path))) {
        qt::kit::print(nb::make_tuple(name, "开始生成数据[", path, "]"));
        // If func raises, no workbook is written and the next call runs it again.
        nb::object table = call(func, args, kwargs);
        table.attr("to_excel")(path, nb::arg("sheet_name") = sheet);
    }
    qt::kit::print(nb::make_tuple(name, "读取已有数据[", path, "]"));
    // to_excel writes the index as the first column; index_col=0 turns it back into the index.
    return import("pandas").attr("read_excel")(path, nb::arg("sheet_name") = sheet,
                                               nb::arg("index_col") = 0);
}

}  // namespace

QT_MODULE(Decorator, m) {
    m.doc() = "singleton and the loadData spreadsheet cache.";
    m.attr("os") = import("os");
    m.attr("pd") = import("pandas");
    m.attr("wraps") = import("functools").attr("wraps");

    // The dict lives in the closure, so each use of the decorator has its own instance. Arguments
    // count only on the call that builds it and are ignored afterwards; if the constructor raises,
    // nothing is stored and the next call tries again. The decorated name is bound to a function,
    // no longer to a type.
    m.def(
        "singleton",
        [](nb::handle cls, nb::args, nb::kwargs) {
            nb::object klass = nb::borrow(cls);
            nb::dict instance;
            return nb::cpp_function(
                [klass, instance](nb::args args, nb::kwargs kwargs) -> nb::object {
                    if (!instance.contains(klass))
                        instance[klass] = call(klass, args, kwargs);
                    return instance[klass];
                },
                nb::name("get_instance"));
        },
        nb::arg("cls").none(), nb::arg("args"), nb::arg("kwargs"),
        "Class decorator: the first call builds the instance, every call returns it.");

    // Three layers: loadData(path=...) keeps its keyword options and returns outer, outer takes
    // the function and returns inner, and inner runs load_table with the options and the arguments
    // of the call. Positional arguments of the first two layers, apart from the function, are
    // ignored.
    m.def(
        "loadData",
        [](nb::args, nb::kwargs dkargs) {
            return nb::cpp_function(
                [dkargs](nb::handle func, nb::args, nb::kwargs) {
                    nb::object f = nb::borrow(func);
                    return nb::cpp_function(
                        [f, dkargs](nb::args args, nb::kwargs kwargs) {
                            return load_table(f, dkargs, args, kwargs);
                        },
                        nb::name("inner"));
                },
                nb::arg("func").none(), nb::arg("args"), nb::arg("kwargs"), nb::name("outer"));
        },
        nb::arg("dargs"), nb::arg("dkargs"),
        "Decorator factory: caches the function's table in an .xlsx workbook under data/.");
}
