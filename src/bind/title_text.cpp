/*
 * Carries text between Python str and UTF-32 strings, and sorts code points into the categories of
 * the title splitter. Categories come from Python's unicodedata and are cached in pages allocated
 * on first use, so the Python call is made once per code point. A finished split goes back to
 * Python as a dict of lists.
 */
#include "qtbind/title_text.hpp"

#include "qtbind/kit.hpp"

#include <array>
#include <memory>

namespace qt::bind {

std::u32string code_points(nb::handle text, const char *what) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    std::u32string out(static_cast<size_t>(n), U'\0');
    // The final 0 asks for no terminator, so exactly n code points fill the buffer.
    if (n > 0 && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4 *>(out.data()), n, 0))
        throw nb::python_error();
    return out;
}

nb::str to_str(const std::u32string &s) {
    PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o)
        throw nb::python_error();
    return nb::steal<nb::str>(o);
}

namespace {

constexpr size_t kPage = 256;
// 0x110000 / 256 = 4352 pointers, each null until a code point of its page is asked for.
constexpr size_t kPages = 0x110000 / kPage;
// Class + 1 per code point; 0 while not looked up.
std::array<std::unique_ptr<std::array<unsigned char, kPage>>, kPages> g_classes;

qt::titles::Cat lookup(char32_t cp) {
    // release() gives up ownership without dropping the reference, so no static destructor touches
    // Python after the interpreter has shut down.
    static nb::handle category = nb::object(qt::kit::import("unicodedata").attr("category")).release();
    PyObject *ch = PyUnicode_FromOrdinal(static_cast<int>(cp));
    if (!ch)
        throw nb::python_error();
    nb::str name = nb::borrow<nb::str>(category(nb::steal(ch)));
    const char *c = name.c_str();
    if (c[0] == 'N')
        return qt::titles::Cat::number;
    if (c[0] == 'L' && c[1] == 'l')
        return qt::titles::Cat::lower;
    if (c[0] == 'L' && c[1] == 'o')
        return qt::titles::Cat::other_letter;
    // Upper-case (Lu), title-case (Lt) and modifier letters (Lm) end here as well.
    return qt::titles::Cat::other;
}

}  // namespace

qt::titles::Cat category_of(char32_t cp) {
    if (cp >= 0x110000)
        return qt::titles::Cat::other;
    // U+4E2D lands in page 78, slot 45. A new page is zero-filled, which reads as "not looked up";
    // if lookup throws, the slot stays 0 and the next call tries again.
    auto &page = g_classes[cp / kPage];
    if (!page)
        page = std::make_unique<std::array<unsigned char, kPage>>();
    unsigned char &slot = (*page)[cp % kPage];
    if (slot == 0)
        slot = static_cast<unsigned char>(lookup(cp)) + 1;
    return static_cast<qt::titles::Cat>(slot - 1);
}

nb::dict split_dict(const qt::titles::Split &s) {
    nb::dict out;
    auto runs = [](const std::vector<std::u32string> &v) {
        nb::list l;
        for (const std::u32string &r : v)
            l.append(to_str(r));
        return l;
    };
    out["E"] = runs(s.e);
    out["C"] = runs(s.c);
    out["N"] = runs(s.n);
    return out;
}

}  // namespace qt::bind
