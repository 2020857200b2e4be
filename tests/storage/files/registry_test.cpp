/*
 * Checks how the registry picks a constructor by drive type: the registered one, the native one
 * for an unknown type, or an error when native isn't registered either. Most tests build a
 * registry of their own, so their registrations don't mix, while the last uses the process-wide
 * one through the free function.
 */
#include "storage/files/registry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "storage/files/native_file_operator.h"
#include "vmcontrol/logger/logger.h"

namespace {

// Collects the logger's output in one string. The lock guards appends only, so `all` is to be read
// once the logger is closed.
class Lines final : public vmcontrol::TextWriter {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(mu);
    all += text;
  }
  std::mutex mu;
  std::string all;
};

TEST(FileOperatorRegistry, UnknownTypesFallBackToNativeWithAnErrorLine) {
  vmcontrol::Logger logger;
  auto lines = std::make_shared<Lines>();
  logger.add_output(lines, vmcontrol::LogLevel::Error);
  storage::files::FileOperatorRegistry registry(logger);
  registry.register_file_operator("native", storage::files::get_native_file_operator);

  auto native = registry.create_file_operator("native", vmcontrol::wire::Any(std::string("anything")));
  ASSERT_TRUE(native) << native.error().text();
  // The cast gives null for any other operator class, so this checks the concrete type and not
  // just that something was made.
  EXPECT_NE(dynamic_cast<storage::files::NativeFileOperator*>(native->get()), nullptr);
  auto ftp = registry.create_file_operator("ftp", {});
  ASSERT_TRUE(ftp) << ftp.error().text();
  EXPECT_NE(dynamic_cast<storage::files::NativeFileOperator*>(ftp->get()), nullptr);
  // Closing comes before the read of `lines->all`, which takes no lock.
  logger.close();
  // The logger writes its messages in lower case.
  EXPECT_NE(lines->all.find("no fileoperator registered for drive type: ftp: using default native file operator to "
                            "help in recovery"),
            std::string::npos)
      << lines->all;
}

TEST(FileOperatorRegistry, WithoutNativeNothingRecovers) {
  vmcontrol::Logger logger;
  storage::files::FileOperatorRegistry registry(logger);
  // With no native constructor to fall back on, an unknown type is an error and not a null
  // operator.
  auto none = registry.create_file_operator("ftp", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no fileoperator registered for drive type: ftp: Unable to recover");
}

TEST(FileOperatorRegistry, LaterRegistrationReplacesTheConstructor) {
  vmcontrol::Logger logger;
  storage::files::FileOperatorRegistry registry(logger);
  int first = 0, second = 0;
  // The counters are captured by reference, so they show which of the two constructors really ran.
  registry.register_file_operator("box", [&](const vmcontrol::wire::Any& m) {
    ++first;
    return storage::files::get_native_file_operator(m);
  });
  registry.register_file_operator("box", [&](const vmcontrol::wire::Any& m) {
    ++second;
    return storage::files::get_native_file_operator(m);
  });
  // Only the second counter may move: registering a type again replaces the first constructor and
  // doesn't chain to it.
  ASSERT_TRUE(registry.create_file_operator("box", {}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(FileOperatorRegistry, TheProcessRegistryHoldsNative) {
  // Nothing is registered here, so the native type has to be in the process-wide registry already.
  auto op = storage::files::create_file_operator("native", {});
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_NE(dynamic_cast<storage::files::NativeFileOperator*>(op->get()), nullptr);
}

}  // namespace
