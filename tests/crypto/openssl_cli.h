// Helpers for checking our crypto against the `openssl` command in a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "crypto/bytes.h"
#include "support.h"

namespace crypto_test {

class ScratchDir : public test_support::TempDir {
 public:
  ScratchDir() : TempDir("crypto-test") {}

  void write(std::string_view name, crypto::ByteView data) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  void write(std::string_view name, std::string_view text) const { TempDir::write(name, text); }
  crypto::Bytes read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string read_text(std::string_view name) const { return test_support::read_file(file(name)); }

  // Runs `openssl <args>` inside the folder; stdout and stderr go to "out.txt".
  // Returns the exit status.
  int openssl(const std::string& args) const {
    std::string cmd = "cd " + test_support::shell_quote(str()) + " && openssl " + args + " >out.txt";
    return test_support::run_command(cmd).status;
  }
  std::string output() const { return read_text("out.txt"); }
};

inline std::string hex(crypto::ByteView data) { return base::to_hex(data); }

inline crypto::Bytes unhex(std::string_view text) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline crypto::ByteView view(std::string_view s) { return crypto::bytes_of(s); }

}  // namespace crypto_test
