// Cache files: one bar-store entry in a versioned binary form. Nothing in a
// file is executed; every length is checked against the bytes present.
//
//   "PQSC" u32 version
//   u32 key count, keys (u32 length, UTF-8)
//   u64 record count, records (u32 field count, fields: u32 key index, value)
//   u64 time count, values
//   value (last index)
//   "PQSE"
// value: u8 tag; 0 None, 1 False, 2 True, 3 int (i64), 4 float (f64), 5 str (u32 length, UTF-8).
// Numbers are little-endian.
#include "server.hpp"

#include "qtcore/le_bytes.hpp"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace pqs {

namespace {

constexpr char kHead[4] = {'P', 'Q', 'S', 'C'};
constexpr char kTail[4] = {'P', 'Q', 'S', 'E'};
// read_entry accepts this number alone. A change of layout needs a new one, so that files in the
// former layout are refused instead of misread.
constexpr std::uint32_t kVersion = 1;

// These numbers are stored in the files; renumbering them would change the meaning of entries
// already written.
enum Tag : std::uint8_t { None = 0, False = 1, True = 2, Int = 3, Float = 4, Str = 5 };

// Widens the value to 64 bits and stores its low sizeof(T) bytes, so an int64 of -1 becomes eight
// 0xFF bytes. Callers spell out T because it fixes the width in the file; a deduced int would take
// four bytes where a tag needs one.
template <typename T> void put(std::string &out, T value) {
    unsigned char bytes[sizeof(T)];
    std::uint64_t bits;
    if constexpr (std::is_same_v<T, double>)
        bits = std::bit_cast<std::uint64_t>(value);
    else
        bits = static_cast<std::uint64_t>(value);
    qt::le::store_bits<sizeof(T)>(bytes, bits);
    out.append(reinterpret_cast<const char *>(bytes), sizeof(T));
}

// The length counts UTF-8 bytes, not characters: "é" is stored with length 2.
void put_text(std::string &out, std::string_view text) {
    put<std::uint32_t>(out, std::uint32_t(text.size()));
    out.append(text);
}

// Writes the tag, then the payload if the type has one. Numbers and strings must be of the exact
// built-in type: a subclass such as numpy.float64 raises TypeError, as it would come back as a
// plain float.
void put_value(std::string &out, nb::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None) {
        put<std::uint8_t>(out, None);
    } else if (PyBool_Check(v)) {
        put<std::uint8_t>(out, v == Py_True ? True : False);
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        // Overflow is flagged, not raised, for values outside -2^63 to 2^63-1; `n` is used only
        // when the flag stays 0.
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow)
            qt::kit::raise(PyExc_OverflowError, "cache files hold integers of 64 bits");
        put<std::uint8_t>(out, Int);
        put<std::int64_t>(out, n);
    } else if (PyFloat_CheckExact(v)) {
        put<std::uint8_t>(out, Float);
        put<double>(out, PyFloat_AS_DOUBLE(v));
    } else if (PyUnicode_CheckExact(v)) {
        put<std::uint8_t>(out, Str);
        put_text(out, utf8(value, "text"));
    } else {
        PyErr_Format(PyExc_TypeError, "cache files cannot hold a value of type %s",
                     Py_TYPE(v)->tp_name);
        throw nb::python_error();
    }
}

