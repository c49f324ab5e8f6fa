// The least C code for per-code series: a collection whose `update(datas,
// on_tick)` files each record of the list under its code (floats as double,
// integers as int64, anything else as a reference), looking every field up by
// name; `last(code)` gives the newest row as a dict. Collection(keys, kinds)
// keeps one column per field; with rows=True one row-major buffer per code.
// No types beyond those three, no rings, no views, no checks of value ranges.
#include <Python.h>

#include <memory>
#include <vector>

namespace {

// The numeric values 0, 1 and 2 index the counters in coll_new.
enum class Col : unsigned char { real, whole, ref };

// Carries no tag: the member to read is known only from the kind of the cell's column in
// Collection::cols.
union Cell {
    double f;
    long long i;
    PyObject *o;
};

// The rows of one code in one of two layouts. With rows=True only cells is filled; otherwise each
// field has a vector in reals, wholes or refs. The counter rows goes up once a record is complete.
struct Series {
    std::vector<Cell> cells;  // row-major layout
    std::vector<std::vector<double>> reals;
    std::vector<std::vector<long long>> wholes;
    std::vector<std::vector<PyObject *>> refs;
    std::size_t rows = 0;
};

struct Collection {
    PyObject_HEAD
    PyObject *keys;        // list of str
    std::vector<Col> *cols;
    // Numbers each column within its own kind: the kinds "fif" give 0, 0, 1, so the third field is
    // found in reals[1].
    std::vector<std::size_t> *slot;  // index into reals / wholes / refs
    PyObject *index;       // code -> capsule of Series
    PyObject *code_key;
    int rows;              // row-major layout
};

// A row-major series' capsule carries the collection's kinds as its context.
void series_free(PyObject *capsule) {
    auto *s = static_cast<Series *>(PyCapsule_GetPointer(capsule, nullptr));
    // Only row-major series have a context, and they need it to know which cells hold references.
    // Row r, column k lies at r * fields + k: with three fields, row 2 column 1 is cell 7.
    if (auto *kinds = static_cast<const std::vector<Col> *>(PyCapsule_GetContext(capsule)))
        for (std::size_t r = 0; r < s->rows; ++r)
            for (std::size_t k = 0; k < kinds->size(); ++k)
                if ((*kinds)[k] == Col::ref)
                    Py_DECREF(s->cells[r * kinds->size() + k].o);
    for (auto &col : s->refs)
        for (PyObject *o : col)
            Py_DECREF(o);
    delete s;
}

// Finds the series of a code, creating it on first use. The pointer is borrowed: the capsule in
// the index owns the series.
Series *series_for(Collection *c, PyObject *code) {
    PyObject *cap = PyDict_GetItemWithError(c->index, code);
    if (cap)
        return static_cast<Series *>(PyCapsule_GetPointer(cap, nullptr));
    if (PyErr_Occurred())
        return nullptr;
    auto *s = new Series;
    // Adds one vector per field in field order, which is what makes the numbers in slot valid. In
    // the row-major layout these vectors stay empty.
    for (Col k : *c->cols)
        (k == Col::real ? (void)s->reals.emplace_back() : k == Col::whole ? (void)s->wholes.emplace_back() : (void)s->refs.emplace_back());
    // From here the capsule owns the series, so dropping the capsule runs series_free. Its name is
    // null, and every PyCapsule_GetPointer call must pass null to match.
    cap = PyCapsule_New(s, nullptr, series_free);
    // The context borrows the collection's kinds, so they must outlive the capsule.
    if (cap && c->rows)
        PyCapsule_SetContext(cap, c->cols);
    if (!cap || PyDict_SetItem(c->index, code, cap) < 0) {
        Py_XDECREF(cap);
        return nullptr;
    }
    Py_DECREF(cap);
    return s;
}

// Files the records in list order, each under its own code. An error ends the call at once, and
// records completed before it stay stored.
PyObject *update(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_Check(args[0]))
        return PyErr_Format(PyExc_TypeError, "update(list, on_tick)");
    auto *c = reinterpret_cast<Collection *>(self);
    const Py_ssize_t nk = PyList_GET_SIZE(c->keys);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[0]); ++i) {
        PyObject *rec = PyList_GET_ITEM(args[0], i);
        PyObject *code = PyDict_GetItemWithError(rec, c->code_key);
        Series *s = code ? series_for(c, code) : nullptr;
        // A record without the key sets no error by itself, so KeyError is raised here; an error
        // already set by the lookup or by series_for is passed on.
        if (!s)
            return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_KeyError, "code");
        for (Py_ssize_t k = 0; k < nk; ++k) {
            // A field absent from the record is no error: it is stored as 0.0, 0 or None according
            // to its kind.
            PyObject *v = PyDict_GetItemWithError(rec, PyList_GET_ITEM(c->keys, k));
            if (!v && PyErr_Occurred())
                return nullptr;
            const std::size_t at = (*c->slot)[k];
            Cell cell;
            switch ((*c->cols)[k]) {
            case Col::real:
                cell.f = v ? PyFloat_AsDouble(v) : 0.0;
                // -1.0 can be real data, so the error indicator is consulted only for that value.
                if (cell.f == -1.0 && PyErr_Occurred())
                    return nullptr;
                if (!c->rows)
                    s->reals[at].push_back(cell.f);
                break;
            case Col::whole:
                cell.i = v ? PyLong_AsLongLong(v) : 0;
                if (cell.i == -1 && PyErr_Occurred())
                    return nullptr;
                if (!c->rows)
                    s->wholes[at].push_back(cell.i);
                break;
            case Col::ref:
                // The stored cell or column entry owns this reference until series_free releases
                // it.
                cell.o = Py_NewRef(v ? v : Py_None);
                if (!c->rows)
                    s->refs[at].push_back(cell.o);
                break;
            }
            if (c->rows)
                s->cells.push_back(cell);
        }
        // The row is counted before the callback runs, so on_tick can already read this record
        // through last().
        ++s->rows;
        if (args[1] != Py_None) {
            PyObject *r = PyObject_CallOneArg(args[1], rec);
            if (!r)
                return nullptr;
            Py_DECREF(r);
        }
    }
    Py_RETURN_NONE;
}

