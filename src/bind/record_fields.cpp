/*
 * Turns Python values into text fields of a record file and keeps the lines of whole books of
 * records, so that a save renders again just what may have changed. BookLines holds an entry per
 * record that points at its line in a shared store; sync walks changed books, then refreshes
 * entries. Between syncs, noted_set, noted_del and noted_change report single changes, and dict
 * version tags show whether anything else happened. save either writes at once through RecordSave
 * or leaves the content to a deferred writer; after a deferred save, hand_over or wait brings out
 * pending lines and late errors.
 */
#include "qtbind/record_fields.hpp"

#include "qtbind/kit.hpp"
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
#include <unistd.h>

namespace nb = nanobind;

namespace qt::kit {

namespace {

// The view points into the UTF-8 that the str object caches, so callers must keep that object
// alive while they use it. A str with a lone surrogate has no UTF-8 and raises.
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

// Python's own float formatting, which also spells infinities and NaN. The buffer belongs to
// Python's allocator, so it is copied and then freed with PyMem_Free.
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
    return new_str(qt::recfile::name_field(utf8_of(text.ptr())));
}

nb::object record_id_field(nb::handle value) {
    nb::object text = str_of(value);
    return new_str(qt::recfile::escape_field(utf8_of(text.ptr())));
}

void append_record_id(std::string &out, nb::handle value) {
    nb::object text = str_of(value);
    out += qt::recfile::escape_field(utf8_of(text.ptr()));
}

nb::object record_price_field(nb::handle value, int decimals) {
    return new_str(price_text(qt::bind::float_value(value), decimals));
}

void append_record_text(std::string &out, nb::handle value) {
    PyObject *v = value.ptr();
    // Exact type checks keep subclasses out of the short cuts, since they may define their own
    // __str__. A bool is an int subclass, so True goes through str() and gives "True", not "1".
    if (PyUnicode_CheckExact(v)) {
        out += utf8_of(v);
        return;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow) {
            // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run
            // out of room here. Larger ints set overflow without raising and fall through to
            // str().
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
        if (PyUnicode_IS_ASCII(v)) {  // its own UTF-8: written as it is without white space or backslash
            std::string_view text(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(v)),
                                  (std::size_t) PyUnicode_GET_LENGTH(v));
            if (!text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
                    return c == '\\' || qt::recfile::is_space(c);
                })) {
                out += text;
                return;
            }
        }
        out += qt::recfile::name_field(utf8_of(v));
        return;
    }
    nb::object text = str_of(value);
    out += qt::recfile::name_field(utf8_of(text.ptr()));
}

void append_record_price(std::string &out, double value, int decimals) {
    if (std::isfinite(value)) {  // both round the exact binary value: the same digits
        // The largest double has 309 digits before the point, so with sign and point this leaves
        // room for 89 decimals; beyond that to_chars reports an error and Python's formatter takes
        // over. Rounding example: 2.675 at two decimals gives 2.67, because the stored binary
        // value lies just below 2.675.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
        if (r.ec == std::errc()) {
            out.append(buf, r.ptr);
            return;
        }
    }
    out += price_text(value, decimals);
}

// Tells whether reading the instance dict directly gives the same values as getattr. A custom
// getattro could answer differently, and a name found on the type may be a property or other
// descriptor that takes precedence over the dict, so either one rules the short cut out.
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

// Fills out[0..n) with new references, and needs those slots empty on entry because an empty slot
// means "still to fetch". A null dict skips straight to getattr.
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