// The body is built first because the key table, which precedes it in the file, is complete only
// after the last record. For {"a": 1, "b": 2} and {"b": 3} the table is a, b, and the second
// record stores just index 1 and its value.
std::string encode(nb::handle entry) {
    if (nb::len(entry) != 3)
        qt::kit::raise(PyExc_ValueError, "a bar-store entry has three elements");
    nb::object records = entry[0], times = entry[1], last = entry[2];

    std::string body;
    std::vector<std::string> key_names;
    std::unordered_map<std::string, std::uint32_t> key_index;
    put<std::uint64_t>(body, std::uint64_t(nb::len(records)));
    for (nb::handle record : records) {
        if (!PyDict_Check(record.ptr()))
            qt::kit::raise(PyExc_TypeError, "cache files hold bar records that are dicts");
        put<std::uint32_t>(body, std::uint32_t(PyDict_GET_SIZE(record.ptr())));
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        // `k` and `v` are borrowed and the field count is already written, so the dict must not
        // change during this loop.
        while (PyDict_Next(record.ptr(), &pos, &k, &v)) {
            std::string name(utf8(k, "record key"));
            // The table's current size is the next free index. A name seen before keeps its first
            // index, and a fresh one is pushed at just that position, so map and table agree.
            auto [it, fresh] = key_index.try_emplace(name, std::uint32_t(key_names.size()));
            if (fresh)
                key_names.push_back(name);
            put<std::uint32_t>(body, it->second);
            put_value(body, v);
        }
    }
    put<std::uint64_t>(body, std::uint64_t(nb::len(times)));
    for (nb::handle t : times)
        put_value(body, t);
    put_value(body, last);
    body.append(kTail, 4);

    std::string out(kHead, 4);
    put<std::uint32_t>(out, kVersion);
    put<std::uint32_t>(out, std::uint32_t(key_names.size()));
    for (const auto &name : key_names)
        put_text(out, name);
    return out + body;
}

// A cursor over bytes owned by the caller: the buffer must outlive the reader and the views that
// text() returns. Each getter checks the remaining length before it moves `p`; `path` serves only
// the error messages.
struct Reader {
    const char *p, *end;
    nb::handle path;

    [[noreturn]] void corrupt(const char *what) {
        PyErr_Format(PyExc_ValueError, "cache file %R is %s", path.ptr(), what);
        throw nb::python_error();
    }
    void need(size_t n) {
        // Compares with the bytes left instead of forming p + n, which for a huge length would
        // point outside the buffer.
        if (size_t(end - p) < n)
            corrupt("truncated");
    }
    template <typename T> T get() {
        need(sizeof(T));
        std::uint64_t bits = qt::le::load_bits<sizeof(T)>(reinterpret_cast<const unsigned char *>(p));
        p += sizeof(T);
        if constexpr (std::is_same_v<T, double>)
            return std::bit_cast<double>(bits);
        else
            return static_cast<T>(bits);
    }
    std::string_view text() {
        auto n = get<std::uint32_t>();
        need(n);
        std::string_view s(p, n);
        p += n;
        return s;
    }
    nb::object str() {
        std::string_view s = text();
        PyObject *o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "strict");
        if (!o) {
            // The codec's error gives way to a ValueError that names the cache file.
            PyErr_Clear();
            corrupt("damaged (bad text)");
        }
        return nb::steal(o);
    }
    // A count of items each taking at least `min_size` bytes.
    size_t count(size_t min_size) {
        auto n = get<std::uint64_t>();
        // Dividing avoids the overflow that n * min_size could have. With 10 bytes left and items
        // of at least 4, a count of 2 passes and 3 is refused, before the caller allocates a list
        // of that size.
        if (n > size_t(end - p) / min_size)
            corrupt("truncated");
        return size_t(n);
    }
    nb::object value() {
        switch (get<std::uint8_t>()) {
        case None: return nb::none();
        case False: return nb::bool_(false);
        case True: return nb::bool_(true);
        case Int: return nb::int_(get<std::int64_t>());
        case Float: return nb::float_(get<double>());
        case Str: return str();
        default: corrupt("damaged (unknown value tag)");
        }
    }
};

// Runs `io` on the file-system name of `path` without the GIL; the errno it
// returns, unless 0, becomes the OSError naming `path`.
template <typename F> void file_io(nb::handle path, F &&io) {
    // Owns the bytes `name` points into, so it has to live until `io` returns.
    nb::object fs_path = checked(PyUnicode_EncodeFSDefault(path.ptr()));
    const char *name = PyBytes_AS_STRING(fs_path.ptr());
    int error;
    {
        nb::gil_scoped_release unlocked;
        // `io` must not touch Python objects, as the GIL is released. It returns its errno as a
        // value because taking the GIL back may overwrite the global one, which is restored below
        // for the exception.
        error = io(name);
    }
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
}

