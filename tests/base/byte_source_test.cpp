// Byte sources and sinks over memory and real files in a scratch folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/byte_source.h"
#include "base/file_bytes.h"
#include "support.h"

namespace base {
namespace {

// Gives its text a few bytes per read, and the end together with the last bytes.
class Dribble final : public ByteSource {
 public:
  // step caps the bytes given per read. If fail is set, it is reported with the last bytes in
  // place of the end.
  Dribble(std::string text, std::size_t step, std::optional<Error> fail = std::nullopt)
      : text_(std::move(text)), step_(step), fail_(std::move(fail)) {}
  ReadResult read(std::span<std::uint8_t> buf) override {
    // The smallest of buffer space, step and remaining text. Ten characters with a step of 3 and
    // enough room come out as 3, 3, 3 and 1; after that n is 0 and the end or the error is
    // reported again.
    std::size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    bool last = pos_ == text_.size();
    // Count and error travel in one result, so a caller has to take the n bytes before it acts on
    // the error.
    if (last && fail_) return ReadResult{n, false, fail_};
    return ReadResult{n, last, std::nullopt};
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
  std::optional<Error> fail_;
};

TEST(ByteSource, ReadFullAndReadAll) {
  struct Case {
    std::size_t step, buf;
    bool fails;
    std::size_t want_count;
    bool want_end;
  };
  // A buffer of 4 is full before the source runs out, so no end is reported. A buffer of 10 is
  // filled by the very read that carries the end, which must not be lost. A buffer of 20 stays
  // half empty, and the short count comes with the end.
  for (const Case& c : std::vector<Case>{{3, 4, false, 4, false},
                                         {3, 10, false, 10, true},
                                         {100, 20, false, 10, true},
                                         {3, 10, true, 10, false},
                                         {3, 4, true, 4, false}}) {
    SCOPED_TRACE(c.step * 100 + c.buf);
    Dribble src("0123456789", c.step, c.fails ? std::optional(Error("boom")) : std::nullopt);
    Bytes buf(c.buf);
    ReadResult r = read_full(src, buf);
    EXPECT_EQ(r.count, c.want_count);
    EXPECT_EQ(r.end, c.want_end);
    // The failure comes with the tenth byte, so filling four bytes never meets it.
    EXPECT_EQ(r.error.has_value(), c.fails && c.want_count == 10);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count)),
              std::string("0123456789").substr(0, c.want_count));
  }
  // No single read yields more than 7777 bytes, so read_all has to join many pieces.
  Dribble whole(std::string(200000, 'x'), 7777);
  auto all = read_all(whole);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200000u);
  // The three bytes arrive before or with the error, yet read_all gives only the error and no
  // partial data.
  Dribble broken("abc", 1, Error("boom"));
  auto none = read_all(broken);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "boom");

  Bytes data = to_bytes("hello");
  BytesSource mem(data);
  BytesSink sink;
  Bytes buf(3);
  // A 3-byte buffer makes "hello" take several reads. The bytes are written before r.end is
  // tested, because the end may come together with the last ones.
  for (;;) {
    ReadResult r = mem.read(buf);
    ASSERT_TRUE(sink.write(std::span(buf).first(r.count)));
    if (r.end) break;
  }
  EXPECT_EQ(to_string(sink.data()), "hello");
}

TEST(FileBytes, ReadWriteSeekAndErrors) {
  const test_support::TempDir temp("varnic-bytes");
  const std::string dir = temp.str();
  const std::string path = dir + "/f.bin";

  auto sink = FileSink::create(path, true);
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->write(to_bytes("0123456789")));
  // Writing after the seek replaces bytes in place and does not cut the file: "0123456789" becomes
  // "01ab456789", and reading from offset 1 later gives "1ab456789".
  ASSERT_TRUE((*sink)->seek(2));
  ASSERT_TRUE((*sink)->write(to_bytes("ab")));
  ASSERT_TRUE((*sink)->close());
  EXPECT_TRUE((*sink)->close());  // a second close does nothing
  EXPECT_FALSE((*sink)->write(to_bytes("x")));

  // create_new refuses a path that exists. The code "exists" lets a caller tell this case apart
  // without reading the message.
  auto again = FileSink::create_new(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "exists");
  EXPECT_EQ(again.error().text(), "open " + path + ": File exists");

  auto src = FileSource::open(path);
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->seek(1));
  auto rest = read_all(**src);
  ASSERT_TRUE(rest);
  EXPECT_EQ(to_string(*rest), "1ab456789");
  ASSERT_TRUE((*src)->close());
  // The earlier result serves as a non-empty buffer here; the read must fail because the source is
  // closed.
  ReadResult after = (*src)->read(*rest);
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->text(), "read " + path + ": Bad file descriptor");

  auto missing = FileSource::open(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir + "/none: No such file or directory");
  // Opening a folder for reading succeeds on Linux; the error appears only at the first read.
  auto folder = FileSource::open(dir);
  ASSERT_TRUE(folder);
  Bytes buf(4);
  ReadResult r = (*folder)->read(buf);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "read " + dir + ": Is a directory");

  // A new file gets 0666 less the umask, like any file a program creates.
  auto fresh = FileSink::create_new(dir + "/new.bin");
  ASSERT_TRUE(fresh);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/new.bin").c_str(), &st), 0);
  // umask returns the old mask only while setting a new one, so it is set to 0 and put back at
  // once. With a mask of 022 the expected mode is 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

}  // namespace
}  // namespace base
