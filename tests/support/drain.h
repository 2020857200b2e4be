// The rest of a byte source as text, for tests that read back what they wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/byte_source.h"

namespace test_support {

// Everything `source` gives up to its end; a read error fails the test and gives "".
inline std::string drain(base::ByteSource& source) {
  auto all = base::read_all(source);
  if (!all) {
    ADD_FAILURE() << all.error().text();
    return "";
  }
  return std::string(all->begin(), all->end());
}

}  // namespace test_support
