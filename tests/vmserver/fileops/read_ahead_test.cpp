// The upload's walk run ahead: visits in walk order, contents whole and in order, the byte
// budget held however slowly the contents are taken, and errors where the account gave them.
#include "vmserver/fileops/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using vmserver::fileops::ReadAhead;

// Serves files of patterned bytes and keeps count of what it has handed out.
class Account {
 public:
  // How one file behaves: it may refuse to open, or break off at an offset after its earlier bytes
  // were served.
  struct Script {
    std::size_t size = 0;
    bool fail_open = false;
    std::optional<std::size_t> fail_at;  // the read that reaches this offset fails there
  };
  void add(const std::string& path, std::size_t size, bool fail_open = false,
           std::optional<std::size_t> fail_at = std::nullopt) {
    files_[path] = Script{size, fail_open, fail_at};
  }

  // The name is set to the path, so a test can tell that a description belongs to its visit.
  ReadAhead::Describe describer() {
    return [](const std::string& path) -> base::Result<storage::files::File> {
      storage::files::File f;
      f.name = path;
      return f;
    };
  }
  // The file table is filled before the walk starts and only read afterwards, so it needs no lock.
  // A refused open is not counted, which keeps the opened and closed counts comparable. Every file
  // in a walk must have been added, as at() throws for an unknown path.
  ReadAhead::Open opener() {
    return [this](const std::string& path) -> base::Result<std::unique_ptr<base::ByteSource>> {
      const auto& s = files_.at(path);
      if (s.fail_open) return base::fail("cannot open " + path);
      ++opened_sources;
      return std::unique_ptr<base::ByteSource>(new Source(*this, path, s));
    };
  }
  // The order is copied into the walk, but the account is held by pointer and must outlive the
  // ReadAhead that runs it.
  ReadAhead::Walk walk(std::vector<std::string> order) {
    return [this, order](const ReadAhead::Emit& emit) -> base::Result<> {
      for (const auto& path : order) {
        storage::files::File info;
        info.name = path;
        // A trailing slash marks a folder, which is emitted without content.
        const bool folder = path.back() == '/';
        info.type = folder ? "directory" : "file";
        // A failed emit ends the walk at once; this is how a stopped reader stops it.
        if (auto r = emit(path, info, "parent of " + path, !folder); !r) return r;
      }
      // A set error is reported only after all the paths were emitted, like a listing that fails
      // at its end.
      return walk_error_ ? base::Result<>(base::fail(*walk_error_)) : base::Result<>();
    };
  }
  void end_walk_with(std::string error) { walk_error_ = std::move(error); }

  // A byte depends on its offset and on the length of the path: offset 2 of "a/one" gives (262 +
  // 35) & 0xff = 41. As 131 is odd, the pattern repeats only every 256 bytes, so most shifts show.
  // Paths of equal length share a pattern.
  static std::uint8_t byte_at(const std::string& path, std::size_t i) {
    return static_cast<std::uint8_t>((i * 131 + path.size() * 7) & 0xff);
  }

  // Bytes handed out by the sources; `taken` counts those that reached the test through drain().
  // The largest difference seen is what the budget test checks.
  std::atomic<std::size_t> served{0};
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> most_outstanding{0};
  std::atomic<int> opened_sources{0};
  std::atomic<int> closed_sources{0};
  std::mutex mu;
  std::map<std::string, std::size_t> served_of;  // guarded by mu

