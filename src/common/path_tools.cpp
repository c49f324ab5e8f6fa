// Book directories of the manga tool under ../books and the listing of a
// chapter's page files.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/number_args.hpp"
#include "qtbind/os_paths.hpp"
#include "qtcore/book_tree.hpp"

#include <cstdint>
#include <string>
#include <system_error>

namespace nb = nanobind;
namespace books = qt::books;
using qt::bind::integer_arg;

namespace {

// A path component given by the caller: None is the empty text.
std::string component(nb::handle value, const char *what) {
    if (value.is_none())
        return {};
    std::string text(qt::bind::utf8(value, what));
    if (!books::safe_component(text)) {
        PyErr_Format(PyExc_ValueError, "%s must be one name inside the book directory: %R", what,
                     value.ptr());
        // nb::python_error picks up the pending Python error, so PyErr_Format has to run first.
        throw nb::python_error();
    }
    return text;
}

void make_sure_dir(nb::handle path) {
    std::string fs = qt::kit::fs_path(path);
    try {
        books::make_dir(fs);
    } catch (const std::system_error &e) {
        qt::kit::raise_os_error(e, path);
    }
}

// Every argument is converted and checked before the first directory is made, so a rejected one
// leaves nothing on disk. With mid 12345, cid 7, lang "en" and file "a.jpg" the result is
// ../books/g12000/m12345/c7/en/a.jpg.
nb::str get_book_dir(nb::handle mid, nb::handle cid, nb::handle lang, nb::handle file, nb::handle mk) {
    std::int64_t m = integer_arg(mid, "mid");
    bool has_cid = !cid.is_none();
    std::int64_t c = has_cid ? integer_arg(cid, "cid") : 0;
    std::string l = component(lang, "lang");
    std::string f = component(file, "file");
    bool make = qt::kit::truthy(mk);

    std::string path = "../books/g" + std::to_string(books::group_id(m));
    // Captures path by reference, so each call creates the path as built so far. It must run after
    // each appended level, parents first, because make_sure_dir needs an existing parent.
    auto level = [&] {
        if (make)
            make_sure_dir(nb::str(path.c_str(), path.size()));
    };
    level();
    path += "/m" + std::to_string(m);
    level();
    // A language directory exists only below a chapter: without cid, lang is still checked but
    // then left out of the path.
    if (has_cid) {
        path += "/c" + std::to_string(c);
        level();
        if (!l.empty()) {
            path += "/" + l;
            level();
        }
    }
    // Appended after the last level() call, so the file component itself is not created, even with
    // mk true.
    if (!f.empty())
        path += "/" + f;
    return nb::str(path.c_str(), path.size());
}

nb::list get_all_files(nb::handle direct, nb::handle file_type) {
    std::string type;
    if (!file_type.is_none()) {
        if (!PyUnicode_Check(file_type.ptr())) {
            PyErr_Format(PyExc_TypeError, "file_type must be str, not %s",
                         Py_TYPE(file_type.ptr())->tp_name);
            throw nb::python_error();
        }
        type = qt::kit::fs_path(file_type);
    }
    std::string dir = qt::kit::fs_path(direct);
    std::vector<std::string> names;
    {
        // Other Python threads can run during the directory read. Only C++ strings may be used in
        // this block, hence the conversions above it; the lock is held again before the list is
        // built.
        nb::gil_scoped_release release;
        names = books::list_files(dir, type);
    }
    nb::list out;
    for (const std::string &name : names) {
        // Decodes with Python's filesystem encoding and error handler, so a name with undecodable
        // bytes can still become a str.
        PyObject *o = PyUnicode_DecodeFSDefaultAndSize(name.data(), (Py_ssize_t) name.size());
        if (!o)
            throw nb::python_error();
        out.append(nb::steal(o));
    }
    return out;
}

}  // namespace

QT_MODULE(path_tools, m) {
    m.doc() = "Book directories under ../books and chapter page listings.";

    m.def("get_manga_group_id",
          [](nb::handle mid) { return books::group_id(integer_arg(mid, "mid")); }, nb::arg("mid").none(),
          "The group of an entry id: the largest multiple of 1000 not above it.");
    m.def("get_book_dir", &get_book_dir, nb::arg("mid").none(), nb::arg("cid").none() = nb::none(),
          nb::arg("lang").none() = "", nb::arg("file").none() = "", nb::arg("mk").none() = true,
          "Path of a book, chapter, language or file directory under ../books; with mk the "
          "missing directory levels are created.");
    m.def("make_sure_dir", &make_sure_dir, nb::arg("path").none(),
          "Creates the directory path when it is missing (its parent must exist).");
    m.def("get_all_files", &get_all_files, nb::arg("direct").none(), nb::arg("file_type").none() = "",
          "Names of the non-hidden files directly in a directory, of one type or any (\"*\").");
    m.def(
        "check_is_all_pages_really_got",
        [](nb::handle path, nb::handle save_num, nb::handle pg_num) {
            // Hidden files do not count. Both comparisons are Python equality and both must hold:
            // 20 files with save_num 20 and pg_num 21 give False, and so does a None or a number
            // passed as text.
            nb::int_ count(nb::len(get_all_files(path, nb::str("*"))));
            return count.equal(save_num) && count.equal(pg_num);
        },
        nb::arg("site_chpt_path").none(), nb::arg("save_num").none(), nb::arg("pg_num").none(),
        "True when the chapter directory holds as many files as were saved and as the chapter has pages.");
}
