// Single-instance guard: a system-wide named marker held while the guard lives.
//
// The name comes from the real path of this module's file. The marker is an
// open-file-description lock on a file of that name under /dev/shm: every
// guard holds a shared lock; a guard that can take the exclusive lock first
// was the only one, any other finds that the marker existed already.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <nanobind/stl/string.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nb = nanobind;
using qt::kit::ClassDef;
using qt::kit::import;

namespace {

constexpr int kAlreadyExists = 183;  // the code a second holder of the name reads

[[noreturn]] void raise_errno(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}

std::string runtime_dir() {
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
        return "/dev/shm";
    return "/tmp";
}

int set_lock(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Opens (or creates) the marker and holds it; sets `existed` when another
// guard held it already. The directory is writable by everyone: a symbolic
// link is never followed, and the marker must be a regular file of this user
// (`foreign` is set when it is not).
int hold_marker(const std::string &path, bool &existed, bool &foreign) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        foreign = true;
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if (fd < 3) {  // keep the handle true as a value
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        ::close(fd);
        if (moved < 0) {
            errno = err;
            return -1;
        }
        fd = moved;
    }
    int err = set_lock(fd, F_WRLCK, false);
    if (err == 0) {
        existed = false;
        err = set_lock(fd, F_RDLCK, false);  // atomic downgrade
    } else if (err == EAGAIN || err == EACCES) {
        existed = true;
        err = set_lock(fd, F_RDLCK, true);  // another guard may be between its two steps
    }
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

QT_MODULE(lone_guard, m) {
    m.doc() = "loneguard: tells whether another process runs with the same guard.";
    nb::handle module = m;

    ClassDef guard(m, "loneguard");
    guard.def("__init__", [module](nb::handle self) {
        nb::object real = import("os.path").attr("realpath")(module.attr("__file__"));
        nb::object name = real.attr("replace")("\\", "_").attr("replace")("/", "_");
        nb::setattr(self, "mutexname", name);
        std::string path = runtime_dir() + "/" + nb::cast<std::string>(name) + ".lock";
        bool existed = false, foreign = false;
        int fd;
        {
            nb::gil_scoped_release release;
            fd = hold_marker(path, existed, foreign);
        }
        if (foreign) {
            PyErr_SetObject(PyExc_OSError,
                            nb::make_tuple(EPERM, "lock file is not a regular file owned by this user", path).ptr());
            throw nb::python_error();
        }
        if (fd < 0)
            raise_errno(path);
        nb::setattr(self, "mutex", nb::int_(fd));
        nb::setattr(self, "lasterror", nb::int_(existed ? kAlreadyExists : 0));
    });
    guard.def("aleradyrunning", [](nb::handle self) {
        return nb::bool_(self.attr("lasterror").equal(nb::int_(kAlreadyExists)));
    });
    guard.def("__del__", [](nb::handle self) {
        nb::object handle = nb::getattr(self, "mutex", nb::none());
        if (nb::bool_(handle)) {
            ::close(nb::cast<int>(handle));
            nb::setattr(self, "mutex", nb::int_(0));  // closed: a second call does nothing
        }
    });
    guard.finish();
}
