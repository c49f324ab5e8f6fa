/*
 * Helpers for a directory tree of stored files: grouping ids by thousands, checking path
 * components, creating directories and listing files by extension.
 */
#include "qtcore/book_tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace qt::books {

std::int64_t group_id(std::int64_t id) {
    std::int64_t q = id / 1000;
    // Division truncates towards zero, so negative ids need one step down to stay in the group
    // below: -1 goes to -1000, while 1234 goes to 1000.
    if (id % 1000 < 0)
        --q;
    return q * 1000;
}

bool safe_component(std::string_view part) {
    if (part == "." || part == "..")
        return false;
    return part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

namespace {

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void make_dir(const std::string &path) {
    if (is_dir(path))
        return;
    if (::mkdir(path.c_str(), 0777) == 0)
        return;
    // Saved first, because the stat call inside is_dir can overwrite errno.
    int err = errno;
    if (err == EEXIST && is_dir(path))
        return;  // made meanwhile by another caller
    throw std::system_error(err, std::generic_category());
}

std::vector<std::string> list_files(const std::string &dir, std::string_view type) {
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list, not an error.
    if (!d)
        return out;
    bool any = type.empty() || type == "*";
    // The dot belongs to the suffix, so type "csv" does not match a name like "xcsv".
    std::string suffix = "." + std::string(type);
    while (dirent *e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.empty() || name.front() == '.')
            continue;  // hidden, and the "." and ".." entries
        if (!any && (name.size() < suffix.size() ||
                     name.substr(name.size() - suffix.size()) != suffix))
            continue;
        std::string path = dir + "/" + std::string(name);
        if (is_dir(path))
            continue;
        out.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

}  // namespace qt::books