std::string read_file(nb::handle path) {
    std::string data;
    file_io(path, [&](const char *name) {
        FILE *f = std::fopen(name, "rb");
        if (!f)
            return errno;
        int error = 0;
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            data.append(buf, n);
        // fread gives 0 both at the end and on failure; ferror tells them apart. EIO stands in for
        // an unset errno, since 0 would count as success. The code is saved before fclose can
        // change errno.
        if (std::ferror(f))
            error = errno ? errno : EIO;
        std::fclose(f);
        return error;
    });
    return data;
}

}  // namespace

void write_entry(nb::handle path, nb::handle entry) {
    // Encoding needs the GIL and may raise, so it is finished before any file is opened.
    std::string bytes = encode(entry);
    file_io(path, [&](const char *target) {
        // The temporary file lies beside the target, so the rename stays within one directory;
        // until then the old cache file is untouched.
        std::string temp = std::string(target) + ".tmp";
        FILE *f = std::fopen(temp.c_str(), "wb");
        if (!f)
            return errno;
        int error = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            error = errno ? errno : EIO;
        // Closing flushes the buffer, so a full disk may show up only here. The file is closed
        // after a failed write too, and the first error is kept.
        if (std::fclose(f) != 0 && !error)
            error = errno ? errno : EIO;
        if (!error && std::rename(temp.c_str(), target) != 0)
            error = errno;
        if (error)
            std::remove(temp.c_str());
        return error;
    });
}

nb::object read_entry(nb::handle path) {
    std::string data = read_file(path);
    Reader r{data.data(), data.data() + data.size(), path};
    // Covers the four marker bytes and the four version bytes, so memcmp has its bytes to read.
    r.need(8);
    if (std::memcmp(r.p, kHead, 4) != 0)
        r.corrupt("not a quote cache file");
    r.p += 4;
    auto version = r.get<std::uint32_t>();
    if (version != kVersion) {
        PyErr_Format(PyExc_ValueError, "cache file %R has unsupported version %u", path.ptr(),
                     unsigned(version));
        throw nb::python_error();
    }
    auto key_count = r.get<std::uint32_t>();
    std::vector<nb::object> names;
    for (std::uint32_t i = 0; i < key_count; ++i) {
        PyObject *name = r.str().release().ptr();
        // Interning may swap the pointer for an existing string, so ownership is released before
        // the call and taken again after it. Records then share one key object per name.
        PyUnicode_InternInPlace(&name);
        names.push_back(nb::steal(name));
    }
    // The smallest record is one with no fields, which still takes the four bytes of its field
    // count.
    size_t record_count = r.count(4);
    nb::object records = checked(PyList_New(Py_ssize_t(record_count)));
    for (size_t i = 0; i < record_count; ++i) {
        nb::object record = checked(PyDict_New());
        auto fields = r.get<std::uint32_t>();
        for (std::uint32_t f = 0; f < fields; ++f) {
            auto index = r.get<std::uint32_t>();
            if (index >= names.size())
                r.corrupt("damaged (bad key index)");
            if (PyDict_SetItem(record.ptr(), names[index].ptr(), r.value().ptr()) != 0)
                throw nb::python_error();
        }
        // Takes over the reference, hence the release. Slots not yet filled are null, which the
        // list's cleanup accepts if a later record proves damaged.
        PyList_SET_ITEM(records.ptr(), Py_ssize_t(i), record.release().ptr());
    }
    // A value takes at least its tag byte, as None does.
    size_t time_count = r.count(1);
    nb::object times = checked(PyList_New(Py_ssize_t(time_count)));
    for (size_t i = 0; i < time_count; ++i)
        PyList_SET_ITEM(times.ptr(), Py_ssize_t(i), r.value().release().ptr());
    nb::object last = r.value();
    r.need(4);
    // The marker must also be the very last bytes, so a file with anything after it is refused.
    if (std::memcmp(r.p, kTail, 4) != 0 || r.p + 4 != r.end)
        r.corrupt("damaged (bad end)");
    nb::list entry;
    entry.append(records);
    entry.append(times);
    entry.append(last);
    return entry;
}

}  // namespace pqs
