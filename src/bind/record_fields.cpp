#include "qtbind/record_fields.hpp"

#include "qtbind/number_args.hpp"
#include "qtbind/os_paths.hpp"
#include "qtcore/record_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace nb = nanobind;

namespace qt::kit {

namespace {

std::string_view utf8_of(PyObject *text) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8)
        throw nb::python_error();
    return {utf8, (std::size_t) size};
}

nb::object str_of(nb::handle value) {
    nb::object text = nb::steal(PyObject_Str(value.ptr()));
    if (!text.is_valid())
        throw nb::python_error();
    return text;
}

std::string price_text(double value, int decimals) {
    char *text = PyOS_double_to_string(value, 'f', decimals, 0, nullptr);
    if (!text)
        throw nb::python_error();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

nb::object new_str(const std::string &s) {
    PyObject *out = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size());
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

}  // namespace

nb::object record_text_field(nb::handle value) {
    nb::object text = str_of(value);
    return new_str(qt::recfile::clean_field(utf8_of(text.ptr())));
}

nb::object record_price_field(nb::handle value, int decimals) {
    return new_str(price_text(qt::bind::float_value(value), decimals));
}

void append_record_text(std::string &out, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_CheckExact(v)) {
        out += utf8_of(v);
        return;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, n);
            out.append(buf, r.ptr);
            return;
        }
    }
    nb::object text = str_of(value);
    out += utf8_of(text.ptr());
}

void append_record_name(std::string &out, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_CheckExact(v)) {
        if (PyUnicode_IS_ASCII(v)) {  // its own UTF-8: written as it is when it has no white space
            std::string_view text(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(v)),
                                  (std::size_t) PyUnicode_GET_LENGTH(v));
            if (!text.empty() &&
                std::none_of(text.begin(), text.end(), [](unsigned char c) { return qt::recfile::is_space(c); })) {
                out += text;
                return;
            }
        }
        out += qt::recfile::clean_field(utf8_of(v));
        return;
    }
    nb::object text = str_of(value);
    out += qt::recfile::clean_field(utf8_of(text.ptr()));
}

void append_record_price(std::string &out, double value, int decimals) {
    if (std::isfinite(value)) {  // both round the exact binary value: the same digits
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
        if (r.ec == std::errc()) {
            out.append(buf, r.ptr);
            return;
        }
    }
    out += price_text(value, decimals);
}

bool dict_fields(PyTypeObject *type, PyObject *const *names, std::size_t n) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset == 0)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (_PyType_Lookup(type, names[i]))
            return false;
    return true;
}

nb::object instance_dict(nb::handle record) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(record.ptr(), nullptr));
    if (!dict.is_valid())
        throw nb::python_error();
    return dict;
}

void record_fields(nb::handle record, PyObject *dict, PyObject *const *names, std::size_t n, nb::object *out) {
    if (dict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        std::size_t met = 0;
        while (met < n && PyDict_Next(dict, &pos, &key, &value))
            for (std::size_t i = 0; i < n; ++i)
                if (key == names[i]) {
                    out[i] = nb::borrow(value);
                    ++met;
                    break;
                }
    }
    for (std::size_t i = 0; i < n; ++i)  // the names not met: getattr gives the value or the error
        if (!out[i].is_valid()) {
            PyObject *v = PyObject_GetAttr(record.ptr(), names[i]);
            if (!v)
                throw nb::python_error();
            out[i] = nb::steal(v);
        }
}

