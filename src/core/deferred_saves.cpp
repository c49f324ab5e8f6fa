/*
 * Saves record files in the background so that callers need not wait for the disk. Each
 * DeferredFile carries its own list of operations, and the per-process Writer holds a queue of
 * files that have work. Its thread takes one operation from the front file, runs it unlocked, then
 * puts the file back at the end if more remain. One mutex guards the queue and the files' state.
 * Errors are stored on the file until wait or take_error collects them, and finish_writes drains
 * everything.
 */
#include "qtcore/deferred_saves.hpp"

#include "qtcore/record_file.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>

namespace qt::recfile {

// The returned handle is what erase and move_to_end need later, together with the same section.
LineStore::Handle LineStore::append(std::size_t section, std::string line) {
    auto &lines = sections_[section];
    return lines.insert(lines.end(), std::move(line));
}

void LineStore::erase(std::size_t section, Handle line) { sections_[section].erase(line); }

void LineStore::move_to_end(std::size_t section, Handle line) {
    auto &lines = sections_[section];
    // Splicing relinks the node without copying the line, so the caller's handle stays valid.
    lines.splice(lines.end(), lines, line);
}

std::string LineStore::content() const {
    std::size_t size = 0;
    for (const auto &lines : sections_)
        for (const auto &line : lines)
            size += line.size();
    std::string out;
    out.reserve(size);
    for (const auto &lines : sections_)
        for (const auto &line : lines)
            out += line;
    return out;
}

namespace {

bool in_rec_folder(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash < 3)
        return false;
    // Matches a parent folder named exactly "rec": "rec/x" and "a/rec/x" pass, "arec/x" does not.
    return path.compare(slash - 3, 3, "rec") == 0 && (slash == 3 || path[slash - 4] == '/');
}

void write_file(const std::string &path, const std::string &content) {
    std::unique_ptr<AtomicFile> file;
    try {
        file = std::make_unique<AtomicFile>(path);
    } catch (const std::system_error &) {
        // A missing folder is created for rec paths alone; elsewhere the first error reaches the
        // caller. The second attempt is not caught.
        if (!in_rec_folder(path))
            throw;
        ensure_dir(path.substr(0, path.rfind('/')));
        file = std::make_unique<AtomicFile>(path);
    }
    file->commit(content);
}

}  // namespace

// One thread writing the posted files of this library's books, one step of a
// file at a time, files taken in turn.
class Writer {
public:
    static Writer &get() {
        static Holder holder;
        // Threads do not survive a fork and the copied mutex may be locked, so a child process
        // starts with a new Writer.
        if (!holder.writer || holder.writer->pid_ != ::getpid())
            holder.writer = new Writer;  // a forked child's copy is left alone
        return *holder.writer;
    }

    void post(const std::shared_ptr<DeferredFile> &file, DeferredFile::Op op) {
        std::lock_guard lock(mutex_);
        own(*file);
        auto &ops = file->ops_;
        // The thread removes an operation before running it, so whatever is still in the list can
        // be replaced. A move queued in between stops the merge and keeps the order of writes
        // around it.
        if (op.content && !ops.empty() && ops.back().content && ops.back().path == op.path)
            ops.back() = std::move(op);  // not started: the newest content alone is written
        else
            ops.push_back(std::move(op));
        // A file sits in the queue at most once. While it is busy, run puts it back itself, which
        // keeps one file's operations in order.
        if (!file->queued_ && !file->busy_) {
            file->queued_ = true;
            queue_.push_back(file);
        }
        // Started on first use, and again by the first post after finish has joined the old
        // thread.
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    std::optional<std::system_error> wait(DeferredFile &file) {
        std::unique_lock lock(mutex_);
        own(file);
        // An empty list is not enough, since the last operation may still be running.
        changed_.wait(lock, [&] { return file.ops_.empty() && !file.busy_; });
        return take(file);
    }

    // Call with mutex_ held. After a fork, the operations inherited from the parent are dropped,
    // as the parent's own thread writes them.
    void own(DeferredFile &file) {
        if (file.pid_ != pid_) {
            file.ops_.clear();
            file.queued_ = file.busy_ = false;
            file.pid_ = pid_;
        }
    }

    // Call with mutex_ held. The swap clears the stored error, so it is reported once.
    std::optional<std::system_error> take(DeferredFile &file) {
        std::optional<std::system_error> error;
        error.swap(file.error_);
        return error;
    }

    void finish() {
        stop();
        std::lock_guard lock(mutex_);
        // Without this reset, a thread started by a later post would exit as soon as its queue
        // emptied.
        stopping_ = false;
    }

    std::mutex mutex_;

private:
    struct Holder {
        Writer *writer = nullptr;
        ~Holder() {
            // At exit the remaining writes are completed, but not in a forked child, which has no
            // such thread to join.
            if (writer && writer->pid_ == ::getpid())
                writer->stop();
        }
    };

    void stop() {
        {
            // The lock must be released before the join, because run needs it to finish.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                // Tested only when the queue is empty, so a stop still lets posted work complete.
                if (stopping_)
                    return;
                changed_.wait(lock);
                continue;
            }
            std::shared_ptr<DeferredFile> file = std::move(queue_.front());
            queue_.erase(queue_.begin());
            DeferredFile::Op op = std::move(file->ops_.front());
            file->ops_.pop_front();
            file->queued_ = false;
            file->busy_ = true;
            // Disk work runs unlocked, so callers can keep posting meanwhile.
            lock.unlock();
            std::optional<std::system_error> error;
            try {
                if (op.content)
                    write_file(op.path, *op.content);
                else
                    move_to_free_name(op.path, op.stem, op.ext);
            } catch (const std::system_error &e) {
                // A system error from a move is dropped; one from a write is kept for the caller.
                if (op.content)
                    error = e;
            } catch (const std::bad_alloc &) {
                error = std::system_error(ENOMEM, std::generic_category(), op.path);
            } catch (const std::exception &) {
                error = std::system_error(EIO, std::generic_category(), op.path);
            }
            lock.lock();
            file->busy_ = false;
            // The first error is kept until taken; later ones do not replace it.
            if (error && !file->error_)
                file->error_ = std::move(error);
            if (!file->ops_.empty()) {
                file->queued_ = true;
                queue_.push_back(std::move(file));
            }
            changed_.notify_all();
        }
    }

    const pid_t pid_ = ::getpid();
    std::condition_variable changed_;
    std::vector<std::shared_ptr<DeferredFile>> queue_;
    std::thread thread_;
    bool stopping_ = false;
};

void DeferredFile::post(const std::string &path, std::string content) {
    // The queue shares ownership, so the file outlives its pending work even if the caller lets
    // go. The object must already be held by a shared_ptr.
    Writer::get().post(shared_from_this(), Op{path, std::move(content), {}, {}});
}

void DeferredFile::post_move(const std::string &path, const std::string &stem, const std::string &ext) {
    Writer::get().post(shared_from_this(), Op{path, std::nullopt, stem, ext});
}

std::optional<std::system_error> DeferredFile::wait() { return Writer::get().wait(*this); }

void finish_writes() { Writer::get().finish(); }

// Does not wait, so writes still pending may fail after this returns.
std::optional<std::system_error> DeferredFile::take_error() {
    Writer &w = Writer::get();
    std::lock_guard lock(w.mutex_);
    return w.take(*this);
}

}  // namespace qt::recfile
