// Plain file-descriptor I/O shared by the file helpers.
#pragma once

#include <cstddef>

namespace qt::fdio {

// write(2) until the whole buffer is out, again after EINTR; 0 or the errno.
// `written`, when given, counts the bytes that went out.
int write_all(int fd, const char *data, std::size_t size, std::size_t *written = nullptr);

}  // namespace qt::fdio
