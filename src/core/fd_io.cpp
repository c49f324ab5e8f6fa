#include "qtcore/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace qt::fdio {

int write_all(int fd, const char *data, std::size_t size, std::size_t *written) {
    std::size_t done = 0;
    int err = 0;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        data += n;
        done += static_cast<std::size_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    if (written)
        *written = done;
    return err;
}

}  // namespace qt::fdio
