// Plain file-descriptor I/O shared by the file helpers.
#pragma once

#include <cstddef>

namespace qt::fdio {

// write(2) until the whole buffer is out, again after EINTR; 0 or the errno.
// `written`, when given, counts the bytes that went out.
int write_all(int fd, const char *data, std::size_t size, std::size_t *written = nullptr);

// write_all at the end of a regular file; when it fails, the part that went
// out is cut off again, so the file ends as it did before. 0 or the errno.
int write_or_cut(int fd, const char *data, std::size_t size);

// Appends whole lines (`data` ends with a line feed) to the regular file open
// for reading and appending at `fd`: a partial last line the file ends with (a
// write cut short earlier; lines end at LF or CR) is dropped first, and a failed
// write leaves the file as it was. 0 or the errno.
int append_lines(int fd, const char *data, std::size_t size);

}  // namespace qt::fdio
