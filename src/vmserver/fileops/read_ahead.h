// An upload's walk, run ahead of the upload on a thread of its own, with each file's content
// read from the account there into memory, as far as a fixed budget of bytes allows. The
// request's thread takes the walk's visits in walk order and does every platform call as
// before; what it gains is that the account's reading of the next files goes on while it
// encrypts and sends the ones before (the platform client's pipeline overlaps these within a
// file, but a file's last chunk is sent only once it is read whole).
//
// At most `budget` bytes of content are held at once over all files (one read block more when
// the budget is smaller than a block), and at most `max_visits` visits wait to be taken. The
// walker reads one file at a time, to its end or until its content is closed, then walks on.
// Before it reads a file it asks the account for the file's record once more (`describe`), the
// record the upload takes the file's size from: asked on the request's thread, that request
// would wait behind the replies of the reading in flight on the same account session.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/byte_source.h"
#include "base/error.h"
#include "storage/files/file.h"

namespace vmserver::fileops {

namespace detail {
struct ReadAheadState;
}

// One file's content as the walker reads it. read() waits for bytes the walker has not read
// yet; close() drops what is held and tells the walker to stop reading the file. Read by one
// thread at a time, like every source; the walker fills it from its own.
class ReadAheadContent final : public base::ByteSource {
 public:
  ReadAheadContent(std::shared_ptr<detail::ReadAheadState> state, base::Result<storage::files::File> described);
  ~ReadAheadContent() override;

  // The file's record as the walker asked for it before reading the file.
  const base::Result<storage::files::File>& described() const { return described_; }
  // Waits until the walker has opened the file: its error when the account would not open it.
  base::Result<void> opened();
  base::ReadResult read(std::span<std::uint8_t> buf) override;
  base::Result<void> close() override;

 private:
  friend class ReadAhead;
  // With the state's lock held.
  void drop_locked();

  std::shared_ptr<detail::ReadAheadState> state_;
  const base::Result<storage::files::File> described_;
  // Guarded by the state's lock.
  bool opened_ = false;
  std::optional<base::Error> open_error_;
  std::deque<base::Bytes> blocks_;
  std::size_t front_offset_ = 0;  // bytes of blocks_.front() already read
  std::size_t held_ = 0;          // bytes in blocks_ not yet read
  bool end_ = false;
  std::optional<base::Error> error_;
  bool closed_ = false;
};

class ReadAhead {
 public:
  struct Visit {
    std::string path;
    storage::files::File info;
    std::string parent_key;                     // as the walk knew the entry's parent
    std::shared_ptr<ReadAheadContent> content;  // the file's content; null for a folder
  };
  // What the walk hands on for each entry: the path, its record, its parent key, and whether
  // its content is to be read ahead. An error back ends the walk (the reader has stopped).
  using Emit = std::function<base::Result<>(std::string path, storage::files::File info, std::string parent_key,
                                            bool read_content)>;
  using Walk = std::function<base::Result<>(const Emit& emit)>;
  using Open = std::function<base::Result<std::unique_ptr<base::ByteSource>>(const std::string& path)>;
  using Describe = std::function<base::Result<storage::files::File>(const std::string& path)>;

  // Starts the walk at once; when no thread can be started for it, the walk ends at once with
  // that error as its result.
  ReadAhead(Describe describe, Open open, Walk walk, std::size_t budget, std::size_t max_visits);
  // Stops the walk, drops what is read ahead and not taken, and waits for the walker.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next visit in walk order, waiting for the walker; nullopt once the walk has ended and
  // every visit was taken.
  std::optional<Visit> next();
  // The walk's own result, once next() has given nullopt.
  base::Result<> result() const;

 private:
  void run_walk();
  void fill(ReadAheadContent& content, const std::string& path);

  Describe describe_;
  Open open_;
  Walk walk_;
  std::shared_ptr<detail::ReadAheadState> state_;
  std::thread walker_;
};

}  // namespace vmserver::fileops