 private:
  class Source final : public base::ByteSource {
   public:
    Source(Account& a, std::string path, Script s) : a_(a), path_(std::move(path)), s_(s) {}
    base::ReadResult read(std::span<std::uint8_t> buf) override {
      base::ReadResult r;
      std::size_t n = std::min(buf.size(), s_.size - pos_);
      // Shortens the read to stop at the failing offset. With a 64 KiB buffer and a failure at 2
      // MiB + 3, the 33rd read gives 3 bytes and the error together.
      if (s_.fail_at && pos_ + n >= *s_.fail_at) n = *s_.fail_at - pos_;
      for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(path_, pos_ + i);
      pos_ += n;
      r.count = n;
      if (s_.fail_at && pos_ == *s_.fail_at) {
        r.error = base::Error("account broke off " + path_);
      } else {
        // The end comes together with the last bytes, and an empty file reports it on its first
        // read with a count of 0.
        r.end = pos_ == s_.size;
      }
      const std::size_t served = a_.served += n;
      const std::size_t outstanding = served - a_.taken.load();
      std::size_t most = a_.most_outstanding.load();
      // Raises the stored maximum. A failed exchange loads the current value into `most`, so the
      // loop stops once another thread has stored one at least as high.
      while (outstanding > most && !a_.most_outstanding.compare_exchange_weak(most, outstanding)) {
      }
      std::lock_guard lock(a_.mu);
      a_.served_of[path_] += n;
      return r;
    }
    base::Result<void> close() override {
      ++a_.closed_sources;
      return {};
    }

   private:
    Account& a_;
    std::string path_;
    Script s_;
    std::size_t pos_ = 0;
  };

  std::map<std::string, Script> files_;
  std::optional<std::string> walk_error_;
};

// Reads a content to its end in pieces of `piece` bytes; checks every byte.
struct Drained {
  std::size_t bytes = 0;
  bool intact = true;
  std::optional<base::Error> error;
};
Drained drain(Account& account, vmserver::fileops::ReadAheadContent& content, const std::string& path,
              std::size_t piece = 64 * 1024) {
  Drained d;
  std::vector<std::uint8_t> buf(piece);
  while (true) {
    auto r = content.read(buf);
    for (std::size_t i = 0; i < r.count; ++i) {
      if (buf[i] != Account::byte_at(path, d.bytes + i)) d.intact = false;
    }
    d.bytes += r.count;
    // Counted as soon as the piece arrives, and before the error is looked at, because an error
    // can come with the last bytes.
    account.taken += r.count;
    if (r.error) {
      d.error = r.error;
      return d;
    }
    if (r.end) return d;
  }
}

constexpr std::size_t kMiB = 1 << 20;

TEST(ReadAhead, VisitsComeInWalkOrderWithWholeContentsAndTheBudgetHolds) {
  Account account;
  const std::vector<std::string> order = {"a/", "a/one", "a/b/", "a/b/two", "a/three", "empty"};
  account.add("a/one", 3 * kMiB + 5);
  account.add("a/b/two", 7 * kMiB);
  account.add("a/three", 100);
  account.add("empty", 0);
  // Smaller than two of the files, so the walker cannot hold them whole and has to wait for the
  // reader again and again.
  const std::size_t budget = 1 * kMiB;
  ReadAhead ahead(account.describer(), account.opener(), account.walk(order), budget, 4);
  std::vector<std::string> seen;
  while (auto v = ahead.next()) {
    seen.push_back(v->path);
    EXPECT_EQ(v->parent_key, "parent of " + v->path);
    if (v->path.back() == '/') {
      EXPECT_FALSE(v->content);
      continue;
    }
    ASSERT_TRUE(v->content);
    ASSERT_TRUE(v->content->described());
    EXPECT_EQ(v->content->described()->name, v->path);
    ASSERT_TRUE(v->content->opened());
    auto d = drain(account, *v->content, v->path);
    EXPECT_FALSE(d.error) << d.error->text();
    EXPECT_TRUE(d.intact) << v->path;
    // The walker may already be reading the next file and changing this map.
    std::lock_guard lock(account.mu);
    EXPECT_EQ(d.bytes, account.served_of[v->path]) << v->path;
  }
  EXPECT_TRUE(ahead.result());
  EXPECT_EQ(seen, order);
  // 3 MiB + 5, 7 MiB, 100 and 0 bytes.
  EXPECT_EQ(account.served.load(), 10 * kMiB + 105);
  // What the walker holds, plus one piece on its way to the reader.
  EXPECT_LE(account.most_outstanding.load(), budget + 64 * 1024);
  // One source for each of the four files, the empty one included; the folders open none.
  EXPECT_EQ(account.closed_sources.load(), 4);
}

