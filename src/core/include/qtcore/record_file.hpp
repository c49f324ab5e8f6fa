// Line-oriented record files: UTF-8 text, one item per line, fields joined by
// TAB on writing and split at runs of Unicode white space on reading.
//
// A file is always read whole and written whole: a save goes to a temporary
// file in the same folder that is renamed over the old one, so a process
// killed mid-save leaves the old file or the new one, never a torn one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::recfile {

// The placeholder written for a text field that would otherwise be empty.
inline constexpr std::string_view kEmptyField = "____";

// White space as Python's str.isspace() and the pattern "\s" see it.
bool is_space(char32_t c);

// A UTF-8 text field with all white space removed, kEmptyField when nothing is
// left. The input must be valid UTF-8.
std::string clean_field(std::string_view utf8);

// A name field (codes, names): clean_field's text with each backslash written
// "\\\\", so that it reads back through unescape_field as that text.
std::string name_field(std::string_view utf8);

// A UTF-8 text field that reads back as the same text (ids and serials): a
// backslash is written "\\\\", a white space character "\\u" and the four hex
// digits of its code point; kEmptyField when the text is empty. The input must
// be valid UTF-8.
std::string escape_field(std::string_view utf8);

// The text escape_field was given: "\\\\" and "\\uXXXX" read back, any other
// backslash stays as it is (fields of older files, written without escapes).
std::string unescape_field(std::string_view field);

// The fields of every non-blank line, in file order, with the line's number
// (from 1, blank lines counted). Lines end at LF, CR LF or CR; each is stripped
// of white space and split at its runs. nullopt when the text is not valid
// UTF-8 (strict: no overlongs, surrogates or values past U+10FFFF), with
// `*bad_line`, when given, the number of the line at fault. Only the last line
// may lack its line end (`ended` false): a file cut short. `start`: the offset
// of the line's first byte in `text`.
struct Line {
    std::size_t number = 0;
    std::vector<std::string_view> fields;
    bool ended = false;
    std::size_t start = 0;
};
std::optional<std::vector<Line>> split_lines(std::string_view text, std::size_t *bad_line = nullptr);

// The whole lines of an append-only file: `text` up to its last line end (LF
// or CR), what the next append keeps (a last line without one is an append
// cut short).
std::string_view whole_lines(std::string_view text);

// Appends one line: the fields joined by TAB, then LF.
void append_line(std::string &out, const std::vector<std::string> &fields);

// The whole file at `path`; nullopt when nothing exists there (ENOENT,
// ENOTDIR). Other failures throw std::system_error.
std::optional<std::string> read_whole(const std::string &path);

// Creates `name` as a directory unless one exists there already.
void ensure_dir(const std::string &name);

// Writes a file whole by way of a temporary file beside it. Nothing is visible
// at `path` until commit(); an AtomicFile dropped without commit() removes its
// temporary file. Failures throw std::system_error.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);  // creates the temporary file
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();

    // Writes `content` (no fsync), closes and renames it over `path`; the new
    // file keeps the permission bits of the one it replaces.
    void commit(std::string_view content);

    // Writes `content` as commit() does, then renames it to the first free name
    // move_to_free_name would take for `stem` and `ext` (never over a file);
    // returns that name.
    std::string commit_free(std::string_view content, const std::string &stem, const std::string &ext);

private:
    void discard() noexcept;

    std::string path_;
    std::string tmp_;
    int fd_ = -1;
};

// Renames `from` to `<stem><ext>`, or when that exists to the first free
// `<stem>_<n><ext>` (n = 1, 2, ...), never replacing a file. Returns the name
// used, or "" when there is no `from`; throws std::system_error when `from`
// cannot be moved.
std::string move_to_free_name(const std::string &from, const std::string &stem,
                              const std::string &ext);

}  // namespace qt::recfile