bool LineCache::same_text(PyObject *kept, PyObject *v) {
    if (Py_TYPE(kept) != Py_TYPE(v))
        return false;
    if (PyFloat_CheckExact(v)) {
        double a = PyFloat_AS_DOUBLE(kept), b = PyFloat_AS_DOUBLE(v);
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    if (PyLong_CheckExact(v) || PyUnicode_CheckExact(v)) {
        int r = PyObject_RichCompareBool(kept, v, Py_EQ);
        if (r < 0)
            throw nb::python_error();
        return r == 1;
    }
    return false;
}

LineCache::Source LineCache::source(PyObject *dict) {
    if (!dict || !PyDict_CheckExact(dict))
        return {};
    return {dict, reinterpret_cast<PyDictObject *>(dict)->ma_version_tag};
}

void LineCache::set_source(Line &line, Source from) {
    line.dict = nb::borrow(from.dict);
    line.version = from.version;
}

LineCache &LineCache::of(nb::handle book) {
    static PyObject *name = PyUnicode_InternFromString("_line_cache");
    static const char *kind = "qt.LineCache";
    nb::object held = nb::steal(PyObject_GetAttr(book.ptr(), name));
    if (held.is_valid() && PyCapsule_IsValid(held.ptr(), kind))
        return *static_cast<LineCache *>(PyCapsule_GetPointer(held.ptr(), kind));
    PyErr_Clear();
    auto *cache = new LineCache;
    nb::object capsule = nb::steal(PyCapsule_New(cache, kind, [](PyObject *c) {
        delete static_cast<LineCache *>(PyCapsule_GetPointer(c, "qt.LineCache"));
    }));
    if (!capsule.is_valid()) {
        delete cache;
        throw nb::python_error();
    }
    if (PyObject_SetAttr(book.ptr(), name, capsule.ptr()) != 0)
        throw nb::python_error();
    return *cache;
}

bool LineCache::fixed(PyObject *v) {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
           v == Py_None;
}

bool LineCache::reuse_unchanged(std::string &out, PyObject *record, PyObject *dict) {
    auto it = lines_.find(record);
    if (it == lines_.end())
        return false;
    Line &line = it->second;
    Source now = source(dict);
    if (!now.dict || line.dict.ptr() != now.dict || line.version != now.version)
        return false;
    out += line.text;
    line.met = true;
    return true;
}

bool LineCache::reuse(std::string &out, PyObject *record, PyObject *const *fields, std::size_t n, Source from) {
    auto it = lines_.find(record);
    if (it == lines_.end())
        return false;
    Line &line = it->second;
    if (line.fields.size() != n)
        return false;
    bool renewed = false;
    for (std::size_t i = 0; i < n; ++i)
        if (line.fields[i].ptr() != fields[i]) {
            if (!same_text(line.fields[i].ptr(), fields[i]))
                return false;
            renewed = true;
        }
    if (renewed)
        for (std::size_t i = 0; i < n; ++i)
            line.fields[i] = nb::borrow(fields[i]);
    out += line.text;
    set_source(line, from);
    line.met = true;
    return true;
}

void LineCache::keep(const std::string &out, std::size_t start, PyObject *record, PyObject *const *fields,
                     std::size_t n, Source from) {
    Line &line = lines_[record];
    line.record = nb::borrow(record);  // holds the address while the line is kept
    line.fields.clear();
    for (std::size_t i = 0; i < n; ++i)
        line.fields.push_back(nb::borrow(fields[i]));
    set_source(line, from);
    line.text.assign(out, start, std::string::npos);
    line.met = true;
}

void LineCache::finish() {
    for (auto it = lines_.begin(); it != lines_.end();) {
        if (it->second.met) {
            it->second.met = false;
            ++it;
        } else {
            it = lines_.erase(it);
        }
    }
}

RecordSave::RecordSave(nb::handle path_obj) : path_obj_(nb::borrow(path_obj)) {
    std::string path = fs_path(path_obj);
    std::optional<std::system_error> rec_error, open_error;
    // A file directly in rec/ that opens shows rec/ exists: the folder needs no
    // second look. Any failure takes the full way, with its own errors.
    const bool in_rec = path.rfind("rec/", 0) == 0 && path.find('/', 4) == std::string::npos;
    {
        nb::gil_scoped_release release;
        if (in_rec) {
            try {
                file_ = std::make_unique<qt::recfile::AtomicFile>(path);
            } catch (const std::system_error &) {
            }
        }
        if (!file_) {
            try {
                qt::recfile::ensure_dir("rec");
            } catch (const std::system_error &e) {
                rec_error = e;
            }
        }
        if (!file_ && !rec_error) {
            try {
                file_ = std::make_unique<qt::recfile::AtomicFile>(path);
            } catch (const std::system_error &e) {
                open_error = e;
            }
        }
    }
    if (rec_error)
        raise_os_error(*rec_error, nb::str("rec"));
    if (open_error)
        raise_os_error(*open_error, path_obj);
}

RecordSave::~RecordSave() = default;

void RecordSave::commit(std::string_view content) {
    std::optional<std::system_error> error;
    {
        nb::gil_scoped_release release;
        try {
            file_->commit(content);
        } catch (const std::system_error &e) {
            error = e;
        }
    }
    if (error)
        raise_os_error(*error, path_obj_);
}

}  // namespace qt::kit
