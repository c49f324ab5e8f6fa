// The manga book tree: group ids, one-level directory creation and the
// listing of a chapter's page files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qt::books {

// The largest multiple of 1000 not above `id` (floor, also for negative ids).
std::int64_t group_id(std::int64_t id);

// A text usable as one path component below the tree: no "/" or NUL, and
// neither "." nor "..". The empty text passes (callers treat it as absent).
bool safe_component(std::string_view part);

// Creates exactly the directory `path` (its parent must exist). An existing
// directory, also one another process has just made, is success. Throws
// std::system_error with the errno otherwise.
void make_dir(const std::string &path);

// Names of the non-directory entries directly in `dir`, in listing order,
// without hidden names (leading "."), filtered on the suffix "." + `type`
// unless `type` is empty or "*". Empty when `dir` cannot be listed.
std::vector<std::string> list_files(const std::string &dir, std::string_view type);

}  // namespace qt::books
