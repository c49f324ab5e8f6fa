// Readers of recorded data files: one current record per reader.
//
// Python face: `FileReader` (abstract), `BinReader` and the tick readers over
// the tick-file container, `MinutesTxtReader` / `FutureMinReader` (TAB) and
// `MinutesTxt2Reader` (comma) over text minute bars, built with
// (file_name, mfile, size, release_callback). `mfile` is any byte source with
// read/readline/seek/tell/close, or a `MappedFile`, which the readers use
// without a Python call.
//
// C++ face for the file process: `peek` / `advance` / `ended` on a reader whose
// Python type is one of the module's own (see `native_reader`).
#pragma once

#include "qtbind/kit.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace qt::replay {

namespace nb = nanobind;

// A whole file mapped read-only; its descriptor is closed once it is mapped.
// An empty file has no mapping. Its bytes are taken from the mapping through
// the kernel into a small staged copy (process_vm_readv, or a pipe where that
// is refused), never read from the mapping directly: a file that shrinks
// while it is mapped then gives fewer bytes (and a notice naming it) instead
// of killing the process with SIGBUS. Records and lines are given whole from
// one staged copy, never made of two.
class MappedFile {
public:
    explicit MappedFile(nb::handle path);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // The bytes that can be read: the size at mapping, less once the file shrank.
    std::size_t size() const { return size_; }
    bool closed() const { return closed_; }
    void check_open() const;
    void close();

    // Copies up to n bytes from `at` into `out`; the count copied.
    std::size_t copy(std::size_t at, void *out, std::size_t n);
    // Copies up to n bytes from `at`, whole units of `unit` bytes (records
    // laid from `at` on) out of one staged copy; the count copied.
    std::size_t copy_units(std::size_t at, void *out, std::size_t n, std::size_t unit);
    // The bytes [at, at + n) as far as they can be read; with `unit`, whole
    // units of one staged copy only.
    nb::bytes bytes(std::size_t at, std::size_t n, std::size_t unit = 0);
    // The line from `at` ('\n' included) into `out`, whole from one staged
    // copy; the position after it.
    std::size_t line(std::size_t at, std::string &out);
    // The staged copy of the byte at `at`, nullptr when it is not staged;
    // only prefetched.
    const unsigned char *staged(std::size_t at) const {
        return at - stage_at_ < stage_len_ ? stage_.get() + (at - stage_at_) : nullptr;
    }

    std::size_t pos = 0;

private:
    bool stage(std::size_t at, std::size_t need = 0);
    // Where the line from `at` ends in the staged copy: after its '\n', or
    // at the end of the file where the copy reaches it; 0 when the copy does
    // not hold it whole.
    std::size_t staged_line(std::size_t at) const;
    std::size_t restage_line(std::size_t at);
    void shrank(std::size_t readable);
    void changed(std::size_t at);

    nb::object path_;
    std::string fs_path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    const unsigned char *data_ = nullptr;
    std::size_t mapped_ = 0, size_ = 0;
    std::unique_ptr<unsigned char[]> stage_;
    std::size_t stage_cap_ = 0, stage_at_ = 0, stage_len_ = 0;
    std::size_t last_line_ = SIZE_MAX;  // where the last line given starts
    std::string kept_;                  // staged bytes compared with the next copy of them
    bool closed_ = false;
};

// The current record as the file process compares it with the clock.
struct Current {
    PyObject *record;  // borrowed from the reader; nullptr until `record` builds it
    long long time;
    bool has_date;
    long long date;
};

// Where "time" and "date" sat in the entries of a reader's last record
// (records of one reader share their key order); -1 when not known.
struct ClockSlots {
    Py_ssize_t time = -1, date = -1;
};

// What a reader's next visit reads first: its own object, its data and up to
// two more places, for the file process to prefetch while it visits the file
// before.
struct Ahead {
    const void *object = nullptr;
    std::size_t object_bytes = 0;
    std::uintptr_t data = 0;  // an address, maybe no longer mapped: only prefetched
    std::size_t data_bytes = 0;
    const void *at[2] = {};
};

// `FileReader`: its own operations read lines of text.
class FileReader {
public:
    FileReader(nb::handle file_name, nb::handle mfile, nb::handle size, nb::handle release_callback);
    virtual ~FileReader();

    // The current record (nullptr when none is left now); advance drops it.
    virtual const Current *peek(nb::handle self);
    // The current record of peek, built now when peek left it unbuilt.
    virtual PyObject *record(nb::handle) { return cur_.record; }
    // The current record when one is read and not yet dropped, else nullptr;
    // a reader holding one has not ended.
    const Current *current() const { return cached_ ? &cur_ : nullptr; }
    virtual void advance(nb::handle self);
    virtual bool ended(nb::handle self);
    // Where the next peek and record will read; only addresses, nothing is
    // read there.
    virtual Ahead ahead() const { return Ahead{this, sizeof(FileReader)}; }
    // The `data` attribute.
    virtual nb::object data();
    void close();

    // The text reader's operations (FileReader.read / step / is_end).
    nb::object read_line();
    void step_line();
    bool lines_ended();

    nb::object file_name, fname, mfile, release_callback;
    long long size = 0;

protected:
    // mfile's operations, natively for a MappedFile.
    // Up to n bytes; from a MappedFile with `unit`, whole units of one staged copy.
    nb::bytes source_read(std::size_t n, std::size_t unit = 0);
    std::string source_readline();
    void source_seek0();
    long long source_tell();

    // Where the bytes end: at `size`, sooner when the mapped file is shorter.
    long long end_at() const { return map_ ? std::min(size, static_cast<long long>(map_->size())) : size; }

    MappedFile *map_ = nullptr;  // when mfile is a MappedFile
    bool closed_ = false;
    std::string line_;
    bool held_ = false;  // a line is held (data is not None)
    bool cached_ = false;  // cur_ holds the current record
    Current cur_{};
    ClockSlots clock_slots_;
};

// The reader behind a Python object when its type is one of the module's
// own reader classes (not a Python subclass), else nullptr.
FileReader *native_reader(nb::handle obj);

// The extension of a path's final component, dot included ("" without one).
std::string extension_of(std::string_view path);

// A reader built by the file process over a mapped file.
nb::object open_mapped(nb::handle path);

}  // namespace qt::replay
