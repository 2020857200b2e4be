/*
 * Each operation locks the mutex, appends its name and arguments to the record, and takes the next
 * scripted answer or falls back to a default. Transfers do this first step under the lock, then
 * move bytes and send progress events without it. Both scripted and default transfers end in
 * run_upload() or run_download(), which turn a list of chunk sizes into events, running totals and
 * a result. Files made by create_file() or set_file() share one table, which get_file_info() and
 * download_file() look up.
 */
#include "vmcontrol/recording_platform_client.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/byte_source.h"

namespace vmcontrol::testing {

namespace {

constexpr std::int64_t kDefaultChunkSize = 1 << 20;

// Takes the oldest queued answer, or gives nullopt when the queue is empty, which sends the caller
// to its default. Callers hold mu_, since the queue is shared.
template <typename T>
std::optional<T> pop(std::deque<T>& script) {
  if (script.empty()) return std::nullopt;
  T v = std::move(script.front());
  script.pop_front();
  return v;
}

// Cuts a size into full chunks and a last one with the remainder: size 10 with chunk size 4 gives
// 4, 4, 2. Size 0 gives no chunks at all. For a size above 0, chunk_size must be positive, or the
// loop would not move forward.
std::vector<std::int64_t> split(std::int64_t size, std::int64_t chunk_size) {
  std::vector<std::int64_t> out;
  for (std::int64_t at = 0; at < size; at += chunk_size) out.push_back(std::min(chunk_size, size - at));
  return out;
}

// Closes the channel on every way out when asked to.
template <typename Channel>
struct CloseOnExit {
  // A reference, not a copy: the options it points into must outlive this guard.
  const Channel& channel;
  bool close;
  ~CloseOnExit() {
    if (close && channel) channel->close();
  }
};

}  // namespace

base::Result<apiclient::Directory> RecordingPlatformClient::create_directory(const std::string& parent_id,
                                                                             const std::string& name,
                                                                             const apiclient::RequestOpts& opts) {
  std::lock_guard lock(mu_);
  // The call is recorded before the answer is chosen, so calls scripted to fail show up in the
  // record too. The other operations keep the same order.
  calls_.push_back("create_directory");
  create_directory_calls_.push_back({parent_id, name, opts});
  if (auto answer = pop(create_directory_script_)) return *answer;
  apiclient::Directory dir;
  // One counter numbers directories and files together: a first directory is "dir-1" and a file
  // created after it is "file-2".
  dir.id = "dir-" + std::to_string(++next_id_);
  return dir;
}

base::Result<apiclient::FileInfo> RecordingPlatformClient::create_file(const apiclient::NewFileSpec& file,
                                                                       const apiclient::RequestOpts& opts) {
  std::lock_guard lock(mu_);
  calls_.push_back("create_file");
  create_file_calls_.push_back({file, opts});
  if (auto answer = pop(create_file_script_)) return *answer;
  apiclient::FileInfo info;
  info.id = "file-" + std::to_string(++next_id_);
  info.name = file.name;
  info.owner = "owner-1";
  info.size = file.size;
  info.chunk_size = kDefaultChunkSize;
  // The count follows from the size: 2.5 MiB in chunks of 1 MiB makes 3, and an empty file has 0.
  info.chunks = static_cast<std::int64_t>(split(file.size, kDefaultChunkSize).size());
  // Keeps the record so that later get_file_info() and download_file() calls find this id. A
  // scripted answer returns earlier and is not entered here.
  files_[info.id] = info;
  return info;
}

base::Result<apiclient::FileKey> RecordingPlatformClient::add_user_file_key(const apiclient::AddUserFileKeyOpts& opts) {
  std::lock_guard lock(mu_);
  calls_.push_back("add_user_file_key");
  add_user_file_key_calls_.push_back(opts);
  if (auto answer = pop(add_user_file_key_script_)) return *answer;
  return apiclient::FileKey{};
}

base::Result<apiclient::RSAPublicKey> RecordingPlatformClient::get_user_public_key(
    const std::string& user_id, const apiclient::RequestOpts& opts) {
  std::lock_guard lock(mu_);
  calls_.push_back("get_user_public_key");
  get_user_public_key_calls_.push_back({user_id, opts});
  if (auto answer = pop(get_user_public_key_script_)) return *answer;
  // There is no default key to hand out, so a test that needs one must queue it with
  // script_get_user_public_key().
  return base::fail("no public key for user " + user_id);
}

base::Result<apiclient::Directory> RecordingPlatformClient::add_directory_entry(
    const apiclient::AddDirectoryEntryOpts& opts) {
  std::lock_guard lock(mu_);
  calls_.push_back("add_directory_entry");
  add_directory_entry_calls_.push_back(opts);
  if (auto answer = pop(add_directory_entry_script_)) return *answer;
  return apiclient::Directory{};
}

base::Result<apiclient::FileInfo> RecordingPlatformClient::get_file_info(const std::string& file_id,
                                                                         const apiclient::RequestOpts& opts) {
  std::lock_guard lock(mu_);
  calls_.push_back("get_file_info");
  get_file_info_calls_.push_back({file_id, opts});
  if (auto answer = pop(get_file_info_script_)) return *answer;
  // Only ids from a default create_file() or from set_file() are known here; any other gets an
  // error with status 404 in its text.
  auto it = files_.find(file_id);
  if (it == files_.end()) return base::fail("Request failed with url: /files/" + file_id + " and with status: 404");
  return it->second;
}

apiclient::TransferResult RecordingPlatformClient::upload_file(const apiclient::UploadFileOpts& opts) {
  // Declared first so that its destructor covers each return below, early errors included, and
  // runs after the last progress event was sent.
  CloseOnExit<apiclient::UploadProgress> closer{opts.progress, opts.close_progress};
  std::optional<TransferScript> script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("upload_file");
    upload_calls_.push_back(opts);
    // The script is taken under the same lock as the recording, so with concurrent uploads the
    // order of the calls matches the order of the scripts. The lock is then released, and the
    // source is read and events are sent without it.
    script = pop(upload_script_);
  }
  // A scripted upload reads neither the source nor the file and leaves nothing in uploaded_.
  if (script) return run_upload(opts, *script);
  const std::int64_t chunk_size = opts.file_info ? opts.file_info->chunk_size : 0;
  // A missing file_info counts as chunk size 0 and ends here, which is why the code below can
  // dereference opts.file_info and call split().
  if (chunk_size <= 0) return {0, base::Error("uploadFile: file chunk size is 0")};
  base::Bytes content;
  if (opts.source) {
    // As the real client: the caller's source is read where it stands, its failure wrapped.
    auto read = base::read_all(*opts.source);
    // The source is closed before the read result is checked, so a failed read closes it as well;
    // an error from the close itself is dropped.
    if (opts.close_source) (void)opts.source->close();
    if (!read) return {0, base::Error::wrap(read.error(), "read failed")};
    content = std::move(*read);
  } else {
    std::ifstream in(opts.file_path, std::ios::binary);
    if (!in) return {0, base::Error("uploadFile: failed to open source file '" + opts.file_path + "'")};
    try {
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      // A folder opens as a stream but cannot be read; the real client fails there too.
      return {0, base::Error("uploadFile: failed to read source file '" + opts.file_path + "'")};
    }
  }
  {
    std::lock_guard lock(mu_);
    // Copied rather than moved, because the size is still needed for the chunk list below. The
    // bytes do not go to contents_, so a later default download of this id does not return them.
    uploaded_[opts.file_info->id] = content;
  }
  // With fail_at empty no chunk fails. For 5 bytes and chunk size 2 the list is 2, 2, 1, giving
  // three events and a count of 3.
  return run_upload(opts, TransferScript{split(static_cast<std::int64_t>(content.size()), chunk_size), {}, {}});
}

