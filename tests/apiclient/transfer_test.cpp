// Encrypted chunked uploads and downloads against tests/tools/fake_platform.py, which keeps the
// chunks it receives and checks each chunk request's multipart form. Chunks are opened with the
// openssl command, downloads compared with cmp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "apiclient/client_impl.h"
#include "base/bytes.h"
#include "base/file_bytes.h"
#include "base/hex.h"
#include "crypto/aes_cbc.h"
#include "crypto/random.h"
#include "apiclient/test_support.h"

namespace apiclient {
namespace {

using apiclient_test::FakePlatform;
using apiclient_test::logged_cookie;
using apiclient_test::read_file;
using apiclient_test::request_lines;
using apiclient_test::run;
using apiclient_test::TempDir;
using apiclient_test::write_file;

// Runs whole uploads and downloads through a real client against one fake platform process and
// compares the results with openssl, cmp and the platform's request log. A test usually creates a
// file record, clears the log so that only the transfer's requests count, uploads a scratch file,
// and then looks at stored chunks, progress events and the folder. Progress arrives over a channel
// drained by a second thread, so a transfer must close its channel before the events can be read.
// The platform's settings and log are shared and are reset before a test, while the client, key
// and folder are new. The small chunk size is a multiple of 16, so a full chunk grows by exactly
// 32 bytes.
constexpr std::int64_t kChunk = 1024;

std::string hex(const base::Bytes& b) { return base::to_hex(b); }

base::Bytes random_bytes(std::size_t n) { return *crypto::random_bytes(n); }

// Collects every event of a transfer on its own thread until the channel closes.
template <typename Event>
class EventLog {
 public:
  // The thread uses the channel and the event list at once, which works because members are built
  // in declaration order and the thread is declared last. The callback is copied into the thread
  // and runs there, so what it captures by reference must outlive this object.
  explicit EventLog(std::function<void(const Event&)> on_event = {})
      : channel(std::make_shared<base::Channel<Event>>()), thread_([this, on_event] {
          // Ends when recv gives nothing, after the channel is closed. The callback comes before
          // the move, since the event's contents are gone from e afterwards.
          while (auto e = channel->recv()) {
            if (on_event) on_event(*e);
            events_.push_back(std::move(*e));
          }
        }) {}
  // Waits for the close; the events in arrival order.
  const std::vector<Event>& events() {
    // Joining first means the list is no longer being written when the reference is handed out.
    // This blocks for good if nobody closes the channel. A second call skips the join and gives
    // the same list.
    if (thread_.joinable()) thread_.join();
    return events_;
  }
  std::shared_ptr<base::Channel<Event>> channel;

 private:
  std::vector<Event> events_;
  // Must stay the last member: it is then destroyed first, and its destructor waits for the loop
  // before the list and the channel go away. The loop ignores stop requests, so this too needs a
  // closed channel.
  std::jthread thread_;
};

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakePlatform();
    ASSERT_TRUE(fake_->ok());
  }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // Checked again for each test, so that a platform that did not come up or has gone away is
    // reported here and not as a puzzling transfer error.
    ASSERT_TRUE(fake_->ok());
    fake_->reset_log();
    // Sets the chunk size that new file records get. It also undoes the larger sizes that some
    // tests leave behind.
    fake_->configure(R"({"chunkSize":)" + std::to_string(kChunk) + "}");
    Options o;
    o.base_url = fake_->base_url();
    auto c = clientImpl::create(o);
    ASSERT_TRUE(c) << c.error().text();
    client_ = std::move(*c);
    // 32 bytes make this an AES-256 key, which the openssl commands below count on.
    key_ = random_bytes(32);
  }

  // A platform file record for `size` bytes.
  FileInfo create(std::int64_t size) {
    NewFileSpec file;
    file.name = "data.bin";
    file.size = size;
    auto info = client_->create_file(file, session());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // a record. On failure the caller gets an empty one.
    EXPECT_TRUE(info) << info.error().text();
    return info ? *info : FileInfo{};
  }
  static RequestOpts session() {
    RequestOpts o;
    o.session = "s1";
    return o;
  }
  // Uploads `content` from a file; the result and the events.
  TransferResult upload(const FileInfo& info, const std::string& content, std::vector<FileUploadEvent>* events,
                        const base::Bytes* key = nullptr) {
    // The file stays in the folder after the call, and later cmp commands use it as the expected
    // content.
    write_file(dir_.file("source.bin"), content);
    EventLog<FileUploadEvent> log;
    UploadFileOpts o;
    o.request_opts = session();
    o.file_info = info;
    o.file_path = dir_.file("source.bin");
    o.key = key ? *key : key_;
    o.progress = log.channel;
    o.close_progress = true;
    TransferResult r = client_->upload_file(o);
    // Even a caller that wants no events waits for the channel to close, so a transfer that
    // forgets to close it hangs here and does not go unnoticed.
    if (events) *events = log.events();
    else log.events();
    return r;
  }
  // Fills in both the record and its id. Tests that want the client to look the record up clear
  // file_info and leave the id.
  DownloadFileOpts download_opts(const FileInfo& info, const std::string& target) {
    DownloadFileOpts o;
    o.request_opts = session();
    o.file_info = info;
    o.file_id = info.id;
    o.file_path = target;
    o.key = key_;
    return o;
  }
  // Names in the scratch folder, to see that no temporary file is left behind.
  std::vector<std::string> folder() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  static FakePlatform* fake_;
  TempDir dir_;
  std::unique_ptr<Client> client_;
  base::Bytes key_;
};