namespace {

bool same_text(PyObject *kept, PyObject *v) {
    // Equal values of different types can print differently: 1, 1.0 and True compare equal in
    // Python but have three texts.
    if (Py_TYPE(kept) != Py_TYPE(v))
        return false;
    if (PyFloat_CheckExact(v) || qt::bind::amount_of(v)) {  // a money amount's text is its float's
        double a = PyFloat_AS_DOUBLE(kept), b = PyFloat_AS_DOUBLE(v);
        // Bits are compared instead of values, since 0.0 == -0.0 although their texts differ,
        // while a NaN never equals itself although its text stays the same.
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

// The absolute form of a file path, for a write made later.
std::string absolute(const std::string &path) {
    if (!path.empty() && path.front() == '/')
        return path;
    // The working directory is read now because it may have changed by the time the write runs:
    // "rec/a" under /srv becomes "/srv/rec/a". Dots in the path are not resolved.
    char buf[4096];
    if (!::getcwd(buf, sizeof buf))
        throw std::system_error(errno, std::generic_category(), path);
    return std::string(buf) + "/" + path;
}

}  // namespace

BookLines::BookLines(std::size_t sections)
    : store_(sections), file_(std::make_shared<qt::recfile::DeferredFile>()), sections_(sections) {}

// CPython draws these tags from one process-wide counter and gives a dict a new one when it
// changes. An equal tag therefore means an unchanged dict, a larger one means a later change, and
// 0 is free to mean "unknown".
std::uint64_t BookLines::version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

// The clock now: the version a dict change takes.
std::uint64_t BookLines::clock() {
    // Storing the value already present may leave the tag alone, so the probe's one item flips
    // between True and False to force a fresh tag. That tag is later than the tag of any change
    // made before this call.
    if (!probe_.is_valid())
        probe_ = nb::dict();
    PyObject *now = PyDict_GetItemWithError(probe_.ptr(), Py_None);
    if (!now && PyErr_Occurred())
        throw nb::python_error();
    if (PyDict_SetItem(probe_.ptr(), Py_None, now == Py_True ? Py_False : Py_True) != 0)
        throw nb::python_error();
    return version(probe_.ptr());
}

BookLines &BookLines::of(nb::handle book, std::size_t sections) {
    static PyObject *name = PyUnicode_InternFromString("_line_cache");
    return attached<BookLines>(book, name, "qt.BookLines", [&] { return new BookLines(sections); });
}

// Values whose text cannot change while the object stays the same. Exact checks matter, since a
// subclass instance could carry state that alters its text.
bool BookLines::fixed(PyObject *v) {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || qt::bind::amount_of(v) ||
           PyBool_Check(v) || v == Py_None;
}

// A text key by its UTF-8; any other key by its identity (never noted).
std::string BookLines::key_of(PyObject *key) {
    std::string out;
    if (PyUnicode_CheckExact(key)) {
        Py_ssize_t size = 0;
        // The leading letter keeps the two kinds of key apart: text "p12" becomes "sp12" and
        // cannot meet the identity key "p12". Text without a UTF-8 form drops its error and is
        // keyed by identity too.
        if (const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size)) {
            out.reserve((std::size_t) size + 1);
            out += 's';
            out.append(utf8, (std::size_t) size);
            return out;
        }
        PyErr_Clear();
    }
    out += 'p';
    out += std::to_string(reinterpret_cast<std::uintptr_t>(key));
    return out;
}

// The flag keeps an entry from being queued twice. The queue holds the key, not a pointer, because
// the entry may be erased before the next sync looks it up.
void BookLines::note(std::size_t s, const std::string &key, Entry &e) {
    if (!e.noted) {
        e.noted = true;
        noted_.emplace_back(s, key);
    }
}

void BookLines::walk(std::size_t s, nb::handle book) {
    Section &sec = sections_[s];
    // Cleared first and set again at the very end, so a walk that throws leaves the section marked
    // for another walk.
    sec.version = 0;
    auto take = [&](PyObject *key, PyObject *record) {
        auto [it, fresh] = sec.entries.try_emplace(key_of(key));
        Entry &e = it->second;
        if (fresh) {
            e.line = store_.append(s);
        } else {
            if (e.met)
                return;  // one key met twice: a mapping changed while walked
            // Moving each known line to the end in walk order makes the store follow the book's
            // order. With lines A, B, C and a book now holding C, A, D, the moves and the append
            // give B, C, A, D, and the sweep below then erases B.
            store_.move_to_end(s, e.line);
        }
        if (e.record.ptr() != record) {
            e.record = nb::borrow(record);
            // A different record object under the same key makes the kept fields worthless as a
            // comparison, so clearing fixed forces a new render.
            e.fixed = false;
            note(s, it->first, e);
        }
        e.met = true;
    };
    if (PyDict_CheckExact(book.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(book.ptr(), &pos, &key, &value))
            take(key, value);
    } else {
        nb::object items = nb::steal(PyObject_CallMethod(book.ptr(), "items", nullptr));
        if (!items.is_valid())
            throw nb::python_error();
        for (nb::handle pair : items) {
            nb::object key = pair[0], value = pair[1];
            take(key.ptr(), value.ptr());
        }
    }
    // Entries not met in this walk have left the book. The met marks are cleared in the same pass,
    // ready for the next walk.
    for (auto it = sec.entries.begin(); it != sec.entries.end();) {
        if (it->second.met) {
            it->second.met = false;
            ++it;
        } else {
            store_.erase(s, it->second.line);
            it = sec.entries.erase(it);
        }
    }
    sec.book = nb::borrow(book);
    // A mapping that is not an exact dict keeps version 0, so each sync walks it again.
    if (PyDict_CheckExact(book.ptr()))
        sec.version = version(book.ptr());
}

// Takes the record's line again when it may have changed; with `before`, only
// when its instance dict is known to have changed no later than that clock.
void BookLines::refresh(Entry &e, bool plain, const Layout &layout, std::uint64_t before) {
    PyObject *record = e.record.ptr();
    PyObject *dict = nullptr;
    if (plain && Py_TYPE(record) == layout.type) {
        PyObject **slot = _PyObject_GetDictPtr(record);
        dict = slot ? *slot : nullptr;
        if (dict && !PyDict_CheckExact(dict))
            dict = nullptr;
        // The entry holds a reference to the dict it last read, so the address cannot have been
        // reused by another dict and comparing pointers is enough.
        if (e.fixed && dict && dict == e.dict.ptr()) {
            std::uint64_t now = version(dict);
            // Example with a save clock of 900: a dict now at tag 950 changed after the save and
            // keeps its old line, while one at 870 with another tag noted changed before it and is
            // read again.
            if (now == e.version || (before && now > before))
                return;  // unchanged since its line was made, or changed after the save
        }
    }
    // Keeps the dict alive while fields are read, since getattr can run Python code that replaces
    // the instance dict.
    nb::object held = dict ? nb::borrow(dict) : nb::object();
    const std::size_t n = layout.n;
    nb::object f[16];
    PyObject *p[16];
    record_fields(e.record, dict, layout.names, n, f);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = f[i].ptr();
    auto keep_source = [&] {
        e.dict = held;
        e.version = dict ? version(dict) : 0;
    };
    // The dict may have changed in a field the line does not show, or been set to an equal value.
    // If the texts are the same the line stays, and the new objects are kept so that the next
    // comparison can succeed by pointer.
    if (e.fixed && e.fields.size() == n) {
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i)
            same = e.fields[i].ptr() == p[i] || same_text(e.fields[i].ptr(), p[i]);
        if (same) {
            for (std::size_t i = 0; i < n; ++i)
                e.fields[i] = f[i];
            keep_source();
            return;
        }
    }
    std::string line;
    // render reports whether the line depends on fixed values alone. If not, no fields are kept
    // and the next refresh renders again, even with an unchanged dict tag.
    bool fixed = layout.render(line, p);
    *e.line = std::move(line);
    e.fixed = fixed;
    e.fields.clear();
    if (fixed)
        e.fields.assign(f, f + n);
    keep_source();
}

