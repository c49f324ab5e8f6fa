// Field texts of the books' record lines, so that every line reads back as
// written (fields split at white space), and the whole-file save of a book.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qt::recfile {
class AtomicFile;
}

namespace qt::kit {

// str(value) with all Unicode white space removed; "____" when nothing is left.
nanobind::object record_text_field(nanobind::handle value);

// A price with `decimals` fixed decimals, as "%.<decimals>f" % value writes it.
nanobind::object record_price_field(nanobind::handle value, int decimals);

// Appends str(value) as UTF-8 (str and int without building a new object).
void append_record_text(std::string &out, nanobind::handle value);

// Appends what record_text_field(value) gives.
void append_record_name(std::string &out, nanobind::handle value);

// Appends what record_price_field(value, decimals) gives; `value` is a float.
void append_record_price(std::string &out, double value, int decimals);

// Whether records of `type` give their attributes `names` from the instance
// dict: generic attribute access and none of the names on the type.
bool dict_fields(PyTypeObject *type, PyObject *const *names, std::size_t n);

// The instance dict of `record` (made when it has none yet).
nanobind::object instance_dict(nanobind::handle record);

// out[i] = getattr(record, names[i]); with `dict`, the record's instance dict
// (see dict_fields for the record's type), in one walk of it, names matched by
// identity; with nullptr by getattr alone.
void record_fields(nanobind::handle record, PyObject *dict, PyObject *const *names, std::size_t n,
                   nanobind::object *out);

// The line texts of a book's last save, each kept with the objects it was made
// from (in the book's attribute "_line_cache"): a record whose fields are the
// very objects of its kept line (or equal numbers and texts) reuses the line.
// Only lines made of objects that cannot change (see fixed) are kept.
class LineCache {
public:
    // An instance dict the fields were read from and its version then (every
    // change of a dict gives it a new version, unique in the process); none
    // when the fields came from getattr.
    struct Source {
        PyObject *dict = nullptr;
        std::uint64_t version = 0;
    };
    // The source of fields read from `dict` now (none for nullptr or a dict subclass).
    static Source source(PyObject *dict);

    // The book's cache, made on first use.
    static LineCache &of(nanobind::handle book);
    // An exact str, int, bool or float, or None.
    static bool fixed(PyObject *value);
    // Appends the kept line of `record` when it was made from `dict`, the
    // record's instance dict, and the dict has not changed since; the record's
    // type must still pass dict_fields.
    bool reuse_unchanged(std::string &out, PyObject *record, PyObject *dict);
    // Appends the kept line of `record` when its `n` fields, read from `from`,
    // are the objects it was made from or fixed objects of the same type and
    // value (the same texts).
    bool reuse(std::string &out, PyObject *record, PyObject *const *fields, std::size_t n, Source from);
    // Keeps out[start:] as the line of `record` made from `fields`, read from `from`.
    void keep(const std::string &out, std::size_t start, PyObject *record, PyObject *const *fields, std::size_t n,
              Source from);
    // Drops the lines of the records not met since the last call.
    void finish();

private:
    struct Line {
        nanobind::object record;
        std::vector<nanobind::object> fields;
        nanobind::object dict;  // held: the address stays that dict's
        std::uint64_t version = 0;
        std::string text;
        bool met = false;
    };
    static bool same_text(PyObject *kept, PyObject *value);
    static void set_source(Line &line, Source from);
    std::unordered_map<PyObject *, Line> lines_;
};

// The save of a record file: the folder "rec" is made and the temporary file
// opened at construction, the content written and renamed over `path` at
// commit(). OSError (with the path) on failure; the GIL is released around I/O.
class RecordSave {
public:
    explicit RecordSave(nanobind::handle path_obj);
    ~RecordSave();
    void commit(std::string_view content);

private:
    nanobind::object path_obj_;
    std::unique_ptr<qt::recfile::AtomicFile> file_;
};

}  // namespace qt::kit