FakePlatform* TransferTest::fake_ = nullptr;

TEST_F(TransferTest, UploadSendsEachChunkEncryptedAndDownloadGivesTheSameBytes) {
  // 3 * 1024 + 512 = 3584 bytes, so there are three full chunks and a half one.
  const std::string content = base::to_string(random_bytes(3 * kChunk + kChunk / 2));
  FileInfo info = create(static_cast<std::int64_t>(content.size()));
  ASSERT_EQ(info.chunks, 4);
  fake_->reset_log();

  std::vector<FileUploadEvent> events;
  TransferResult up = upload(info, content, &events);
  ASSERT_TRUE(up.ok()) << up.error->text();
  EXPECT_EQ(up.count, 4);

  auto log = fake_->requests();
  ASSERT_EQ(request_lines(log), (std::vector<std::string>{"PUT /files/" + info.id + "/0", "PUT /files/" + info.id + "/1",
                                                          "PUT /files/" + info.id + "/2", "PUT /files/" + info.id + "/3"}));
  for (const auto& r : log) {
    EXPECT_EQ(r.find("query")->as_string(), "");
    EXPECT_EQ(logged_cookie(r), "VN_AUTH=s1");
    EXPECT_TRUE(r.find("contentType")->as_string().starts_with("multipart/form-data; boundary="));
  }

  // Each stored chunk is IV || AES-256-CBC of its slice, as openssl reads it.
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    http::ClientResponse chunk = fake_->get("/files/" + info.id + "/" + std::to_string(n));
    ASSERT_EQ(chunk.status, 200);
    // substr stops at the end of the content, so the same expression gives 1024 bytes for the
    // first three chunks and 512 for the last.
    std::string slice = content.substr(static_cast<std::size_t>(n * kChunk), kChunk);
    // The extra 32 bytes are a 16-byte IV and a whole block of padding, which CBC adds when the
    // length is already a multiple of 16: 1024 becomes 1056 and 512 becomes 544.
    EXPECT_EQ(chunk.body.size(), slice.size() + 32);
    // The first 16 bytes are the IV and go on the command line. Leaving them in the file would
    // make openssl decrypt them as a block of data.
    write_file(dir_.file("ct.bin"), chunk.body.substr(16));
    run(dir_.path(), "openssl enc -d -aes-256-cbc -K " + hex(key_) + " -iv " +
                         hex(base::to_bytes(chunk.body.substr(0, 16))) + " -in ct.bin -out pt.bin");
    EXPECT_EQ(read_file(dir_.file("pt.bin")), slice);
  }

  ASSERT_EQ(events.size(), 4u);
  std::int64_t sent_bytes = 0;
  // A successful upload reports once per chunk, at the send. The running totals stop at the
  // event's own chunk: the third event says 3 chunks read, even if reading has already gone
  // further.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const FileUploadEvent& e = events[i];
    EXPECT_EQ(e.type, FileUploadSend);
    EXPECT_EQ(e.chunk_num, static_cast<std::int64_t>(i));
    EXPECT_EQ(e.file_id, info.id);
    EXPECT_FALSE(e.error.has_value());
    sent_bytes += e.chunk_stats.sent.bytes;
    EXPECT_EQ(e.file_stats.chunks_sent, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(e.file_stats.bytes_sent, sent_bytes);
    EXPECT_EQ(e.file_stats.read.chunks, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(events.back().file_stats.bytes_read, static_cast<std::int64_t>(content.size()));
  // Sent bytes count the encrypted form: 3 * 1056 + 544 = 3712, against 3584 bytes read. The
  // difference is 32 for each of the four chunks.
  EXPECT_EQ(sent_bytes, 3 * (kChunk + 32) + kChunk / 2 + 32);

  // Download into a path that holds an older file: replaced only once complete.
  write_file(dir_.file("copy.bin"), "older");
  EventLog<FileDownloadEvent> dlog;
  DownloadFileOpts d = download_opts(info, dir_.file("copy.bin"));
  d.progress = dlog.channel;
  d.close_progress = true;
  TransferResult down = client_->download_file(d);
  ASSERT_TRUE(down.ok()) << down.error->text();
  EXPECT_EQ(down.count, 4);
  run(dir_.path(), "cmp source.bin copy.bin");
  const auto& devents = dlog.events();
  ASSERT_EQ(devents.size(), 4u);
  EXPECT_EQ(devents.back().type, FileDownloadWritten);
  EXPECT_EQ(devents.back().file_stats.chunks_written, 4);
  EXPECT_EQ(devents.back().file_stats.bytes_written, static_cast<std::int64_t>(content.size()));
  // No temporary name may remain next to the finished copy. stderr.txt belongs to the commands
  // started through run; folders of tests that start none do not have it.
  EXPECT_EQ(folder(), (std::vector<std::string>{"copy.bin", "ct.bin", "pt.bin", "source.bin", "stderr.txt"}));
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("copy.bin").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The download must have the mode of an ordinary new file, for example 0644 under a mask of 022,
  // and not the 0600 that mkstemp gives a temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Chunks of hundreds of KiB are encrypted in pieces while their first bytes already go out:
// whatever the piece boundaries, every chunk is still one CBC chain that openssl decrypts.
TEST_F(TransferTest, LargeChunksDecryptAsOneChainWhereverThePiecesEnd) {
  constexpr std::int64_t kPiece = 256 << 10;
  struct Case {
    std::int64_t chunk_size;
    std::int64_t size;
  };
  const Case cases[] = {
      {3 * kPiece, 2 * 3 * kPiece + 16},  // whole pieces, then one block
      {3 * kPiece + 5, 3 * kPiece + 5 + kPiece + 1},  // a 5-byte last piece, then a piece and a byte
      {kPiece + 15, kPiece + 15},  // one chunk, a last piece short of a block
      {kPiece - 1, 2 * kPiece},  // below one piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk_size);
    // Has to come before create, because the size is fixed in the record. The check on
    // info.chunk_size below makes sure that it took effect.
    fake_->configure(R"({"chunkSize":)" + std::to_string(c.chunk_size) + "}");
    const std::string content = base::to_string(random_bytes(static_cast<std::size_t>(c.size)));
    FileInfo info = create(c.size);
    ASSERT_EQ(info.chunk_size, c.chunk_size);
    std::vector<FileUploadEvent> events;
    TransferResult up = upload(info, content, &events);
    ASSERT_TRUE(up.ok()) << up.error->text();
    ASSERT_EQ(up.count, info.chunks);
    for (std::int64_t n = 0; n < info.chunks; ++n) {
      SCOPED_TRACE(n);
      http::ClientResponse chunk = fake_->get("/files/" + info.id + "/" + std::to_string(n));
      ASSERT_EQ(chunk.status, 200);
      const std::string slice = content.substr(static_cast<std::size_t>(n * c.chunk_size),
                                               static_cast<std::size_t>(c.chunk_size));
      // The IV plus the padded slice. Padding adds 1 to 16 bytes, so the block count is size / 16
      // + 1 even for whole blocks: a 16-byte slice takes 16 + 32 = 48 bytes. Padding added at the
      // end of a piece, and not only at the end of the chunk, would make this longer.
      EXPECT_EQ(chunk.body.size(), 16 + (slice.size() / 16 + 1) * 16);
      write_file(dir_.file("ct.bin"), chunk.body.substr(16));
      run(dir_.path(), "openssl enc -d -aes-256-cbc -K " + hex(key_) + " -iv " +
                           hex(base::to_bytes(chunk.body.substr(0, 16))) + " -in ct.bin -out pt.bin");
      // Compared as a bool so that a failure does not print hundreds of KiB of binary data.
      EXPECT_EQ(read_file(dir_.file("pt.bin")) == slice, true);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().file_stats.bytes_read, c.size);
    EXPECT_EQ(events.back().file_stats.chunks_encrypted, info.chunks);
  }
}

TEST_F(TransferTest, ChunkBoundaries) {
  struct Case {
    std::int64_t size;
    std::vector<std::int64_t> sent_lengths;
  };
  // An empty file sends nothing. One byte is padded to 16 and gets the IV, so 32 bytes go out.
  // Exact multiples of the chunk size must not be followed by an extra empty chunk.
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {32}}, {kChunk, {kChunk + 32}}, {2 * kChunk, {kChunk + 32, kChunk + 32}}}) {
    SCOPED_TRACE(c.size);
    fake_->reset_log();
    FileInfo info = create(c.size);
    // The second reset drops the request that created the record, so the count below holds chunk
    // requests alone.
    fake_->reset_log();
    std::vector<FileUploadEvent> events;
    const std::string content = base::to_string(random_bytes(static_cast<std::size_t>(c.size)));
    TransferResult up = upload(info, content, &events);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up.count, static_cast<std::int64_t>(c.sent_lengths.size()));
    ASSERT_EQ(events.size(), c.sent_lengths.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].chunk_stats.sent.bytes, c.sent_lengths[i]);
    EXPECT_EQ(fake_->requests().size(), c.sent_lengths.size());

    // A record with no chunks still makes an empty file.
    TransferResult down = client_->download_file(download_opts(info, dir_.file("copy.bin")));
    ASSERT_TRUE(down.ok()) << down.error->text();
    run(dir_.path(), "cmp source.bin copy.bin");
  }
}