PyObject *last(PyObject *self, PyObject *code) {
    auto *c = reinterpret_cast<Collection *>(self);
    PyObject *cap = PyDict_GetItemWithError(c->index, code);
    if (!cap)
        return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_KeyError, "no series");
    auto *s = static_cast<Series *>(PyCapsule_GetPointer(cap, nullptr));
    const Py_ssize_t nk = PyList_GET_SIZE(c->keys);
    PyObject *d = _PyDict_NewPresized(nk);
    // A failed dict creation or a failed insert leaves d null, which ends the loop and returns
    // null with the error set.
    for (Py_ssize_t k = 0; d && k < nk; ++k) {
        const std::size_t at = (*c->slot)[k];
        PyObject *v;
        if (c->rows) {
            // The newest row starts at (rows - 1) * nk: with four rows of three fields, field 1 is
            // cell 3 * 3 + 1 = 10.
            const Cell &cell = s->cells[(s->rows - 1) * static_cast<std::size_t>(nk) + static_cast<std::size_t>(k)];
            switch ((*c->cols)[k]) {
            case Col::real: v = PyFloat_FromDouble(cell.f); break;
            case Col::whole: v = PyLong_FromLongLong(cell.i); break;
            default: v = Py_NewRef(cell.o); break;
            }
        } else {
            switch ((*c->cols)[k]) {
            case Col::real: v = PyFloat_FromDouble(s->reals[at].back()); break;
            case Col::whole: v = PyLong_FromLongLong(s->wholes[at].back()); break;
            default: v = Py_NewRef(s->refs[at].back()); break;
            }
        }
        if (!v || PyDict_SetItem(d, PyList_GET_ITEM(c->keys, k), v) < 0) {
            Py_XDECREF(v);
            Py_CLEAR(d);
        } else {
            Py_DECREF(v);
        }
    }
    return d;
}