void BookLines::sync(const nb::handle *books, const Layout &layout, Look look) {
    // refresh reads fields into arrays of 16, so a longer layout must be refused before any entry
    // is touched.
    if (layout.n > 16)
        raise(PyExc_RuntimeError, "a record line has at most 16 fields");
    const bool plain = layout.type && dict_fields(layout.type, layout.names, layout.n);
    // Walking and rendering can run Python code that changes a book. While this flag is set the
    // noted_ methods leave entries and the queue alone, so the loops here stay valid; Done clears
    // it on an exception too.
    syncing_ = true;
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{syncing_};
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        Section &sec = sections_[s];
        nb::handle book = books[s];
        // version 0: not a dict, or not walked since a change
        if (sec.version == 0 || sec.book.ptr() != book.ptr() || version(book.ptr()) != sec.version)
            walk(s, book);
    }
    if (look == Look::last_save) {  // the noted records wait for the next save
        for (Section &sec : sections_)
            for (auto &[key, e] : sec.entries)
                if (!e.noted)
                    refresh(e, plain, layout, save_clock_);
        return;
    }
    for (const auto &[s, key] : noted_) {
        // The key may be gone by now, or may be queued twice if it was deleted and set again. The
        // second time its flag is already clear and it is skipped.
        auto it = sections_[s].entries.find(key);
        if (it != sections_[s].entries.end() && it->second.noted) {
            refresh(it->second, plain, layout, 0);
            it->second.noted = false;
        }
    }
    noted_.clear();
    if (look == Look::full)
        for (Section &sec : sections_)
            for (auto &[key, e] : sec.entries)
                refresh(e, plain, layout, 0);
}

// The section whose dict `book` was at version `before` and is now changed at
// `key`; nullptr (and the section walked again at the next sync) when the
// change cannot be taken alone.
BookLines::Section *BookLines::section_of(nb::handle book, std::uint64_t before, nb::handle key,
                                          std::size_t &index) {
    for (index = 0; index < sections_.size(); ++index) {
        Section &sec = sections_[index];
        if (sec.book.ptr() != book.ptr())
            continue;
        // A matching tag proves that the reported change is the sole one since the section was
        // last in step; any other change in between would have moved it. If one book serves two
        // sections, the second keeps its old tag and is walked at the next sync.
        if (syncing_ || sec.version != before || before == 0 || !PyUnicode_CheckExact(key.ptr())) {
            sec.version = 0;
            return nullptr;
        }
        return &sec;
    }
    return nullptr;
}