TEST_F(TransferTest, FailingChunkStopsTheTransferWithThePlatformError) {
  const std::string content = base::to_string(random_bytes(4 * kChunk));
  FileInfo info = create(4 * kChunk);
  // A complete upload first, so all four chunks are stored and the download below can fail only at
  // the chunk whose reply is replaced.
  ASSERT_TRUE(upload(info, content, nullptr).ok());

  fake_->set_reply("PUT", "/files/" + info.id + "/2", 404, R"({"error":"not-found","message":"gone"})");
  std::vector<FileUploadEvent> events;
  TransferResult up = upload(info, content, &events);
  ASSERT_FALSE(up.ok());
  // Counts the chunks that got through before the failure, here 0 and 1.
  EXPECT_EQ(up.count, 2);
  auto er = ErrorResponse::find(*up.error);
  ASSERT_TRUE(er);
  EXPECT_EQ(er->status_code(), 404);
  EXPECT_EQ(er->error_code(), "not-found");
  // At least three, since the check does not depend on how many events follow the failing one. The
  // event at index 2 must be the failed send of chunk 2.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2].type, FileUploadSend);
  EXPECT_EQ(events[2].chunk_num, 2);
  EXPECT_TRUE(events[2].error.has_value());

  // The same on the way down: the old file stays, no partial file is left.
  fake_->set_reply("GET", "/files/" + info.id + "/2", 500, R"({"error":"broken","message":"disk"})");
  write_file(dir_.file("copy.bin"), "older");
  EventLog<FileDownloadEvent> dlog;
  DownloadFileOpts d = download_opts(info, dir_.file("copy.bin"));
  d.progress = dlog.channel;
  d.close_progress = true;
  TransferResult down = client_->download_file(d);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.count, 2);
  er = ErrorResponse::find(*down.error);
  ASSERT_TRUE(er);
  EXPECT_EQ(er->status_code(), 500);
  EXPECT_EQ(er->error(), "disk");
  const auto& devents = dlog.events();
  ASSERT_EQ(devents.size(), 3u);
  // The type names the stage that failed. Chunks 0 and 1 were reported as written, and chunk 2
  // stopped at the fetch.
  EXPECT_EQ(devents[2].type, FileDownloadFetch);
  EXPECT_EQ(read_file(dir_.file("copy.bin")), "older");
  EXPECT_EQ(folder(), (std::vector<std::string>{"copy.bin", "source.bin"}));
}

