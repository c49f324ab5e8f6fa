// Python-syntax configuration files executed into module objects, cached by
// base file name.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::handle g_module;  // this module; its `modules` attribute is the cache

nb::object cache() { return g_module.attr("modules"); }

nb::object basename(nb::handle path) { return import("os.path").attr("basename")(path); }

// Reads the whole file; an OSError becomes the loader's ImportError.
nb::object read_text(nb::handle fullpath, bool utf8) {
    try {
        return qt::kit::read_text(fullpath, utf8 ? "UTF-8" : nullptr);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        std::string msg = "No module named  " + nb::cast<std::string>(nb::str(fullpath));
        throw nb::import_error(msg.c_str());
    }
}

void execute(nb::handle text, nb::handle name, nb::handle ns) {
    nb::object builtins = import("builtins");
    nb::object code = builtins.attr("compile")(text, name, "exec");
    builtins.attr("exec")(code, ns, ns);  // adds __builtins__; a non-dict namespace is a TypeError
}

nb::object load(nb::handle fullpath, nb::handle env, nb::handle module) {
    nb::object text = read_text(fullpath, true);
    nb::object name = basename(fullpath);
    nb::object modules = cache();
    if (PySequence_Contains(modules.ptr(), name.ptr()) == 1)
        return modules[name];
    nb::object obj = module(name);
    nb::setattr(obj, "__module_class__", module);
    nb::setattr(obj, "__file__", fullpath);
    nb::object ns = import("builtins").attr("vars")(obj);
    for (nb::handle key : env)
        ns[key] = env[key];
    execute(text, name, ns);
    modules[name] = obj;
    return obj;
}

void unload(nb::handle m) {
    nb::object name = basename(m.attr("__file__"));
    nb::object modules = cache();
    if (PyObject_DelItem(modules.ptr(), name.ptr()) != 0)
        throw nb::python_error();
}

nb::object reload(nb::handle m) {
    nb::object fullpath = m.attr("__file__");
    nb::object text = read_text(fullpath, false);
    nb::object vars = import("builtins").attr("vars");
    nb::object old_ns = vars(m);
    nb::object cls = m.attr("__module_class__");
    nb::object name = basename(fullpath);
    nb::object obj = cls(name);
    nb::setattr(obj, "__file__", fullpath);
    nb::object ns = vars(obj);
    nb::object items = nb::list(old_ns.attr("items")());
    for (nb::handle item : items)
        ns[item[0]] = item[1];
    nb::setattr(obj, "__module_class__", cls);
    execute(text, name, ns);
    cache()[name] = obj;
    return obj;
}

}  // namespace

QT_MODULE(settings_loader, m) {
    m.doc() = "Loads Python-syntax configuration files as cached module objects.";
    g_module = m;
    nb::object module_type = import("types").attr("ModuleType");
    m.attr("Module") = module_type;
    m.attr("modules") = nb::dict();
    nb::dict default_env;  // shared by every call, only read

    m.def("load", &load, nb::arg("fullpath"), nb::arg("env") = default_env,
          nb::arg("module") = module_type,
          "The configuration module of the file's base name, executing the file on first load.");
    m.def("unload", &unload, "Drops the cache entry of a configuration module.");
    m.def("reload", &reload, "Executes the module's file again into a new, cached object.");
}
