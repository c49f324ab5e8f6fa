// The broker account table ACCOUNT_INFO, read from conf/broker_roster.conf
// (key ACCOUNT_INFO) under the base directory: no file, no accounts. Every
// record is checked against the table's layout; an error names the account
// and the key, never a value, and nothing of the table is ever logged.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Every error names the file first.
const std::string kFile = "conf/broker_roster.conf";

// Loads the account table while the module is being imported and publishes a validated copy of it
// as a module attribute. load_table finds the file and turns loader errors into this module's
// wording, build_table walks the accounts and rebuilds each record, and check tests one value
// against its Form. The dict named shared travels through the check calls of one build, so a later
// record can be compared with an earlier one. The first failure raises out of the module's
// initialisation, so a partly checked table is never published.
enum class Form { name, ipv4, port, version, branch, digits, same_account, six_digits, six_digits_or_empty };

struct Key {
    const char *name;
    Form form;
};

// The record layout, in its order; Account_Name is optional.
const Key kLayout[] = {
    {"Account_Name", Form::name},  {"IP", Form::ipv4},
    {"Port", Form::port},          {"Version", Form::version},
    {"YybID", Form::branch},       {"AccountNo", Form::same_account},
    {"TradeAccount", Form::same_account}, {"JyPassword", Form::six_digits},
    {"TxPassword", Form::six_digits_or_empty},
};

// The text must be a Python str. Passing the length keeps embedded NUL characters, and text that
// has no UTF-8 form, such as a lone surrogate, raises the Python error.
std::string utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        throw nb::python_error();
    return std::string(s, static_cast<size_t>(n));
}

// Callers pass "-" as the key when the record as a whole is wrong, and "?" when the key is not
// text.
[[noreturn]] void bad(const std::string &account, const char *key, const char *rule) {
    std::string m = kFile + ": ACCOUNT_INFO account " + account + " key " + key + ": " + rule;
    qt::kit::raise(PyExc_ValueError, m.c_str());
}

