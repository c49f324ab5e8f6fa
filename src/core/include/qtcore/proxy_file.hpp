// The fetcher's proxy file: one literal mapping of quoted texts, read without
// evaluating anything, and its text with proxy passwords masked for logging.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qt::web {

struct ProxyFile {
    std::vector<std::pair<std::string, std::string>> entries;  // in file order
    std::string masked;  // the text as read, each value's password replaced by "***"
};

// `{ 'key' : "value" , ... }` with white space anywhere between the parts;
// keys and values quoted with single or double quotes, no backslash or line
// break inside. Nothing else is accepted (nullopt).
std::optional<ProxyFile> parse_proxy_file(std::string_view text);

// A proxy URL with the password of its user information replaced by "***".
std::string mask_password(std::string_view url);

}  // namespace qt::web
