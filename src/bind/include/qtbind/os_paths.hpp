// File-system paths and OS errors between Python and C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <system_error>

namespace qt::kit {

// A str, bytes or os.PathLike path as the file system's bytes (os.fsencode).
std::string fs_path(nanobind::handle path);

// Raises the OSError subclass of `error`'s errno (FileNotFoundError, ...)
// naming `filename`.
[[noreturn]] void raise_os_error(const std::system_error &error, nanobind::handle filename);

}  // namespace qt::kit
