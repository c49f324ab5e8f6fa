// Text bar loaders, cache loaders, the cache builder and Prepare.
#include "server.hpp"

#include "qtcore/futures_bars.hpp"

#include <filesystem>
#include <string>

namespace pqs {

namespace {

using qt::kit::print;

// Time and volume stay ints and prices floats, exact built-in types that the cache writer's
// put_value accepts.
nb::object make_record(const qt::futures::Bar &bar) {
    const Keys &k = keys();
    nb::dict record;
    record[k.time] = nb::int_(bar.time);
    record[k.open] = nb::float_(bar.open);
    record[k.high] = nb::float_(bar.high);
    record[k.low] = nb::float_(bar.low);
    record[k.close] = nb::float_(bar.close);
    record[k.volume] = nb::int_(bar.volume);
    return record;
}

// The three elements that encode expects: the records, their times and a last index, which starts
// at 0.
nb::object new_entry() {
    nb::list entry;
    entry.append(nb::list());
    entry.append(nb::list());
    entry.append(nb::int_(0));
    return entry;
}

// A copy of the keys, so a loop over it stands even if the store changes meanwhile.
nb::object keys_of(nb::handle store) { return checked(PySequence_List(store.ptr())); }

void append(nb::handle list, nb::handle value) {
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) != 0)
            throw nb::python_error();
    } else {
        list.attr("append")(value);
    }
}

// Appends the bars of `lines` to `entry`; `parse` gives a bar or nothing.
template <typename Parse>
void append_bars(nb::handle entry, nb::handle lines, nb::handle path, Parse parse) {
    // Both lists grow in step, so times[i] is the time of records[i]; the third element is left
    // alone. Bars already appended stay if a later line raises.
    nb::object records = entry[0], times = entry[1];
    Py_ssize_t number = 0;
    for (nb::handle line : lines) {
        // Counted before parsing, so lines that yield no bar count as well and the number in an
        // error matches the position in the file.
        ++number;
        std::string_view text = utf8(line, "line");
        std::optional<qt::futures::Bar> bar;
        try {
            bar = parse(text);
        } catch (const qt::futures::BadBarLine &e) {
            std::string where = std::string(e.what()) + " in line " + std::to_string(number) + " of ";
            PyErr_SetObject(PyExc_ValueError, (nb::str(where.c_str()) + nb::str(path)).ptr());
            throw nb::python_error();
        }
        if (!bar)
            continue;
        nb::object record = make_record(*bar);
        append(records, record);
        append(times, record[keys().time]);
    }
}

// `name` without its suffix when it ends exactly in `suffix`.
std::optional<nb::str> key_of(nb::handle name, std::string_view suffix) {
    std::string_view text = utf8(name, "file name");
    if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
        return std::nullopt;
    // The suffix is ASCII, so its byte count equals its character count, while the name has to be
    // measured in characters: "é1.log" has 7 bytes but 6 characters, and the key is its first 2.
    Py_ssize_t length = PyUnicode_GetLength(name.ptr()) - Py_ssize_t(suffix.size());
    return nb::borrow<nb::str>(checked(PyUnicode_Substring(name.ptr(), 0, length)));
}

// An existing entry is returned as it is, so loading into it extends its lists instead of
// replacing them.
nb::object store_entry(nb::handle store, nb::handle key) {
    if (!qt::kit::contains(store, key))
        store[key] = new_entry();
    return store[key];
}

}  // namespace

// Loads each .log file of the directory into the entry named after it. The flag makes this happen
// once: a second run would append the same bars again to the entries.
void load_day_text(nb::handle self, nb::handle load_dir, const char *flag, const char *store_name) {
    if (qt::kit::truthy(self.attr(flag)))
        return;
    nb::setattr(self, flag, nb::bool_(true));
    nb::object walk = walk_in_file();
    nb::object names = walk.attr("GetDirFiles")(load_dir);
    nb::object store = self.attr(store_name);
    for (nb::handle name : names) {
        auto key = key_of(name, ".log");
        if (!key)
            continue;
        // Plain concatenation: `load_dir` has to end in a separator, as the directories passed by
        // dump_caches do.
        nb::object path = nb::borrow(load_dir) + *key + nb::str(".log");
        nb::object lines = walk.attr("ReadFileStrLines")(path);
        append_bars(store_entry(store, *key), lines, path, qt::futures::parse_day_bar);
    }
}

