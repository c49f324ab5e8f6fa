// File-tree operations with POSIX path rules as Python's os.path and shutil
// see them: split/join, makedirs, a file copy with its permission bits and
// times (symbolic links followed), a merging tree copy and a rename that makes
// the destination's folder first. Failures throw FsError carrying the errno and
// the file names Python would report.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace qt::fstree {

class FsError : public std::exception {
public:
    enum class Kind {
        os,       // errno with one or two file names
        same,     // the copy's source and destination are one file
        special,  // a named pipe cannot be copied
        into_self,  // a folder copied to a place below itself (path, path2)
    };
    FsError(Kind kind, int err, std::string path, std::string path2 = {}, bool two = false)
        : kind(kind), err(err), path(std::move(path)), path2(std::move(path2)), two(two) {}
    const char *what() const noexcept override { return "file system error"; }

    Kind kind;
    int err;
    std::string path;
    std::string path2;
    bool two;  // path2 is reported as well
};

// posixpath.split: (head, tail); head keeps no trailing separator unless it is
// made of separators only.
std::pair<std::string, std::string> split(const std::string &path);
// posixpath.join of a folder and one name.
std::string join(const std::string &dir, const std::string &name);

bool exists(const std::string &path);
bool is_dir(const std::string &path);
bool is_file(const std::string &path);

// os.makedirs(path) without exist_ok: missing parents are made, the last
// component must not exist yet.
void make_dirs(const std::string &path);

// shutil.copy2 without extended attributes: data, permission bits, access and
// modification times; into `dst` joined with the source's name when `dst` is a
// folder. A copy onto the source itself is refused (Kind::same).
void copy_file(const std::string &src, const std::string &dst);

// Copies the file or folder tree `src` onto `dst`, merging into what is there;
// a missing `src` does nothing. A folder met again below itself (a link
// cycle) fails with ELOOP. A folder whose `dst` lies below it is refused
// (Kind::into_self) before anything is copied.
void copy_tree(const std::string &src, const std::string &dst);

// Makes the folder part of `dst` when it is missing (and `dst` has a last
// component), then rename(2).
void rename_path(const std::string &src, const std::string &dst);

// Writes `data` to `path`: appended, or replacing the file's content.
void write_file(const std::string &path, const std::string &data, bool append);

}  // namespace qt::fstree
