// Field texts of the books' record lines, so that every line reads back as
// written (fields split at white space), and the whole-file save of a book.
#pragma once

#include <nanobind/nanobind.h>

#include "qtcore/deferred_saves.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qt::recfile {
class AtomicFile;
}

namespace qt::kit {

// str(value) with all Unicode white space removed and each backslash escaped
// (it reads back as that text); "____" when nothing is left.
nanobind::object record_text_field(nanobind::handle value);

// str(value) escaped so that it reads back as the same text (ids, serials).
nanobind::object record_id_field(nanobind::handle value);

// Appends what record_id_field(value) gives.
void append_record_id(std::string &out, nanobind::handle value);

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

// The lines of a book's record file, kept from save to save with the objects
// each was made from (in the book's attribute "_line_cache"), in sections (a
// mapping of records each, written one after the other, in mapping order).
// A full look at the records takes again only the records whose instance dict
// changed (every change of a dict gives it a new version, from one clock of
// the process), whose line holds objects that can change (see fixed), or whose
// fields the type gives otherwise; a mapping changed by other means than the
// noted ones is walked again whole.
class BookLines {
public:
    // Appends the line of a record from its fields; true when the line is made
    // of objects that cannot change.
    using Render = std::function<bool(std::string &out, PyObject *const *fields)>;
    // How a book's records make their lines: the fields `names` of records of
    // exactly `type` are read from their instance dicts while
    // dict_fields(type, names) holds, else by getattr.
    struct Layout {
        PyTypeObject *type;
        PyObject *const *names;
        std::size_t n;
        Render render;
    };

    static BookLines &of(nanobind::handle book, std::size_t sections);
    // An exact str, int, bool or float, or None.
    static bool fixed(PyObject *value);
    // The version of an exact dict.
    static std::uint64_t version(PyObject *dict);

    // Saves the records of `books` (one mapping per section). Written now (the
    // temporary file made before any record is read), or when `deferred` by the
    // background writer: a deferred save takes the changes the book noted, and
    // makes a full look and hands the lines to the writer at most once per
    // interval, and no more often than once per 50 times the last full look
    // took (a failure of an earlier write is raised here first). A failed save
    // hands nothing over.
    void save(nanobind::handle path_obj, const nanobind::handle *books, const Layout &layout, bool deferred);
    // Hands the lines of the last deferred save to the writer when they are
    // not handed over yet, then raises OSError for a failed write.
    void hand_over(nanobind::handle path_obj, const nanobind::handle *books, const Layout &layout);
    // After the writes handed over, moves the file as move_to_free_name(from,
    // stem, ext) does, by the writer (a failed move is ignored).
    void move_after(const std::string &from, const std::string &stem, const std::string &ext);
    // hand_over, then waits until the writer is done with the file.
    void wait(nanobind::handle path_obj, const nanobind::handle *books, const Layout &layout);

    // Notes book[key] = record, done on `book` (a section's dict) whose version was `before`.
    void noted_set(nanobind::handle book, std::uint64_t before, nanobind::handle key, nanobind::handle record);
    // Notes del book[key], likewise.
    void noted_del(nanobind::handle book, std::uint64_t before, nanobind::handle key);
    // Notes a change of the fields of book[key].
    void noted_change(nanobind::handle book, nanobind::handle key);

private:
    struct Entry {
        nanobind::object record;
        std::vector<nanobind::object> fields;  // kept for a fixed line only
        nanobind::object dict;                 // held: the address stays that dict's
        std::uint64_t version = 0;
        qt::recfile::LineStore::Handle line;
        bool fixed = false, met = false, noted = false;
    };
    struct Section {
        nanobind::object book;
        std::uint64_t version = 0;  // 0: walk again
        std::unordered_map<std::string, Entry> entries;
    };
    // What a sync looks at besides the noted records: nothing, every record,
    // or the records changed before the last save (noted ones left as they are).
    enum class Look { noted, full, last_save };

    explicit BookLines(std::size_t sections);
    static std::string key_of(PyObject *key);
    std::uint64_t clock();
    Section *section_of(nanobind::handle book, std::uint64_t before, nanobind::handle key, std::size_t &index);
    void note(std::size_t s, const std::string &key, Entry &e);
    void walk(std::size_t s, nanobind::handle book);
    void refresh(Entry &e, bool plain, const Layout &layout, std::uint64_t before);
    void sync(const nanobind::handle *books, const Layout &layout, Look look);
    void post(std::string path);

    qt::recfile::LineStore store_;
    std::shared_ptr<qt::recfile::DeferredFile> file_;
    std::vector<Section> sections_;
    std::vector<std::pair<std::size_t, std::string>> noted_;  // records to take at the next save
    nanobind::object probe_;                                 // a dict changed to read the clock
    bool syncing_ = false;  // a note made meanwhile makes the next sync walk again
    bool behind_ = false;   // the last save was not handed over
    bool posted_ = false;   // handed to the writer since the last synchronous save
    std::uint64_t save_clock_ = 0;
    std::string path_;  // where the last deferred save goes
    std::chrono::steady_clock::time_point last_full_{};
    std::chrono::steady_clock::duration full_cost_{};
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
