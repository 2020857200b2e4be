// Helpers for the launch tests: a private folder, ZIP archives made with the zip command and
// application bundles signed with the openssl command by the build's development trust root.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace launch_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/varnic-launch-XXXXXX";
    if (char* made = ::mkdtemp(tmpl)) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// A ZIP archive (made by the zip command) of `files`, path -> content.
inline std::string make_zip(const std::map<std::string, std::string>& files) {
  TempDir dir;
  for (const auto& [name, content] : files) write_file(dir.path() / "tree" / name, content);
  std::string zip = (dir.path() / "a.zip").string();
  EXPECT_EQ(run("cd " + shell_quote((dir.path() / "tree").string()) + " && zip -qr " + shell_quote(zip) + " ."), 0);
  return read_file(zip);
}

inline std::string trust_root_key() { return std::string(VARNIC_BINARY_DIR) + "/trust/root.key"; }

// A bundle: the header token and a blank padded to 256 bytes, the signature of `archive` by
// `key` (the trust root's unless given), then the archive.
inline std::string make_bundle(const std::string& token, const std::string& archive,
                               const std::string& key = trust_root_key()) {
  TempDir dir;
  write_file(dir.path() / "archive", archive);
  std::string sig_path = (dir.path() / "sig").string();
  EXPECT_EQ(run("openssl dgst -sha256 -sign " + shell_quote(key) + " -out " + shell_quote(sig_path) + " " +
                shell_quote((dir.path() / "archive").string())),
            0);
  std::string signature = read_file(sig_path);
  EXPECT_EQ(signature.size(), 256u);
  std::string header = token + " ";
  header.resize(256, ' ');
  return header + signature + archive;
}

// A fresh RSA key that the trust root does not know.
inline std::string make_foreign_key(const TempDir& dir) {
  std::string key = (dir.path() / "foreign.key").string();
  EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + shell_quote(key) +
                " 2>/dev/null"),
            0);
  return key;
}

// tests/tools/fake_deployment.py on a free loopback port, for the life of the object.
class FakeDeployment {
 public:
  FakeDeployment() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(VARNIC_SOURCE_DIR) + "/tests/tools/fake_deployment.py";
      ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
    EXPECT_NE(port_, 0) << "fake deployment did not start";
  }
  ~FakeDeployment() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace launch_test
