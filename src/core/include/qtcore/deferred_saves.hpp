// Record files kept as lines in memory and written by a background thread.
//
// A LineStore holds the lines of one file, in sections written one after the
// other; a line is changed, added at the end of its section or dropped in
// constant time. A DeferredFile is a file written by the writer thread:
// post() hands it a content, and the writer writes the newest content posted
// (atomically, as AtomicFile does); post_move() moves the file once what was
// posted before is written. wait() returns once what is posted is done and
// answers the first failure since the last answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qt::recfile {

class LineStore {
public:
    using Handle = std::list<std::string>::iterator;

    explicit LineStore(std::size_t sections) : sections_(sections) {}

    Handle append(std::size_t section, std::string line = {});
    void erase(std::size_t section, Handle line);
    // Moves a line to the end of its section.
    void move_to_end(std::size_t section, Handle line);
    // Every line, section after section.
    std::string content() const;

private:
    std::vector<std::list<std::string>> sections_;
};

class DeferredFile : public std::enable_shared_from_this<DeferredFile> {
public:
    // Hands `content` to the writer for `path` (an absolute path; a file
    // directly in a folder named "rec" makes its folder when missing); a
    // content posted before and not written yet is dropped, unless a move
    // follows it.
    void post(const std::string &path, std::string content);
    // After what is posted, moves `path` as move_to_free_name(path, stem, ext)
    // does (absolute paths; a failed move is ignored).
    void post_move(const std::string &path, const std::string &stem, const std::string &ext);
    // Waits until what is posted is done, then answers the first failure
    // since the last answer (and forgets it).
    std::optional<std::system_error> wait();
    // The first failure since the last answer, without waiting; forgotten too.
    std::optional<std::system_error> take_error();

private:
    friend class Writer;
    struct Op {
        std::string path;
        std::optional<std::string> content;  // none: a move
        std::string stem, ext;
    };
    // Guarded by the writer's lock:
    std::deque<Op> ops_;
    bool queued_ = false, busy_ = false;
    int pid_ = 0;  // the process of ops_: a forked child leaves its parent's to the parent
    std::optional<std::system_error> error_;
};

// Returns once the writer has done what the files of this process posted; its
// thread ends (a later post starts it again). For the end of the process.
void finish_writes();

// The shortest time between two snapshots of a book handed to the writer.
inline constexpr std::chrono::milliseconds kDeferredInterval{50};

}  // namespace qt::recfile