PyObject *length(PyObject *self, PyObject *code) {
    auto *c = reinterpret_cast<Collection *>(self);
    PyObject *cap = PyDict_GetItemWithError(c->index, code);
    // An unknown code counts as zero rows, whereas last() raises KeyError for it.
    if (!cap)
        return PyErr_Occurred() ? nullptr : PyLong_FromLong(0);
    return PyLong_FromSize_t(static_cast<Series *>(PyCapsule_GetPointer(cap, nullptr))->rows);
}

// Collection(keys, kinds, rows=False): kinds a str per key, "f" float, "i"
// integer, "o" reference.
PyObject *coll_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"keys", "kinds", "rows", nullptr};
    PyObject *keys, *kinds;
    int rows = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!U|p", const_cast<char **>(names), &PyList_Type,
                                     &keys, &kinds, &rows))
        return nullptr;
    // Equal lengths are what allow kinds to be read by key position in the loop below.
    if (PyUnicode_GET_LENGTH(kinds) != PyList_GET_SIZE(keys))
        return PyErr_Format(PyExc_ValueError, "one kind per key");
    auto *c = reinterpret_cast<Collection *>(type->tp_alloc(type, 0));
    if (!c)
        return nullptr;
    // This is the caller's list itself, not a copy. The kinds and slots are computed once here, so
    // the list must keep its length and order while the collection lives.
    c->keys = Py_NewRef(keys);
    c->cols = new std::vector<Col>;
    c->slot = new std::vector<std::size_t>;
    std::size_t counts[3] = {};
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys); ++k) {
        const Py_UCS4 ch = PyUnicode_READ_CHAR(kinds, k);
        // Any letter other than "f" and "i" makes a reference column, not just "o".
        const Col col = ch == 'f' ? Col::real : ch == 'i' ? Col::whole : Col::ref;
        c->cols->push_back(col);
        // The counter is used and then raised: "fifo" yields slots 0, 0, 1, 0.
        c->slot->push_back(counts[static_cast<int>(col)]++);
    }
    c->rows = rows;
    c->index = PyDict_New();
    c->code_key = PyUnicode_InternFromString("code");
    return reinterpret_cast<PyObject *>(c);
}

void coll_dealloc(PyObject *self) {
    auto *c = reinterpret_cast<Collection *>(self);
    Py_XDECREF(c->keys);
    // The index must go before cols is deleted, since releasing it frees the capsules and
    // series_free reads the kinds of row-major series through their context.
    Py_XDECREF(c->index);
    Py_XDECREF(c->code_key);
    delete c->cols;
    delete c->slot;
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef coll_methods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(update)), METH_FASTCALL, nullptr},
    {"last", last, METH_O, nullptr},
    {"rows", length, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};
PyType_Slot coll_slots[] = {{Py_tp_new, reinterpret_cast<void *>(coll_new)},
                            {Py_tp_dealloc, reinterpret_cast<void *>(coll_dealloc)},
                            {Py_tp_methods, coll_methods},
                            {0, nullptr}};
PyType_Spec coll_spec = {"floor_series.Collection", sizeof(Collection), 0, Py_TPFLAGS_DEFAULT, coll_slots};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "floor_series", nullptr, -1, nullptr,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_floor_series() {
    PyObject *m = PyModule_Create(&g_module);
    if (!m)
        return nullptr;
    PyObject *type = PyType_FromSpec(&coll_spec);
    if (!type || PyModule_AddObjectRef(m, "Collection", type) < 0)
        return nullptr;
    // The module now holds its own reference, and no global needs the type, so the local one is
    // dropped.
    Py_DECREF(type);
    return m;
}