TEST_F(TransferTest, BadKeyAndBadChunkSizesAreRefusedBeforeAnyRequest) {
  FileInfo info = create(2 * kChunk);
  fake_->reset_log();
  // AES takes keys of 16, 24 or 32 bytes, so 5 bytes are refused. The key is looked at in the
  // encryption stage, hence the event type below, and nothing may have been sent by then.
  base::Bytes short_key = random_bytes(5);
  std::vector<FileUploadEvent> events;
  TransferResult up = upload(info, std::string(2 * kChunk, 'x'), &events, &short_key);
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error->text().starts_with("invalid AES key")) << up.error->text();
  EXPECT_EQ(up.count, 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, FileUploadEncrypt);
  EXPECT_TRUE(fake_->requests().empty());

  struct Case {
    std::int64_t chunk_size;
    std::string upload_error, download_error;
  };
  // The allowed range is 1 to 64 MiB, which is 67108864 bytes. Zero has a message of its own,
  // while a negative size and one byte too many share the range message.
  for (const Case& c : std::vector<Case>{
           {0, "uploadFile: file chunk size is 0", "downloadFile: file chunk size is 0"},
           {-16, "uploadFile: file chunk size -16 is outside 1..67108864",
            "downloadFile: file chunk size -16 is outside 1..67108864"},
           {kMaxChunkSize + 1, "uploadFile: file chunk size 67108865 is outside 1..67108864",
            "downloadFile: file chunk size 67108865 is outside 1..67108864"},
       }) {
    FileInfo bad = info;
    bad.chunk_size = c.chunk_size;
    EventLog<FileUploadEvent> log;
    UploadFileOpts o;
    o.file_info = bad;
    // This path does not exist. Getting the chunk size error and not an open error shows that the
    // size is checked before the file is touched.
    o.file_path = dir_.file("nothing-here");
    o.key = key_;
    o.progress = log.channel;
    o.close_progress = true;
    TransferResult r = client_->upload_file(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text(), c.upload_error);
    EXPECT_TRUE(log.events().empty());  // and the channel was closed, or this would not return

    TransferResult d = client_->download_file(download_opts(bad, dir_.file("copy.bin")));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error->text(), c.download_error);
  }
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("copy.bin")));

  // Missing files and records.
  UploadFileOpts o;
  o.file_info = info;
  o.file_path = dir_.file("missing.bin");
  o.key = key_;
  TransferResult r = client_->upload_file(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "uploadFile: failed to open source file '" + o.file_path + "': open " + o.file_path +
                                 ": No such file or directory");
  DownloadFileOpts d = download_opts(info, dir_.file("copy.bin"));
  // Without the record the client has to ask for it by id, so the failed lookup is what gets
  // reported.
  d.file_info.reset();
  d.file_id = "no-such-file";
  TransferResult dr = client_->download_file(d);
  ASSERT_FALSE(dr.ok());
  EXPECT_TRUE(dr.error->text().starts_with("downloadFile: Could not get file info: downloadFile: failed to retrieve "
                                           "file info: Request failed with url: "))
      << dr.error->text();
  // A slash would turn one path segment into two, so such an id is refused with its own error
  // code.
  d.file_id = "a/b";
  EXPECT_TRUE(base::has_code(*client_->download_file(d).error, "invalid-path-segment"));
}