// Plays the chunks in order without touching mu_ or any file. With chunk_bytes 4, 4, 2 and fail_at
// 1, the first event shows 4 bytes read and sent; the second carries the error with totals of 8
// read but 4 sent; the third chunk is never reached and the count is 1.
apiclient::TransferResult RecordingPlatformClient::run_upload(const apiclient::UploadFileOpts& opts,
                                                              const TransferScript& script) {
  apiclient::TransferResult result;
  apiclient::FileUploadStats totals;
  const std::string file_id = opts.file_info ? opts.file_info->id : opts.file_id;
  for (std::size_t i = 0; i < script.chunk_bytes.size(); ++i) {
    apiclient::FileUploadEvent event;
    event.type = apiclient::FileUploadSend;
    event.file_id = file_id;
    event.chunk_num = opts.start_chunk + static_cast<std::int64_t>(i);
    // fail_at indexes chunk_bytes from 0, regardless of start_chunk. An empty fail_at equals no
    // index, and one past the end never matches, so in both cases the transfer succeeds.
    const bool fails = script.fail_at == i;
    event.chunk_stats.read = {script.chunk_bytes[i], 1, {}};
    totals.read.add(event.chunk_stats.read);
    if (!fails) {
      event.chunk_stats.encrypted = event.chunk_stats.sent = event.chunk_stats.read;
      totals.encrypted.add(event.chunk_stats.read);
      totals.sent.add(event.chunk_stats.read);
    } else {
      event.error = script.error;
    }
    event.file_stats = totals;
    // Sent before the failure return below, so the receiver also sees the event of the failing
    // chunk.
    if (opts.progress) opts.progress->send(event);
    if (fails) {
      result.error = script.error;
      return result;
    }
    // Reached only by chunks that succeeded, so the count leaves out the failing one.
    ++result.count;
  }
  return result;
}

