// fs_toolbox: file-tree copy and rename, the text dump and text scanners, the
// buffered log files.
#pragma once

#include "qtcore/fs_tree.hpp"

#include <nanobind/nanobind.h>

#include <optional>

namespace fs_toolbox {

void add_tree(nanobind::module_ &m);
void add_dump(nanobind::module_ &m);
void add_log(nanobind::module_ &m);

// Raises a qtcore file failure as the error Python's os and shutil functions
// raise; file names are str, or bytes when `as_bytes`.
[[noreturn]] void raise_fs_error(const qt::fstree::FsError &error, bool as_bytes);

// Runs a qtcore file operation without the GIL; its failure is raised as above.
template <typename F> void run_fs(F &&op, bool as_bytes) {
    std::optional<qt::fstree::FsError> failure;
    {
        nanobind::gil_scoped_release release;
        try {
            op();
        } catch (const qt::fstree::FsError &e) {
            failure = e;
        }
    }
    if (failure)
        raise_fs_error(*failure, as_bytes);
}

}  // namespace fs_toolbox