// Accepts ASCII digits alone, and an empty string fails. is_version relies on that to refuse "7."
// and ".1".
bool all_digits(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool is_ipv4(const std::string &s) {
    int parts = 0;
    size_t i = 0;
    // The bound includes s.size() so that a trailing dot yields one more, empty part: "1.2.3." has
    // length 6, i reaches 6 after the third part, and the empty part is refused. After a normal
    // last part i is size + 1 and the loop ends.
    while (i <= s.size()) {
        size_t j = s.find('.', i);
        if (j == std::string::npos)
            j = s.size();
        std::string part = s.substr(i, j - i);
        // The length and digit tests come before std::stoi, which would throw on an empty,
        // non-numeric or very long part.
        if (part.empty() || part.size() > 3 || !all_digits(part) || std::stoi(part) > 255)
            return false;
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}

bool is_version(const std::string &s) {
    size_t dot = s.find('.');
    // The split is at the first dot, so a second dot falls into the right half and fails the digit
    // test: "7.1.2" leaves "1.2".
    return dot != std::string::npos && all_digits(s.substr(0, dot)) && all_digits(s.substr(dot + 1));
}

// Python's bool is a subclass of int, so True would otherwise pass as the number 1.
bool is_int(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// Checks one value of the record of `account`; `shared` keeps the values that
// every record must share (Version, YybID).
void check(const std::string &account, const Key &key, nb::handle value, nb::dict &shared) {
    if (key.form == Form::port || key.form == Form::branch) {
        if (!is_int(value))
            bad(account, key.name, "must be an integer");
        if (key.form == Form::port) {
            long port = PyLong_AsLong(value.ptr());
            // An integer too large for a long comes back as -1 with OverflowError set. Clearing
            // the error lets -1 fail the range test below, so the caller gets the message naming
            // the account and key.
            if (PyErr_Occurred())
                PyErr_Clear();
            if (port < 1 || port > 65535)
                bad(account, key.name, "must be a TCP port (1 to 65535)");
        }
    } else {
        if (!PyUnicode_Check(value.ptr()))
            bad(account, key.name, "must be text");
        std::string s = utf8(value);
        switch (key.form) {
        case Form::ipv4:
            if (!is_ipv4(s))
                bad(account, key.name, "must be a dotted IPv4 address");
            break;
        case Form::version:
            if (!is_version(s))
                bad(account, key.name, "must have the form major.minor");
            break;
        case Form::same_account:
            // Compared as text, so leading zeros count: "0012" does not match account "12".
            if (s != account)
                bad(account, key.name, "must equal the account number");
            break;
        case Form::six_digits:
            if (s.size() != 6 || !all_digits(s))
                bad(account, key.name, "must be six digits");
            break;
        case Form::six_digits_or_empty:
            if (!s.empty() && (s.size() != 6 || !all_digits(s)))
                bad(account, key.name, "must be empty or six digits");
            break;
        // Form::name is the one form that arrives here, since port and branch took the other path;
        // any text will do.
        default:
            break;
        }
    }
    // Runs after the value's own form has passed. The first record sets the expected value and
    // later ones are compared with it by Python equality, so the error names the later account
    // even if the first record holds the mistake.
    if (key.form == Form::version || key.form == Form::branch) {
        nb::str name(key.name);
        if (!shared.contains(name))
            shared[name] = value;
        else if (!shared[name].equal(value))
            bad(account, key.name, "must be the same in every record");
    }
}

// A checked copy of the configured table, each record in the layout's order.
nb::dict build_table(nb::handle table) {
    nb::dict out, shared;
    if (!PyDict_Check(table.ptr()))
        qt::kit::raise(PyExc_ValueError,
                       (kFile + ": ACCOUNT_INFO must be a mapping of account numbers to records").c_str());
    for (auto [number, rec] : nb::borrow<nb::dict>(table)) {
        // The type test must come first, because utf8 needs a str.
        if (!PyUnicode_Check(number.ptr()) || !all_digits(utf8(number)))
            qt::kit::raise(PyExc_ValueError,
                           (kFile + ": ACCOUNT_INFO: an account number must be text of digits").c_str());
        std::string account = utf8(number);
        if (!PyDict_Check(rec.ptr()))
            bad(account, "-", "the record must be a mapping");
        nb::dict record = nb::borrow<nb::dict>(rec);
        // Unknown keys are looked for before missing ones, so a misspelled key is reported under
        // the spelling found in the file.
        for (auto [k, v] : record) {
            bool known = false;
            if (PyUnicode_Check(k.ptr()))
                for (const Key &key : kLayout)
                    known = known || utf8(k) == key.name;
            // The temporary string behind c_str() lives until the call ends, and bad does not
            // return, so the pointer stays valid while the message is built.
            if (!known)
                bad(account, PyUnicode_Check(k.ptr()) ? utf8(k).c_str() : "?", "is not a key of the layout");
        }
        nb::dict copy;
        // Walking the layout instead of the record gives each copy the same key order, whatever
        // order the file uses.
        for (const Key &key : kLayout) {
            nb::str name(key.name);
            if (!record.contains(name)) {
                if (key.form == Form::name)
                    continue;
                bad(account, key.name, "is missing");
            }
            nb::object value = record[name];
            check(account, key, value, shared);
            copy[name] = value;
        }
        out[number] = copy;
    }
    return out;
}

nb::dict load_table() {
    nb::object os_path = import("os.path");
    nb::object base = import("corekit").attr("get_path_dirname")();
    nb::object path = os_path.attr("join")(base, "conf", "broker_roster.conf");
    if (!qt::kit::truthy(os_path.attr("isfile")(path)))
        return nb::dict();
    nb::object conf;
    try {
        conf = import("settings_loader").attr("load")(path);
    } catch (nb::python_error &e) {
        // The loader's errors of the file ("<path>: line <n>, key <key>: <what>",
        // never a value) are told as this module's own.
        // A UnicodeDecodeError tells them in its reason, and stays one.
        std::string where = utf8(nb::str(path)) + ": ";
        // Exceptions outside Exception, such as KeyboardInterrupt, pass through untouched.
        if (!e.matches(PyExc_Exception))
            throw;
        const bool decode = e.matches(PyExc_UnicodeDecodeError);
        // str() of a UnicodeDecodeError puts codec details before the reason, which would hide the
        // path prefix tested below.
        nb::object told = decode ? nb::object(e.value().attr("reason")) : nb::object(nb::str(e.value()));
        std::string text = utf8(told);
        if (text.rfind(where, 0) != 0)
            throw;
        std::string m = kFile + ": " + text.substr(where.size());
        if (!decode)
            qt::kit::raise(PyExc_ValueError, m.c_str());
        nb::handle err = e.value();
        // UnicodeDecodeError cannot be built from a message alone: its constructor takes five
        // arguments, so four are carried over and the reason is replaced.
        nb::object error = nb::steal(PyObject_CallFunction(PyExc_UnicodeDecodeError, "OOOOs", err.attr("encoding").ptr(),
                                                           err.attr("object").ptr(), err.attr("start").ptr(),
                                                           err.attr("end").ptr(), m.c_str()));
        if (!error.is_valid())
            throw nb::python_error();
        PyErr_SetObject(PyExc_UnicodeDecodeError, error.ptr());
        throw nb::python_error();
    }
    nb::object table = nb::getattr(conf, "ACCOUNT_INFO", nb::none());
    // A missing name and an explicit None both mean no accounts; any other value that is not a
    // dict is refused by build_table.
    if (table.is_none())
        return nb::dict();
    return build_table(table);
}

}  // namespace

QT_MODULE(broker_roster, m) {
    m.doc() = "The broker account table.";
    // The file is read once, at import, so later edits to it do not reach a module already loaded.
    m.attr("ACCOUNT_INFO") = load_table();
}