apiclient::TransferResult RecordingPlatformClient::download_file(const apiclient::DownloadFileOpts& opts) {
  CloseOnExit<apiclient::DownloadProgress> closer{opts.progress, opts.close_progress};
  std::optional<TransferScript> script;
  base::Bytes content;
  std::int64_t chunk_size = opts.file_info ? opts.file_info->chunk_size : 0;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("download_file");
    download_calls_.push_back(opts);
    script = pop(download_script_);
    const std::string id = opts.file_info ? opts.file_info->id : opts.file_id;
    // The content is copied under the lock, so the write below works on its own bytes even if
    // set_file() replaces the file meanwhile. An id without content leaves it empty.
    if (auto it = contents_.find(id); it != contents_.end()) content = it->second;
    // The caller's file_info decides the chunk size; the stored record is used only when that
    // gives none.
    if (auto it = files_.find(id); chunk_size <= 0 && it != files_.end()) chunk_size = it->second.chunk_size;
  }
  if (script) return run_download(opts, *script);
  // Reached with neither a usable file_info nor a known file. If file_info does give a chunk size
  // but the id has no content, the download writes nothing, sends no events and counts 0 chunks.
  if (chunk_size <= 0) return {0, base::Error("downloadFile: file chunk size is 0")};
  if (opts.dest) {
    // The whole content is written in one piece before the first progress event; the chunks exist
    // only in the events made afterwards.
    if (auto w = opts.dest->write(content); !w) return {0, w.error()};
    if (opts.close_dest) (void)opts.dest->close();
  } else {
    // An existing file at this path is emptied first, so no old bytes remain behind shorter
    // content.
    std::ofstream out(opts.file_path, std::ios::binary | std::ios::trunc);
    if (!out) return {0, base::Error("downloadFile: failed to open destination file '" + opts.file_path + "'")};
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    out.close();
  }
  return run_download(opts, TransferScript{split(static_cast<std::int64_t>(content.size()), chunk_size), {}, {}});
}

// The counterpart of run_upload(): a failing chunk counts as fetched but not as decrypted or
// written, and it ends the transfer.
apiclient::TransferResult RecordingPlatformClient::run_download(const apiclient::DownloadFileOpts& opts,
                                                                const TransferScript& script) {
  apiclient::TransferResult result;
  apiclient::FileDownloadStats totals;
  const std::string file_id = opts.file_info ? opts.file_info->id : opts.file_id;
  for (std::size_t i = 0; i < script.chunk_bytes.size(); ++i) {
    apiclient::FileDownloadEvent event;
    event.type = apiclient::FileDownloadWritten;
    event.file_id = file_id;
    event.chunk_num = opts.start_chunk + static_cast<std::int64_t>(i);
    const bool fails = script.fail_at == i;
    event.chunk_stats.fetched = {script.chunk_bytes[i], 1, {}};
    totals.fetched.add(event.chunk_stats.fetched);
    if (!fails) {
      event.chunk_stats.decrypted = event.chunk_stats.written = event.chunk_stats.fetched;
      totals.decrypted.add(event.chunk_stats.fetched);
      totals.written.add(event.chunk_stats.fetched);
    } else {
      // A failing chunk is reported as a fetch event, while successful ones are reported as
      // written.
      event.type = apiclient::FileDownloadFetch;
      event.error = script.error;
    }
    event.file_stats = totals;
    if (opts.progress) opts.progress->send(event);
    if (fails) {
      result.error = script.error;
      return result;
    }
    ++result.count;
  }
  return result;
}

