// Line-oriented record files: one item per line, fields separated by white
// space, the whole file rewritten on every save.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qt::record_lines {

// A failed file-system call: errno and the path it concerned.
struct FileError : std::runtime_error {
    int err;
    std::string path;
    FileError(int e, std::string p) : std::runtime_error(p), err(e), path(std::move(p)) {}
};

// True for the characters the interpreter counts as white space.
bool is_space(char32_t c);

// The whole file; nothing when no file exists at `path`.
std::optional<std::string> read_file(const std::string &path);

// The fields of every non-blank line of UTF-8 text (LF, CR LF and CR end a
// line), split at runs of white space; views into `text`.
std::vector<std::vector<std::string_view>> split_records(std::string_view text);

// `x` with `places` decimals, as printf's %.Nf; NaN as "nan".
std::string fixed_text(double x, int places);

// `text` without any white-space character.
std::string without_spaces(std::string_view text);

// Creates the directory when nothing exists at `dir`.
void ensure_dir(const std::string &dir);

// Replaces the file at `path` by `data`: written to a temporary file in the
// same directory, then renamed over it, so a failed save keeps the old file.
void save_atomic(const std::string &path, std::string_view data);

}  // namespace qt::record_lines