// A source that gives `good` bytes, then fails.
class FailingSource final : public base::ByteSource {
 public:
  explicit FailingSource(std::size_t good) : good_(good) {}
  base::ReadResult read(std::span<std::uint8_t> buf) override {
    // given_ does not pass good_, so the subtraction cannot wrap. Once the good bytes are used up,
    // n is 0 and later reads give just the error.
    std::size_t n = std::min(buf.size(), good_ - given_);
    std::fill_n(buf.begin(), n, 'a');
    given_ += n;
    if (given_ < good_) return base::ReadResult{n, false, std::nullopt};
    // The error comes together with the last good bytes, not in a read of its own. With 1536 good
    // bytes and a 1024-byte buffer, the second read returns 512 bytes and the error, so a caller
    // must handle both.
    return base::ReadResult{n, false, base::Error("boom")};
  }
  base::Result<void> close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::size_t good_;
  std::size_t given_ = 0;
};

TEST_F(TransferTest, SourcesReadFromWhereTheyStandAndReadErrorsStopTheUpload) {
  FileInfo info = create(4 * kChunk);
  fake_->reset_log();
  auto source = std::make_shared<FailingSource>(static_cast<std::size_t>(kChunk + kChunk / 2));
  EventLog<FileUploadEvent> log;
  UploadFileOpts o;
  o.file_info = info;
  o.source = source;
  o.close_source = true;
  // With a source, the start chunk only sets the numbering: the first 1024 bytes read go out as
  // chunk 3. The next read breaks off after 512 bytes and is reported as chunk 4, beyond the
  // record's last chunk.
  o.start_chunk = 3;
  o.key = key_;
  o.progress = log.channel;
  o.close_progress = true;
  TransferResult r = client_->upload_file(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "read failed: boom");
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(source->closed);
  const auto& events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, FileUploadRead);
  EXPECT_EQ(events[1].chunk_num, 4);
  // The 512 bytes that arrived are counted, but as no complete chunk.
  EXPECT_EQ(events[1].chunk_stats.read.bytes, kChunk / 2);
  EXPECT_EQ(events[1].chunk_stats.read.chunks, 0);
  // Numbered from the start chunk; the half chunk before the error is not sent.
  EXPECT_EQ(request_lines(fake_->requests()), (std::vector<std::string>{"PUT /files/" + info.id + "/3"}));

  // From a file, the start chunk also moves the reading.
  fake_->reset_log();
  const std::string content = base::to_string(random_bytes(4 * kChunk));
  write_file(dir_.file("source.bin"), content);
  UploadFileOpts f;
  f.file_info = info;
  f.file_path = dir_.file("source.bin");
  f.start_chunk = 3;
  f.key = key_;
  TransferResult fr = client_->upload_file(f);
  ASSERT_TRUE(fr.ok());
  // The count is of chunks sent by this call, not the last chunk number plus one.
  EXPECT_EQ(fr.count, 1);
  http::ClientResponse chunk = fake_->get("/files/" + info.id + "/3");
  // Takes the stored chunk whole, IV included, so nothing is cut off beforehand as it is for
  // openssl.
  auto plain = crypto::decrypt_aes_cbc(base::to_bytes(chunk.body), key_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::to_string(*plain), content.substr(3 * kChunk));
}