// The answer may hold an error, which makes the call that takes it fail. Like the other script
// methods, it only adds to the back of its own queue, so scripts of different operations do not
// affect each other.
void RecordingPlatformClient::script_create_directory(base::Result<apiclient::Directory> answer) {
  std::lock_guard lock(mu_);
  create_directory_script_.push_back(std::move(answer));
}
void RecordingPlatformClient::script_create_file(base::Result<apiclient::FileInfo> answer) {
  std::lock_guard lock(mu_);
  create_file_script_.push_back(std::move(answer));
}
void RecordingPlatformClient::script_upload(TransferScript script) {
  std::lock_guard lock(mu_);
  upload_script_.push_back(std::move(script));
}
void RecordingPlatformClient::script_get_user_public_key(base::Result<apiclient::RSAPublicKey> answer) {
  std::lock_guard lock(mu_);
  get_user_public_key_script_.push_back(std::move(answer));
}
void RecordingPlatformClient::script_add_user_file_key(base::Result<apiclient::FileKey> answer) {
  std::lock_guard lock(mu_);
  add_user_file_key_script_.push_back(std::move(answer));
}
void RecordingPlatformClient::script_add_directory_entry(base::Result<apiclient::Directory> answer) {
  std::lock_guard lock(mu_);
  add_directory_entry_script_.push_back(std::move(answer));
}
void RecordingPlatformClient::script_get_file_info(base::Result<apiclient::FileInfo> answer) {
  std::lock_guard lock(mu_);
  get_file_info_script_.push_back(std::move(answer));
}
void RecordingPlatformClient::script_download(TransferScript script) {
  std::lock_guard lock(mu_);
  download_script_.push_back(std::move(script));
}

// Adds the file or replaces both record and content of an existing id, without adding to calls_.
// Five bytes with chunk size 2 are recorded as 3 chunks. The name stays unset.
void RecordingPlatformClient::set_file(const std::string& file_id, base::Bytes content, std::int64_t chunk_size) {
  std::lock_guard lock(mu_);
  apiclient::FileInfo info;
  info.id = file_id;
  info.owner = "owner-1";
  info.size = static_cast<std::int64_t>(content.size());
  info.chunk_size = chunk_size;
  info.chunks = static_cast<std::int64_t>(split(info.size, chunk_size).size());
  files_[file_id] = info;
  // Moved last, since the size above is read from content.
  contents_[file_id] = std::move(content);
}

// Returns a copy made under the lock, as the other accessors do, so a test can walk through it
// while other threads still record calls.
std::vector<std::string> RecordingPlatformClient::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<RecordingPlatformClient::CreateDirectoryCall> RecordingPlatformClient::create_directory_calls() const {
  std::lock_guard lock(mu_);
  return create_directory_calls_;
}
std::vector<RecordingPlatformClient::CreateFileCall> RecordingPlatformClient::create_file_calls() const {
  std::lock_guard lock(mu_);
  return create_file_calls_;
}
std::vector<apiclient::UploadFileOpts> RecordingPlatformClient::upload_calls() const {
  std::lock_guard lock(mu_);
  return upload_calls_;
}
std::vector<apiclient::AddUserFileKeyOpts> RecordingPlatformClient::add_user_file_key_calls() const {
  std::lock_guard lock(mu_);
  return add_user_file_key_calls_;
}
std::vector<apiclient::AddDirectoryEntryOpts> RecordingPlatformClient::add_directory_entry_calls() const {
  std::lock_guard lock(mu_);
  return add_directory_entry_calls_;
}
// Shares the call type of get_file_info(): here its file_id field holds the user id.
std::vector<RecordingPlatformClient::GetFileInfoCall> RecordingPlatformClient::get_user_public_key_calls() const {
  std::lock_guard lock(mu_);
  return get_user_public_key_calls_;
}
std::vector<RecordingPlatformClient::GetFileInfoCall> RecordingPlatformClient::get_file_info_calls() const {
  std::lock_guard lock(mu_);
  return get_file_info_calls_;
}
std::vector<apiclient::DownloadFileOpts> RecordingPlatformClient::download_calls() const {
  std::lock_guard lock(mu_);
  return download_calls_;
}
// Keyed by file id, so a second default upload to the same id replaces the bytes of the first.
std::map<std::string, base::Bytes> RecordingPlatformClient::uploaded() const {
  std::lock_guard lock(mu_);
  return uploaded_;
}

}  // namespace vmcontrol::testing
