// An account client that serves a tree held in memory, records what it is asked, and fails
// where a test says so.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "storage/files/errors.h"
#include "storage/files/file.h"
#include "vmserver/accounts/oauth_client.h"

namespace fileops_test {

// The metadata, list and read calls share one order: log the request, apply any scripted failure,
// then look the id up. A request that fails therefore still shows in asked().
class ScriptedClient final : public vmserver::accounts::OAuthClient {
 public:
  // Entries are reached by their id, as a listing gives it; the root is "".
  ScriptedClient() { add_dir("", "root"); }

  // Add each id once. A second call replaces the name but makes link() append the id again, and
  // the parent would then list it twice.
  void add_dir(const std::string& id, const std::string& name) {
    std::lock_guard lock(mu_);
    nodes_[id].info = entry(id, name, "directory", 0);
    link(id);
  }
  void add_file(const std::string& id, const std::string& name, const std::string& content,
                base::Time mod_time = base::Time::from_unix(1700000000, 500000000)) {
    std::lock_guard lock(mu_);
    auto& n = nodes_[id];
    n.info = entry(id, name, "file", static_cast<std::int64_t>(content.size()));
    n.info.mod_time = mod_time;
    n.content = content;
    link(id);
  }
  // The path's metadata succeeds `successes` times, then fails.
  void fail_metadata_after(const std::string& id, int successes) {
    std::lock_guard lock(mu_);
    // A later call replaces the count, and 0 makes the very next request fail. An id with no entry
    // here is never failed by the script.
    metadata_budget_[id] = successes;
  }
  void fail_read(const std::string& id) {
    std::lock_guard lock(mu_);
    fail_read_.insert(id);
  }
  void fail_list(const std::string& id) {
    std::lock_guard lock(mu_);
    fail_list_.insert(id);
  }
  // "metadata <id>", "list <id>", "read <id>", in order.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Succeeds with a null sink, so code under test must not write through the result.
  base::Result<std::unique_ptr<base::ByteSink>> create_file(const std::string&) override {
    return std::unique_ptr<base::ByteSink>();
  }
  base::Result<vmserver::accounts::UserDetails> get_account_details() override { return vmserver::accounts::UserDetails{}; }
  base::Result<storage::files::File> get_file_metadata(const std::string& path) override {
    std::lock_guard lock(mu_);
    asked_.push_back("metadata " + path);
    // The count is tested before it drops. With a budget of 2, two calls see 2 and 1 and pass; the
    // third sees 0 and fails, as do those after it.
    if (auto b = metadata_budget_.find(path); b != metadata_budget_.end() && b->second-- <= 0) {
      return base::fail("scripted metadata failure of " + path);
    }
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return base::fail(storage::files::err_dne());
    return it->second.info;
  }
  base::Result<std::vector<storage::files::File>> list_directory(const std::string& path) override {
    std::lock_guard lock(mu_);
    asked_.push_back("list " + path);
    // Checked ahead of the lookup, so a scripted failure also wins for an id that was never added.
    if (fail_list_.count(path)) return base::fail("scripted listing failure of " + path);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return base::fail(storage::files::err_dne());
    std::vector<storage::files::File> out;
    for (const auto& child : it->second.children) {
      // A copy, so the size change below leaves the stored entry intact. at() finds each child
      // because link() runs only after the child's node exists.
      auto listed = nodes_.at(child).info;
      listed.size = -1;  // the walk must describe every entry with its own metadata
      out.push_back(listed);
    }
    return out;
  }
  base::Result<std::vector<vmserver::accounts::DriveResponse>> list_drives(const std::string&) override {
    return std::vector<vmserver::accounts::DriveResponse>{};
  }
  base::Result<std::unique_ptr<base::ByteSource>> read_file(const std::string& path) override {
    std::lock_guard lock(mu_);
    asked_.push_back("read " + path);
    if (fail_read_.count(path)) return base::fail("scripted read failure of " + path);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return base::fail(storage::files::err_dne());
    // The reader owns its own string, so it needs no lock once returned.
    return std::unique_ptr<base::ByteSource>(new Source(it->second.content));
  }

 private:
  struct Node {
    storage::files::File info;
    std::vector<std::string> children;
    std::string content;
  };
  // Reads a copy of the content.
  class Source final : public base::ByteSource {
   public:
    explicit Source(std::string content) : content_(std::move(content)) {}
    base::ReadResult read(std::span<std::uint8_t> buf) override {
      // For "hello" and a 3-byte buffer the first read gives 3 bytes; the second gives 2 and
      // reports the end.
      const std::size_t n = std::min(buf.size(), content_.size() - pos_);
      std::copy_n(content_.data() + pos_, n, buf.data());
      pos_ += n;
      // The end comes with the last bytes, not in a later empty read. Empty content reports it on
      // the first read.
      return {n, pos_ == content_.size(), std::nullopt};
    }

   private:
    std::string content_;
    std::size_t pos_ = 0;
  };

  static storage::files::File entry(const std::string& id, const std::string& name, const char* type,
                                    std::int64_t size) {
    storage::files::File f;
    f.id = id;
    f.name = name;
    f.type = type;
    f.size = size;
    f.perm = 0600;
    return f;
  }
  // An id "a/b" is a child of "a"; a top-level id is a child of the root.
  void link(const std::string& id) {
    // Without this the root would become its own child, and a walk of the tree would never end.
    if (id.empty()) return;
    auto slash = id.rfind('/');
    // Called with mu_ held. "a/b/c" goes under "a/b". The lookup creates a missing parent, so a
    // child may be added first; add_dir() later fills in the parent's info and keeps its children.
    nodes_[slash == std::string::npos ? std::string() : id.substr(0, slash)].children.push_back(id);
  }

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Node> nodes_;
  std::map<std::string, int> metadata_budget_;
  std::set<std::string> fail_read_;
  std::set<std::string> fail_list_;
  std::vector<std::string> asked_;
};

}  // namespace fileops_test