// A first chunk of more than one piece goes on to the encryption while it is still read: a read
// that fails part-way still ends the upload with the read's error, and nothing is sent.
TEST_F(TransferTest, AReadFailingWithinALargeFirstChunkStopsTheUploadBeforeItsSend) {
  constexpr std::size_t kPiece = 256 << 10;
  fake_->configure(R"({"chunkSize":)" + std::to_string(3 * kPiece) + "}");
  FileInfo info = create(3 * kPiece);
  // The failures fall in the second piece, 16 bytes into the third, and one byte before the chunk
  // would be complete. Pieces may already have gone to the encryption in these cases.
  for (std::size_t good : {kPiece + 100, 2 * kPiece + 16, 3 * kPiece - 1}) {
    SCOPED_TRACE(good);
    fake_->reset_log();
    auto source = std::make_shared<FailingSource>(good);
    EventLog<FileUploadEvent> log;
    UploadFileOpts o;
    o.file_info = info;
    o.source = source;
    o.close_source = true;
    o.key = key_;
    o.progress = log.channel;
    o.close_progress = true;
    TransferResult r = client_->upload_file(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text(), "read failed: boom");
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(source->closed);
    const auto& events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, FileUploadRead);
    EXPECT_EQ(events[0].chunk_num, 0);
    EXPECT_EQ(events[0].chunk_stats.read.bytes, static_cast<std::int64_t>(good));
    EXPECT_EQ(events[0].chunk_stats.read.chunks, 0);
    // Pieces encrypted before the failure do not count as an encrypted chunk, and the read error
    // is the only event.
    EXPECT_EQ(events[0].file_stats.chunks_encrypted, 0);
    EXPECT_TRUE(request_lines(fake_->requests()).empty());
  }
}

TEST_F(TransferTest, AChunkReplyLongerThanAChunkIsRefusedAndLeavesNoPartialFile) {
  const std::string content = base::to_string(random_bytes(3 * kChunk));
  FileInfo info = create(3 * kChunk);
  ASSERT_TRUE(upload(info, content, nullptr).ok());
  // The longest proper reply is 1024 + 32 = 1056 bytes. The first length is one byte over that and
  // the second is far over, so both the exact limit and a large excess are tried.
  for (std::size_t length : {std::size_t(kChunk) + 33, std::size_t(64) * kChunk}) {
    fake_->set_reply("GET", "/files/" + info.id + "/1", 200, "\"" + std::string(length, 'x') + "\"");
    write_file(dir_.file("copy.bin"), "older");
    TransferResult r = client_->download_file(download_opts(info, dir_.file("copy.bin")));
    ASSERT_FALSE(r.ok()) << length;
    EXPECT_NE(r.error->text().find("downloadFile: the chunk is longer than " + std::to_string(kChunk + 32) + " bytes"),
              std::string::npos)
        << r.error->text();
    EXPECT_EQ(read_file(dir_.file("copy.bin")), "older");
    EXPECT_EQ(folder(), (std::vector<std::string>{"copy.bin", "source.bin"}));
  }
}

TEST_F(TransferTest, CancellingADownloadStopsItAndLeavesNoPartialFile) {
  const std::string content = base::to_string(random_bytes(4 * kChunk));
  FileInfo info = create(4 * kChunk);
  ASSERT_TRUE(upload(info, content, nullptr).ok());
  // Chunk 2 would take far longer than the test; only cancelling ends its request.
  fake_->set_reply("GET", "/files/" + info.id + "/2", 200, R"("late")", 120);

  base::Context ctx = base::Context::with_cancel(base::Context());
  // Runs on the log's thread when chunk 1 is reported, so chunks 0 and 1 are done and chunk 2 is
  // held up when the cancel comes. The context is declared before the log and so outlives its
  // thread.
  EventLog<FileDownloadEvent> log([&ctx](const FileDownloadEvent& e) {
    if (e.chunk_num == 1) ctx.cancel();
  });
  DownloadFileOpts d = download_opts(info, dir_.file("copy.bin"));
  d.progress = log.channel;
  d.close_progress = true;
  TransferResult r = client_->download_file(d, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is_context_canceled(*r.error)) << r.error->text();
  EXPECT_EQ(r.count, 2);
  // Cancelling adds no event of its own. The two are those of the finished chunks.
  EXPECT_EQ(log.events().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("copy.bin")));
  EXPECT_EQ(folder(), (std::vector<std::string>{"source.bin"}));
  // The fetch stage stopped: chunk 3 was never asked for.
  for (const auto& line : request_lines(fake_->requests())) EXPECT_NE(line, "GET /files/" + info.id + "/3");
}

