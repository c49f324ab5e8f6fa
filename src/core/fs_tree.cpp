/*
 * Copies, renames and writes files and folder trees through POSIX calls, reporting failures as
 * FsError with the errno and the paths concerned. copy_tree first refuses a target inside its own
 * source, then recurses through copy_tree_at, which makes folders with make_dirs and hands the
 * files to copy_file. The path helpers split and join are textual, while exists, is_dir and
 * is_file follow links and answer false when stat fails for whatever reason.
 */
#include "qtcore/fs_tree.hpp"

#include "qtcore/fd_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <vector>

namespace qt::fstree {

namespace {

[[noreturn]] void fail(int err, const std::string &path) {
    throw FsError(FsError::Kind::os, err, path);
}

[[noreturn]] void fail2(int err, const std::string &path, const std::string &path2) {
    throw FsError(FsError::Kind::os, err, path, path2, true);
}

// Closes on every path; close errors of a reader are of no interest.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // Hands ownership to the caller, who can then check the result of close without the destructor
    // closing the same number again.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Device and inode together identify a folder whatever path or link led to it.
struct DirId {
    dev_t dev;
    ino_t ino;
};

std::vector<std::string> list_dir(const std::string &path) {
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        fail(errno, path);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent *entry = ::readdir(dir);
        if (!entry) {
            // Saved before closedir, which may overwrite errno.
            int err = errno;
            ::closedir(dir);
            if (err)
                fail(err, path);
            return names;
        }
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        names.emplace_back(n);
    }
}

void copy_tree_at(const std::string &src, const std::string &dst, std::vector<DirId> &path) {
    if (is_file(src)) {
        std::string head = split(dst).first;
        if (!head.empty() && !exists(head))
            make_dirs(head);
        copy_file(src, dst);
        return;
    }
    struct stat st;
    // A source that cannot be examined is skipped without an error.
    if (::stat(src.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // `path` holds the folders currently being descended, so a link back to one of them ends
        // in ELOOP instead of endless recursion. The entry is popped afterwards, so two sibling
        // links to one folder are both copied.
        for (const DirId &id : path)
            if (id.dev == st.st_dev && id.ino == st.st_ino)
                fail(ELOOP, src);
    }
    // Listed before dst is made: an unreadable source leaves no empty folder, and new entries in
    // dst cannot slip into the list.
    std::vector<std::string> names = list_dir(src);
    if (!is_dir(dst))
        make_dirs(dst);
    path.push_back({st.st_dev, st.st_ino});
    for (const std::string &name : names) {
        std::string s = join(src, name);
        std::string d = join(dst, name);
        if (is_dir(s))
            copy_tree_at(s, d, path);
        else
            copy_file(s, d);
    }
    path.pop_back();
}

// Refuses the folder `src` (`st`) when `dst`, or the folder that would hold
// it, is `src` or below it; the walk goes up by "..", so links count as the
// kernel resolves them. dst == src itself is left to the copy (SameFileError).
void refuse_copy_into_itself(const struct stat &st, const std::string &src, const std::string &dst) {
    std::string p = dst;
    bool missing = false;  // p is the nearest existing folder above a missing dst
    // With dst "a/b/c" and only "a" existing, p goes to "a/b" and then "a". A relative path that
    // runs out of parents continues from ".".
    while (!exists(p)) {
        std::string head = split(p).first;
        if (head == p || (head.empty() && p == "."))
            return;
        p = head.empty() ? std::string(".") : std::move(head);
        missing = true;
    }
    Fd dir;
    dir.fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0)
        return;
    struct stat at;
    if (::fstat(dir.fd, &at) != 0)
        return;
    for (bool first = true;; first = false) {
        // On the first round p is dst itself if it exists, and a match there is left for the copy
        // to judge. If dst is missing, p is already a folder above it and a match counts at once.
        if ((missing || !first) && at.st_dev == st.st_dev && at.st_ino == st.st_ino)
            throw FsError(FsError::Kind::into_self, 0, src, dst, true);
        Fd up;
        up.fd = ::openat(dir.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat parent;
        if (up.fd < 0 || ::fstat(up.fd, &parent) != 0)
            return;
        if (parent.st_dev == at.st_dev && parent.st_ino == at.st_ino)
            return;  // the root
        at = parent;
        // After the swap `up` owns the old descriptor and closes it at the end of the round, so
        // the climb holds at most two open.
        std::swap(dir.fd, up.fd);
    }
}

}  // namespace

// "a/b" gives {"a", "b"}, "a/b/" gives {"a/b", ""}, and "/x" gives {"/", "x"}: trailing slashes
// leave the head unless it consists of nothing else.
std::pair<std::string, std::string> split(const std::string &path) {
    auto cut = path.rfind('/');
    std::size_t i = cut == std::string::npos ? 0 : cut + 1;
    std::string head = path.substr(0, i);
    std::string tail = path.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return {head, tail};
}

// An absolute name replaces `dir` altogether.
std::string join(const std::string &dir, const std::string &name) {
    if (!name.empty() && name[0] == '/')
        return name;
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void make_dirs(const std::string &path) {
    // The chain of missing folders, innermost first, as os.makedirs recurses.
    struct Step {
        std::string path;
        bool dot_tail;  // "x/." exists once "x" does
    };
    std::vector<Step> chain;
    std::string cur = path;
    for (;;) {
        auto [head, tail] = split(cur);
        // "a/b/" has an empty tail, so it is split once more to find the real parent "a".
        if (tail.empty())
            std::tie(head, tail) = split(head);
        bool descend = !head.empty() && !tail.empty() && !exists(head);
        chain.push_back({cur, descend && tail == "."});
        if (!descend)
            break;
        cur = head;
    }
    // Runs from the outermost folder inwards, since mkdir needs an existing parent. For "a/b/c"
    // with only "a" present, the chain is {"a/b/c", "a/b"} and "a/b" is made first. An existing
    // target, at index 0, is still an error.
    for (std::size_t i = chain.size(); i-- > 0;) {
        if (chain[i].dot_tail)
            continue;
        if (::mkdir(chain[i].path.c_str(), 0777) != 0) {
            int err = errno;
            // A parent made meanwhile by someone else is fine.
            if (i > 0 && err == EEXIST)
                continue;
            fail(err, chain[i].path);
        }
    }
}

void copy_file(const std::string &src, const std::string &given_dst) {
    std::string dst = given_dst;
    if (is_dir(dst))
        dst = join(dst, split(src).second);

    struct stat ss, ds;
    bool have_src = ::stat(src.c_str(), &ss) == 0;
    bool have_dst = ::stat(dst.c_str(), &ds) == 0;
    // Has to be checked before the target is opened: O_TRUNC would empty the source if both names
    // mean one file.
    if (have_src && have_dst && ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino)
        throw FsError(FsError::Kind::same, 0, src, dst, true);
    // Opening a FIFO could block until another process opens its other end, so both sides are
    // checked up front.
    if (have_src && S_ISFIFO(ss.st_mode))
        throw FsError(FsError::Kind::special, 0, src);
    if (have_dst && S_ISFIFO(ds.st_mode))
        throw FsError(FsError::Kind::special, 0, dst);

    Fd in;
    in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        fail(errno, src);
    // Asks the open descriptor again, since the path may have come to name something else after
    // the first stat.
    if (::fstat(in.fd, &ss) != 0)
        fail(errno, src);
    if (S_ISDIR(ss.st_mode))
        fail(EISDIR, src);
    Fd out;
    out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0)
        fail(errno, dst);

    std::vector<char> buf(1 << 17);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail2(errno, src, dst);
        }
        if (n == 0)
            break;
        if (int err = fdio::write_all(out.fd, buf.data(), static_cast<std::size_t>(n)))
            fail2(err, src, dst);
    }
    // Times and mode of the source as it is after the read.
    if (::fstat(in.fd, &ss) != 0)
        fail(errno, src);
    struct timespec times[2] = {ss.st_atim, ss.st_mtim};
    // Set after the last write, because writing would move the modification time again.
    if (::futimens(out.fd, times) != 0)
        fail(errno, dst);
    // The mode given to open is reduced by the umask and ignored for an existing file, so the
    // source's bits are set explicitly.
    if (::fchmod(out.fd, ss.st_mode & 07777) != 0)
        fail(errno, dst);
    // Closed by hand because some file systems report a failed write only here.
    if (::close(out.release()) != 0)
        fail(errno, dst);
}

void copy_tree(const std::string &src, const std::string &dst) {
    struct stat st;
    if (::stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        refuse_copy_into_itself(st, src, dst);
    std::vector<DirId> path;
    copy_tree_at(src, dst, path);
}

void rename_path(const std::string &src, const std::string &dst) {
    // A missing source leaves no folder behind.
    struct stat st;
    // lstat does not follow links, so a dangling link can still be renamed.
    if (::lstat(src.c_str(), &st) != 0)
        fail2(errno, src, dst);
    auto [head, tail] = split(dst);
    if (!head.empty() && !tail.empty() && !exists(head))
        make_dirs(head);
    if (::rename(src.c_str(), dst.c_str()) != 0)
        fail2(errno, src, dst);
}

void write_file(const std::string &path, const std::string &data, bool append) {
    Fd out;
    // Without `append` an existing file is emptied at once, so a write that fails later does not
    // bring the old content back.
    out.fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (out.fd < 0)
        fail(errno, path);
    if (int err = fdio::write_all(out.fd, data.data(), data.size()))
        fail(err, path);
    if (::close(out.release()) != 0)
        fail(errno, path);
}

}  // namespace qt::fstree