void load_minute_text(nb::handle self, nb::handle load_dir, nb::handle tp) {
    check_product(tp);
    nb::object store = self.attr("min_main_contract_hqs");
    if (qt::kit::contains(store, tp))
        return;
    nb::object entry = store_entry(store, tp);
    nb::object path = nb::borrow(load_dir) + nb::borrow(tp) + nb::str("L0.txt");
    nb::object lines = walk_in_file().attr("ReadFileStrLines")(path);
    append_bars(entry, lines, path, qt::futures::parse_minute_bar);
    print(percent("load main contract %s finished.", tp));
}

void load_day_cache(nb::handle self, nb::handle load_dir, const char *store_name) {
    nb::object store = self.attr(store_name);
    // Here the guard is the store itself: one entry from whatever source is enough to skip the
    // directory, while an empty store is looked up again at the next call.
    if (nb::len(store) > 0)
        return;
    nb::object names = walk_in_file().attr("GetDirFiles")(load_dir);
    for (nb::handle name : names) {
        auto key = key_of(name, ".pk");
        if (!key)
            continue;
        store[*key] = read_entry(nb::borrow(load_dir) + nb::borrow(name));
    }
}

void load_minute_cache(nb::handle self, nb::handle load_dir, nb::handle tp) {
    check_product(tp);
    nb::object store = self.attr("min_main_contract_hqs");
    if (qt::kit::contains(store, tp))
        return;
    nb::object path = nb::borrow(load_dir) + nb::borrow(tp) + nb::str(".pk");
    nb::object fs_path = checked(PyUnicode_EncodeFSDefault(path.ptr()));
    std::error_code ec;
    // A product without a cache file is no error; the store just gets no entry for it. With `ec`
    // given, a failed lookup also counts as absent instead of throwing.
    if (!std::filesystem::exists(PyBytes_AS_STRING(fs_path.ptr()), ec))
        return;
    // The entry is read completely before it is stored, so a damaged file raises and adds nothing.
    store[tp] = read_entry(path);
}

// Rebuilds the stores from the text files and writes one .pk file per key. The target directories
// are not created here; write_entry raises OSError if one is absent.
void dump_caches(nb::handle self) {
    // A fresh start: a dump after Prepare must not append the text bars to cached ones.
    for (const char *store : {"day_hqs", "day_main_contract_hqs", "min_main_contract_hqs"})
        self.attr(store).attr("clear")();
    // load_day_text returns at once while its flag is true, which would leave a store just cleared
    // empty.
    nb::setattr(self, "bLoadDayHQ", nb::bool_(false));
    nb::setattr(self, "bLoadMainContractDayHQ", nb::bool_(false));

    nb::object dir = self.attr("data_dir");
    print("wait for preload day HQ...");
    self.attr("_PreloadDayHQ")(dir + nb::str("/hqs_days/"));
    nb::object day_hqs = self.attr("day_hqs");
    // With data_dir "/d" and code "X1" the file is /d/pickle/hqs_days/X1.pk; load_day_cache strips
    // the suffix to get the key back. The content is the format of write_entry, not a Python
    // pickle.
    for (nb::handle code : keys_of(day_hqs))
        write_entry(dir + nb::str("/pickle/hqs_days/") + code + nb::str(".pk"), day_hqs[code]);

    print("wait for preload main contract day HQ...");
    self.attr("_PreloadMainContractDayHQ")(dir + nb::str("/main_contract_days/"));
    nb::object main_days = self.attr("day_main_contract_hqs");
    // The day store decides the products: minute bars are loaded and written just for the keys
    // found in it, so it has to be filled first.
    for (nb::handle tp : keys_of(main_days)) {
        write_entry(dir + nb::str("/pickle/main_contract_days/") + tp + nb::str(".pk"), main_days[tp]);
        print(percent("wait for preload main contract min %s HQ...", tp));
        self.attr("_PreloadMainContractMinHQ")(dir + nb::str("/main_contract_mins/"), tp);
        write_entry(dir + nb::str("/pickle/main_contract_mins/") + tp + nb::str(".pk"),
                    self.attr("min_main_contract_hqs")[tp]);
    }
    print("all dumps to pickle file");
}

// Records the range and loads the two day stores from their caches. Minute bars are not loaded
// here.
void prepare(nb::handle self, nb::handle begin, nb::handle end) {
    nb::setattr(self, "begin", begin);
    nb::setattr(self, "end", end);
    nb::object dir = self.attr("data_dir");
    print("wait for preload day HQ...");
    self.attr("_PreloadDayHQFromPickleFile")(dir + nb::str("/pickle/hqs_days/"));
    print("wait for preload main contract day HQ...");
    self.attr("_PreloadMainContractDayHQFromPickleFile")(dir + nb::str("/pickle/main_contract_days/"));
}

}  // namespace pqs