TEST_F(TransferTest, CancellingAnUploadStopsItWithTheChunksSentSoFar) {
  const std::string content = base::to_string(random_bytes(4 * kChunk));
  // The options are built by hand here because the upload helper takes no context to cancel.
  write_file(dir_.file("source.bin"), content);
  FileInfo info = create(4 * kChunk);
  fake_->reset_log();
  // Chunk 2 would take far longer than the test; only cancelling ends its request.
  fake_->set_reply("PUT", "/files/" + info.id + "/2", 200, "{}", 120);

  base::Context ctx = base::Context::with_cancel(base::Context());
  EventLog<FileUploadEvent> log([&ctx](const FileUploadEvent& e) {
    // The event follows the send, so chunk 1 already counts when the cancel comes and the result
    // is exactly 2.
    if (e.chunk_num == 1) ctx.cancel();
  });
  UploadFileOpts o;
  o.file_info = info;
  o.file_path = dir_.file("source.bin");
  o.key = key_;
  o.progress = log.channel;
  o.close_progress = true;
  TransferResult r = client_->upload_file(o, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is_context_canceled(*r.error)) << r.error->text();
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(log.events().size(), 2u);
  // Reading stopped before the last chunk was sent.
  for (const auto& line : request_lines(fake_->requests())) EXPECT_NE(line, "PUT /files/" + info.id + "/3");
}

// The stages' threads are kept from one transfer to the next: a transfer held up by the
// platform does not hold up one started meanwhile, and a transfer that failed leaves the next
// one nothing of its own.
TEST_F(TransferTest, TransfersOnKeptThreadsDoNotWaitForOrMixWithEachOther) {
  const std::string content = base::to_string(random_bytes(3 * kChunk));
  FileInfo slow = create(3 * kChunk);
  FileInfo failing = create(3 * kChunk);
  FileInfo quick = create(3 * kChunk);
  // Chunk 1 of the slow file would take far longer than the test; only cancelling ends it.
  fake_->set_reply("PUT", "/files/" + slow.id + "/1", 200, "{}", 120);
  fake_->set_reply("PUT", "/files/" + failing.id + "/1", 404, R"({"error":"not-found","message":"gone"})");

  write_file(dir_.file("slow.bin"), content);
  Options other;
  other.base_url = fake_->base_url();
  auto slow_client = clientImpl::create(other);
  ASSERT_TRUE(slow_client) << slow_client.error().text();
  base::Context ctx = base::Context::with_cancel(base::Context());
  // Tells the main thread that the slow upload is under way. set_value throws if called twice,
  // which relies on chunk 0 being reported once.
  std::promise<void> first_sent;
  EventLog<FileUploadEvent> slow_log([&first_sent](const FileUploadEvent& e) {
    if (e.chunk_num == 0) first_sent.set_value();
  });
  UploadFileOpts o;
  o.request_opts = session();
  o.file_info = slow;
  o.file_path = dir_.file("slow.bin");
  o.key = key_;
  o.progress = slow_log.channel;
  o.close_progress = true;
  TransferResult slow_result;
  std::jthread slow_upload([&] { slow_result = (*slow_client)->upload_file(o, ctx); });
  // Without this wait the other two uploads could be over before the slow one started, and the
  // test would show nothing about running side by side.
  first_sent.get_future().wait();

  // The failing upload goes first on purpose: the quick one after it must show no leftover error,
  // count or file id.
  TransferResult failed = upload(failing, content, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.count, 1);
  EXPECT_EQ(ErrorResponse::find(*failed.error)->status_code(), 404);

  std::vector<FileUploadEvent> events;
  TransferResult up = upload(quick, content, &events);
  ASSERT_TRUE(up.ok()) << up.error->text();
  EXPECT_EQ(up.count, 3);
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, FileUploadSend);
    // The ids, the numbering from 0 and the totals from 1 show that no event or count of the slow
    // or failed upload got in.
    EXPECT_EQ(events[i].file_id, quick.id);
    EXPECT_EQ(events[i].chunk_num, static_cast<std::int64_t>(i));
    EXPECT_FALSE(events[i].error.has_value());
    EXPECT_EQ(events[i].file_stats.chunks_sent, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(events[i].file_stats.read.chunks, static_cast<std::int64_t>(i + 1));
  }
  for (int n = 0; n < 3; ++n) {
    http::ClientResponse chunk = fake_->get("/files/" + quick.id + "/" + std::to_string(n));
    auto plain = crypto::decrypt_aes_cbc(base::to_bytes(chunk.body), key_);
    ASSERT_TRUE(plain) << n;
    EXPECT_EQ(base::to_string(*plain), content.substr(static_cast<std::size_t>(n * kChunk), kChunk));
  }

  // The slow one still waits for its platform until it is cancelled.
  ctx.cancel();
  slow_upload.join();
  ASSERT_FALSE(slow_result.ok());
  EXPECT_TRUE(base::is_context_canceled(*slow_result.error)) << slow_result.error->text();
  EXPECT_EQ(slow_result.count, 1);
  EXPECT_EQ(slow_log.events().size(), 1u);
}

