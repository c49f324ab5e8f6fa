// fs_toolbox: small file-system, text and logging utilities for scripts.
#include "qtbind/module.hpp"
#include "toolbox.hpp"

QT_MODULE(fs_toolbox, m) {
    m.doc() = "File-tree copy and rename, text dumps and scanners, buffered log files.";
    fs_toolbox::add_tree(m);
    fs_toolbox::add_dump(m);
    fs_toolbox::add_log(m);
}