void BookLines::noted_set(nb::handle book, std::uint64_t before, nb::handle key, nb::handle record) {
    std::size_t s;
    Section *sec = section_of(book, before, key, s);
    if (!sec)
        return;
    // A new key goes to the end and an existing one keeps its place, just as in the dict, so the
    // lines need no reordering.
    auto [it, fresh] = sec->entries.try_emplace(key_of(key.ptr()));
    Entry &e = it->second;
    if (fresh)
        e.line = store_.append(s);
    if (e.record.ptr() != record.ptr()) {
        e.record = nb::borrow(record);
        e.fixed = false;
    }
    note(s, it->first, e);
    sec->version = version(book.ptr());
}

void BookLines::noted_del(nb::handle book, std::uint64_t before, nb::handle key) {
    std::size_t s;
    Section *sec = section_of(book, before, key, s);
    if (!sec)
        return;
    auto it = sec->entries.find(key_of(key.ptr()));
    if (it != sec->entries.end()) {
        store_.erase(s, it->second.line);
        sec->entries.erase(it);
    }
    sec->version = version(book.ptr());
}

// For a record changed in place: the book's own tag does not move then, so no version is compared,
// and each section showing the book has its entry queued.
void BookLines::noted_change(nb::handle book, nb::handle key) {
    if (syncing_ || !PyUnicode_CheckExact(key.ptr()))
        return;
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        Section &sec = sections_[s];
        if (sec.book.ptr() != book.ptr())
            continue;
        auto it = sec.entries.find(key_of(key.ptr()));
        if (it != sec.entries.end())
            note(s, it->first, it->second);
    }
}

namespace {

// The writer finishes its work before the process ends, also when an uncaught
// KeyboardInterrupt ends it by SIGINT (no C++ exit handlers run then).
void finish_writes_at_exit() {
    static const bool registered = Py_AtExit(qt::recfile::finish_writes) == 0;
    (void) registered;
}

}  // namespace

// Takes the path by value because hand_over passes path_ itself. The exit hook is registered
// before the first content is queued.
void BookLines::post(std::string path) {
    finish_writes_at_exit();
    posted_ = true;
    path_ = std::move(path);
    file_->post(path_, store_.content());
    behind_ = false;
}

void BookLines::save(nb::handle path_obj, const nb::handle *books, const Layout &layout, bool deferred) {
    if (!deferred) {
        if (posted_) {  // deferred before: its writes go first
            wait(path_obj, books, layout);
            posted_ = false;
        }
        // Opened before the sync, so a path that cannot be opened raises before any line is
        // rendered.
        RecordSave file(path_obj);
        sync(books, layout, Look::full);
        file.commit(store_.content());
        behind_ = false;
        return;
    }
    // A deferred write fails after its save has returned, so its error surfaces at the next call.
    if (auto error = file_->take_error())
        raise_os_error(*error, path_obj);
    std::string path;
    try {
        path = absolute(fs_path(path_obj));
    } catch (const std::system_error &e) {
        raise_os_error(e, path_obj);
    }
    auto start = std::chrono::steady_clock::now();
    // A full pass looks at each record, so it waits at least 50 times its last cost, or the fixed
    // interval if longer. After a pass of 4 ms the next comes no sooner than 200 ms later; saves
    // in between take in the noted records and post nothing.
    if (start - last_full_ < std::max<std::chrono::steady_clock::duration>(qt::recfile::kDeferredInterval, 50 * full_cost_)) {
        sync(books, layout, Look::noted);
        behind_ = true;
        // Read after the sync, so that changes made up to this save count as part of it and later
        // ones do not.
        save_clock_ = clock();
        path_ = std::move(path);
        return;
    }
    sync(books, layout, Look::full);
    post(std::move(path));
    last_full_ = std::chrono::steady_clock::now();
    full_cost_ = last_full_ - start;
}

void BookLines::hand_over(nb::handle path_obj, const nb::handle *books, const Layout &layout) {
    if (behind_) {
        auto start = std::chrono::steady_clock::now();
        // Brings in unnoted changes made up to the last save, leaving later ones out, so the file
        // shows the books as they were when save was called.
        sync(books, layout, Look::last_save);
        post(path_);
        last_full_ = std::chrono::steady_clock::now();
        full_cost_ = last_full_ - start;
    }
    if (auto error = file_->take_error())
        raise_os_error(*error, path_obj);
}

void BookLines::move_after(const std::string &from, const std::string &stem, const std::string &ext) {
    finish_writes_at_exit();
    file_->post_move(absolute(from), absolute(stem), ext);
}

void BookLines::wait(nb::handle path_obj, const nb::handle *books, const Layout &layout) {
    hand_over(path_obj, books, layout);
    std::optional<std::system_error> error;
    {
        // Other Python threads can run during the wait. The error is carried out of the block
        // because raising it needs the GIL back.
        nb::gil_scoped_release release;
        error = file_->wait();
    }
    if (error)
        raise_os_error(*error, path_obj);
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
    // Reported against the folder, not the caller's path, since making the folder is what failed.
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
