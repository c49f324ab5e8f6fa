// File-system paths and OS errors between Python and C++.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace qt::kit {

// A str, bytes or os.PathLike path as the file system's bytes (os.fsencode).
std::string fs_path(nanobind::handle path);

// Raises the OSError subclass of `error`'s errno (FileNotFoundError, ...)
// naming `filename`.
[[noreturn]] void raise_os_error(const std::system_error &error, nanobind::handle filename);

// "<file>:<line>: <what>", the form of every error about one line of a file
// (`filename` as os.fsdecode gives it).
nanobind::str line_message(nanobind::handle filename, std::size_t line, std::string_view what);

// Raises `type` (ValueError, ...) with line_message(filename, line, what).
[[noreturn]] void raise_line_error(PyObject *type, nanobind::handle filename, std::size_t line,
                                   std::string_view what);

// Raises the Python error that is set, as raised for that line of the file:
// the same error object with its message made line_message(filename, line,
// message) (a Unicode error's reason; the args of an error with one text or
// none; else a note). A BaseException that is no Exception (KeyboardInterrupt)
// is raised as it is.
[[noreturn]] void raise_at_line(nanobind::handle filename, std::size_t line);

}  // namespace qt::kit