TEST_F(TransferTest, SingleChunkRequests) {
  FileInfo info = create(kChunk);
  fake_->reset_log();
  // 100 bytes are padded to 112 and get a 16-byte IV, so the chunk is 128 bytes long.
  base::Bytes chunk = *crypto::encrypt_aes_cbc_with_rand_iv(random_bytes(100), key_);
  UploadFileChunkOpts up;
  up.file_id = info.id;
  up.chunk_num = 0;
  up.source = std::make_shared<base::BytesSource>(chunk);
  // The size is passed on in the query as given, here 1040 although the chunk has 128 bytes. With
  // 0 the query is left out.
  up.size = 1040;
  ASSERT_TRUE(client_->upload_file_chunk(up));
  // A new source, since the first request has read the old one to its end.
  up.source = std::make_shared<base::BytesSource>(chunk);
  up.size = 0;
  ASSERT_TRUE(client_->upload_file_chunk(up));
  auto log = fake_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].find("query")->as_string(), "size=1040");
  EXPECT_EQ(log[1].find("query")->as_string(), "");

  auto sink = std::make_shared<base::BytesSink>();
  DownloadFileChunkOpts down;
  down.file_id = info.id;
  down.chunk_num = 0;
  down.dest = sink;
  TransferResult r = client_->download_file_chunk(down);
  ASSERT_TRUE(r.ok());
  // For a single chunk the count is in bytes, not chunks as in whole-file transfers, and the bytes
  // arrive still encrypted.
  EXPECT_EQ(r.count, static_cast<std::int64_t>(chunk.size()));
  EXPECT_EQ(sink->data(), chunk);

  // A failed chunk reply still gives the platform's error body.
  down.chunk_num = 9;
  down.dest = std::make_shared<base::BytesSink>();
  r = client_->download_file_chunk(down);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.count, 0);
  auto er = ErrorResponse::find(*r.error);
  ASSERT_TRUE(er);
  EXPECT_EQ(er->status_code(), 404);
  EXPECT_EQ(er->error_code(), "not-found");
  EXPECT_TRUE(static_cast<base::BytesSink&>(*down.dest).data().empty());
}

TEST_F(TransferTest, RecordIsFetchedWhenNotGiven) {
  const std::string content = base::to_string(random_bytes(100));
  FileInfo info = create(100);
  write_file(dir_.file("source.bin"), content);
  fake_->reset_log();
  UploadFileOpts up;
  up.request_opts = session();
  up.file_id = info.id;
  up.file_path = dir_.file("source.bin");
  up.key = key_;
  TransferResult r = client_->upload_file(up);
  ASSERT_TRUE(r.ok()) << r.error->text();
  DownloadFileOpts down = download_opts(info, dir_.file("copy.bin"));
  // Leaves only the id, so the record is fetched before the first chunk. The session has to go
  // with that lookup as well as with the chunk requests.
  down.file_info.reset();
  r = client_->download_file(down);
  ASSERT_TRUE(r.ok()) << r.error->text();
  run(dir_.path(), "cmp source.bin copy.bin");
  auto log = fake_->requests();
  EXPECT_EQ(request_lines(log), (std::vector<std::string>{"GET /files/" + info.id, "PUT /files/" + info.id + "/0",
                                                          "GET /files/" + info.id, "GET /files/" + info.id + "/0"}));
  for (const auto& entry : log) EXPECT_EQ(logged_cookie(entry), "VN_AUTH=s1");
}

TEST(TransferStats, AddSumsStagesAndTakesTotalsFromThem) {
  FileUploadStats a;
  a.read = {10, 1, std::chrono::nanoseconds(5)};
  a.sent = {42, 1, std::chrono::nanoseconds(7)};
  FileUploadStats b;
  b.read = {3, 0, std::chrono::nanoseconds(1)};
  b.bytes_read = 1000;  // the other record's totals are not added
  b.chunks_sent = 1000;
  // Adds the stages field by field and then sets the totals from the sums: bytes_read becomes 10 +
  // 3 = 13, not 1013, and chunks_sent stays 1.
  a.add(b);
  EXPECT_EQ(a.read.bytes, 13);
  EXPECT_EQ(a.read.time.count(), 6);
  EXPECT_EQ(a.bytes_read, 13);
  EXPECT_EQ(a.chunks_read, 1);
  EXPECT_EQ(a.bytes_sent, 42);
  EXPECT_EQ(a.chunks_sent, 1);
  EXPECT_EQ(a.bytes_encrypted, 0);

  FileDownloadStats d;
  FileDownloadStats e;
  e.written = {8, 1, std::chrono::nanoseconds(2)};
  // Adding the same record twice must count it twice: 16 bytes, 2 chunks and 4 ns.
  d.add(e);
  d.add(e);
  EXPECT_EQ(d.bytes_written, 16);
  EXPECT_EQ(d.chunks_written, 2);
  EXPECT_EQ(d.written.time.count(), 4);
}

}  // namespace
}  // namespace apiclient