TEST(ReadAhead, TheNextFileIsReadWhileTheOneBeforeIsStillTaken) {
  Account account;
  account.add("first", 2 * kMiB);
  account.add("second", 1 * kMiB);
  // The budget of 8 MiB holds both files, 3 MiB together, so the second visit can arrive while the
  // first is still untouched.
  ReadAhead ahead(account.describer(), account.opener(), account.walk({"first", "second"}), 8 * kMiB, 64);
  auto first = ahead.next();
  ASSERT_TRUE(first);
  // Nothing of the first file is taken yet: the walker reads it, then the second, within the
  // budget, and hands the second visit on.
  auto second = ahead.next();
  ASSERT_TRUE(second);
  // Taken in reverse order, to show that the two contents do not depend on each other.
  auto d2 = drain(account, *second->content, "second");
  EXPECT_EQ(d2.bytes, 1 * kMiB);
  auto d1 = drain(account, *first->content, "first");
  EXPECT_EQ(d1.bytes, 2 * kMiB);
  EXPECT_TRUE(d1.intact && d2.intact);
  EXPECT_FALSE(ahead.next());
}

TEST(ReadAhead, ErrorsArriveWhereTheAccountGaveThem) {
  Account account;
  account.add("unopenable", 10, true);
  account.add("broken", 3 * kMiB, false, 2 * kMiB + 3);
  account.add("fine", 10);
  account.end_walk_with("listing failed");
  ReadAhead ahead(account.describer(), account.opener(), account.walk({"unopenable", "broken", "fine"}), 1 * kMiB, 64);

  auto v = ahead.next();
  ASSERT_TRUE(v);
  // A file that cannot be opened still gets its visit. The error is found through opened(), and
  // the walk goes on to the next file.
  auto opened = v->content->opened();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "cannot open unopenable");

  v = ahead.next();
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->content->opened());
  auto d = drain(account, *v->content, "broken");
  EXPECT_EQ(d.bytes, 2 * kMiB + 3) << "the bytes before the failure arrive";
  EXPECT_TRUE(d.intact);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->text(), "account broke off broken");

  v = ahead.next();
  ASSERT_TRUE(v);
  EXPECT_EQ(drain(account, *v->content, "fine").bytes, 10u);
  // next() gives nothing both at a normal end and after a failed walk; only result() tells the two
  // apart.
  EXPECT_FALSE(ahead.next());
  auto walked = ahead.result();
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text(), "listing failed");
}

TEST(ReadAhead, AClosedContentStopsItsReadingAndAStoppedWalkLeavesNothingRunning) {
  Account account;
  // Far larger than the budget of 1 MiB, so the walker cannot have finished this file when its
  // content is closed.
  account.add("big", 64 * kMiB);
  account.add("after", 5);
  account.add("never", 5);
  {
    // Leaving the block destroys the ReadAhead with the walk unfinished, and the counts are
    // compared only after that.
    ReadAhead ahead(account.describer(), account.opener(), account.walk({"big", "after", "never"}), 1 * kMiB, 1);
    auto big = ahead.next();
    ASSERT_TRUE(big);
    std::vector<std::uint8_t> buf(4096);
    ASSERT_GT(big->content->read(buf).count, 0u);
    ASSERT_TRUE(big->content->close());
    EXPECT_TRUE(big->content->read(buf).error) << "a closed content reads no more";
    // The walker stops reading the big file and walks on to the next.
    auto after = ahead.next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->path, "after");
    // Declared after `ahead`, so the lock is released before the ReadAhead is destroyed; a source
    // still in a read needs this mutex to finish.
    std::lock_guard lock(account.mu);
    EXPECT_LT(account.served_of["big"], 64 * kMiB);
  }
  // The walk was stopped before "never" was taken; every reader it opened is closed.
  EXPECT_EQ(account.closed_sources.load(), account.opened_sources.load());
}

}  // namespace
