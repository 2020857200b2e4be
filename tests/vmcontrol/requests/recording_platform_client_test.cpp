/*
 * Exercises the fake platform client that other request tests rely on, both with scripted answers
 * and with its default behaviour. A test queues a script, makes the call through the ordinary
 * client methods, then compares the result with what the fake recorded about the call. Transfers
 * also report through a progress channel, which must be closed by the time the transfer returns,
 * whether it worked or failed. The default transfers use real files in a temporary directory, so
 * bytes can be followed from source to store and back to disk.
 */
#include "vmcontrol/recording_platform_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace vmcontrol::testing {
namespace {

apiclient::FileInfo record_with_chunk_size(std::int64_t chunk_size) {
  apiclient::FileInfo info;
  info.id = "file-9";
  info.chunk_size = chunk_size;
  return info;
}

// Drains `progress` on a thread of its own until it closes, as a transfer's caller must.
template <typename Event>
struct Drain {
  // The thread starts in the initialiser list and uses the channel and the event list at once.
  // Members are initialised in the order of their declaration, so the thread has to stay declared
  // last.
  explicit Drain(std::shared_ptr<base::Channel<Event>> ch)
      : channel(std::move(ch)), thread([this] {
          while (auto e = channel->recv()) events.push_back(*e);
        }) {}
  // The event list has no lock, so it may be read only after the join. If nobody closes the
  // channel, the join never returns.
  std::vector<Event> join() {
    thread.join();
    return events;
  }
  std::shared_ptr<base::Channel<Event>> channel;
  std::vector<Event> events;
  std::thread thread;
};

TEST(RecordingPlatformClient, ScriptedUploadFailingOnSecondChunkStillClosesProgress) {
  RecordingPlatformClient client;
  // Three chunks of 100 bytes with the error at index 1: chunk 0 goes through, chunk 1 is refused
  // and chunk 2 is never reported. That gives a count of 1 but two events.
  client.script_upload(TransferScript{{100, 100, 100}, 1, base::Error("chunk 1 refused")});
  apiclient::UploadFileOpts opts;
  opts.request_opts.session = "sess-1";
  opts.file_info = record_with_chunk_size(100);
  opts.file_path = "/nowhere";
  opts.progress = std::make_shared<base::Channel<apiclient::FileUploadEvent>>();
  opts.close_progress = true;
  // The drain has to start before the upload, because upload_file runs on this thread and nothing
  // else here would receive its events.
  Drain drain(opts.progress);
  auto result = client.upload_file(opts);
  auto events = drain.join();  // returns only because the fake closed the channel

  EXPECT_EQ(result.count, 1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(), "chunk 1 refused");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].error);
  EXPECT_EQ(events[0].file_stats.read.bytes, 100);
  EXPECT_EQ(events[1].chunk_num, 1);
  ASSERT_TRUE(events[1].error);
  // The byte total is cumulative and includes the refused chunk: 100 + 100.
  EXPECT_EQ(events[1].file_stats.read.bytes, 200);
  EXPECT_TRUE(opts.progress->closed());

  auto calls = client.upload_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_opts.session, "sess-1");
  EXPECT_EQ(client.calls(), std::vector<std::string>{"upload_file"});
}

TEST(RecordingPlatformClient, DefaultTransfersReadAndWriteFilesAndCloseOnEveryWayOut) {
  test_support::TempDir dir;
  dir.write("src.bin", "0123456789");
  RecordingPlatformClient client;

  // No chunk size: the failure the real client gives, and Progress is still closed.
  apiclient::UploadFileOpts bad;
  bad.file_info = record_with_chunk_size(0);
  bad.progress = std::make_shared<base::Channel<apiclient::FileUploadEvent>>(8);
  bad.close_progress = true;
  EXPECT_EQ(client.upload_file(bad).error->text(), "uploadFile: file chunk size is 0");
  EXPECT_TRUE(bad.progress->closed());

  apiclient::UploadFileOpts up;
  up.file_info = record_with_chunk_size(4);
  up.file_path = dir.file("src.bin");
  // No thread drains this channel, so its capacity must hold the events of the whole transfer. Ten
  // bytes in chunks of 4 make three events, which fit in 8 and are read afterwards.
  up.progress = std::make_shared<base::Channel<apiclient::FileUploadEvent>>(8);
  up.close_progress = true;
  auto sent = client.upload_file(up);
  EXPECT_TRUE(sent.ok());
  // The chunks are 4, 4 and 2 bytes, so a short last chunk counts as one, and the running totals
  // below are 4, 8 and 10.
  EXPECT_EQ(sent.count, 3);
  std::vector<std::int64_t> totals;
  while (auto e = up.progress->recv()) totals.push_back(e->file_stats.read.bytes);
  EXPECT_EQ(totals, (std::vector<std::int64_t>{4, 8, 10}));
  EXPECT_EQ(base::to_string(client.uploaded().at("file-9")), "0123456789");

  // Fourteen bytes in chunks of 5 round up to three chunks: 5, 5 and 4.
  client.set_file("f-2", base::to_bytes("platform bytes"), 5);
  auto info = client.get_file_info("f-2", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->chunks, 3);
  apiclient::DownloadFileOpts down;
  down.file_info = *info;
  down.file_id = "f-2";
  down.file_path = dir.file("dest.bin");
  down.progress = std::make_shared<base::Channel<apiclient::FileDownloadEvent>>(8);
  down.close_progress = true;
  EXPECT_EQ(client.download_file(down).count, 3);
  EXPECT_EQ(test_support::read_file(dir.file("dest.bin")), "platform bytes");
  EXPECT_TRUE(down.progress->closed());
  EXPECT_FALSE(client.get_file_info("missing", {}));

  // The log also holds calls that failed, here the first upload and the lookup of the missing
  // file.
  EXPECT_EQ(client.calls(),
            (std::vector<std::string>{"upload_file", "upload_file", "get_file_info", "download_file", "get_file_info"}));
}

TEST(RecordingPlatformClient, ScriptsAnswerInOrderThenDefaults) {
  RecordingPlatformClient client;
  // One script answers one call: the first directory is refused, and the second gets the default
  // answer with an id made up by the fake.
  client.script_create_directory(base::fail("quota"));
  EXPECT_EQ(client.create_directory("root", "a", {}).error().text(), "quota");
  auto made = client.create_directory("root", "b", {});
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->id.empty());
  auto calls = client.create_directory_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].parent_id, "root");
  EXPECT_EQ(calls[1].name, "b");

  apiclient::NewFileSpec new_file;
  new_file.name = "x.txt";
  new_file.size = 3 << 20;
  auto file = client.create_file(new_file, {});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 3 << 20);
  EXPECT_EQ(file->chunks, 3);
  EXPECT_EQ(client.create_file_calls().at(0).file.name, "x.txt");

  apiclient::AddDirectoryEntryOpts entry;
  entry.directory_id = "root";
  entry.entry_name = "x.txt";
  entry.target_type = "File";
  entry.target_id = file->id;
  // A scripted failure does not keep the call from being recorded with its arguments.
  client.script_add_directory_entry(base::fail("exists"));
  EXPECT_FALSE(client.add_directory_entry(entry));
  EXPECT_EQ(client.add_directory_entry_calls().at(0).target_id, file->id);

  apiclient::AddUserFileKeyOpts key;
  key.file_id = file->id;
  key.user_id = "owner-1";
  key.key = base::Bytes(32, 7);
  EXPECT_TRUE(client.add_user_file_key(key));
  EXPECT_EQ(client.add_user_file_key_calls().at(0).key.size(), 32u);
}

}  // namespace
}  // namespace vmcontrol::testing
