/*
 * Checks how a SharedDrive obtains its file operator: it asks the registry for the drive type's
 * maker on first need, keeps a successful result and hands the same one out afterwards. Each test
 * registers a maker under a type name of its own and counts or shapes its answers, so a call that
 * went to the registry can be told from one served by the kept operator. Failures, null operators
 * and operators supplied from outside are covered as well.
 */
#include "storage/drives/shared_drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "storage/files/file_operator.h"
#include "storage/files/native_file_operator.h"
#include "storage/files/registry.h"

namespace {

using storage::Drive;
using storage::SharedDrive;

// With no copy or move, holders can share a drive only by pointing at the same object, which is
// what keeps them on one operator.
static_assert(!std::is_copy_constructible_v<SharedDrive> && !std::is_move_constructible_v<SharedDrive>);
static_assert(!std::is_copy_assignable_v<SharedDrive> && !std::is_move_assignable_v<SharedDrive>);

Drive record_of_type(std::string id, std::string type) {
  Drive d;
  d.id = std::move(id);
  d.drive_type = std::move(type);
  return d;
}

// Every holder of one SharedDrive reaches the one operator it made, however many ask first at
// once; another SharedDrive of the same record, as a drive read fresh from the store, makes its own.
TEST(SharedDrive, HoldersShareTheOperatorMadeOnceForManyThreads) {
  std::atomic<int> made = 0;
  // The maker refers to the local counter, so nothing may ask for this type once the test has
  // returned.
  storage::files::register_file_operator("counting", [&](const vmcontrol::wire::Any& m) {
    ++made;
    return storage::files::get_native_file_operator(m);
  });
  const Drive record = record_of_type("shared", "counting");
  auto first_holder = std::make_shared<SharedDrive>(record);
  const std::shared_ptr<SharedDrive> second_holder = first_holder;
  // Sized up front so that each thread writes only its own element and no lock is needed.
  std::vector<std::shared_ptr<storage::files::FileOperator>> got(16);
  {
    // Leaving this scope joins the threads, so the count and the results are read after the last
    // write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        auto& holder = i % 2 == 0 ? first_holder : second_holder;
        auto op = holder->get_file_operator();
        if (op) got[static_cast<std::size_t>(i)] = *op;
      });
    }
  }
  EXPECT_EQ(made.load(), 1);
  for (const auto& op : got) EXPECT_EQ(op, got[0]);
  // Sixteen null results would also be equal to one another; this rules that out.
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(second_holder->record().id, "shared");

  SharedDrive fresh(record);
  auto own = fresh.get_file_operator();
  ASSERT_TRUE(own);
  EXPECT_NE(*own, got[0]);
  EXPECT_EQ(made.load(), 2);
}

// A failed making is not kept: the next call asks the registry again, and its operator stays.
TEST(SharedDrive, AFailureIsNotCached) {
  std::atomic<int> calls = 0;
  storage::files::register_file_operator(
      "fails-once", [&](const vmcontrol::wire::Any& m) -> base::Result<std::shared_ptr<storage::files::FileOperator>> {
        // Only the first call sees 0 and fails; the second sees 1 and gives an operator.
        if (calls++ == 0) return base::fail("not yet");
        return storage::files::get_native_file_operator(m);
      });
  SharedDrive d(record_of_type("flaky", "fails-once"));
  auto failed = d.get_file_operator();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "not yet");
  auto op = d.get_file_operator();
  ASSERT_TRUE(op) << op.error().text();
  ASSERT_NE(*op, nullptr);
  auto again = d.get_file_operator();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *op);
  // Three requests but two calls: the failure, the success, and a third answered from the kept
  // operator.
  EXPECT_EQ(calls.load(), 2);
}

TEST(SharedDrive, AConstructorGivingNoOperatorIsAnError) {
  storage::files::register_file_operator(
      "empty", [](const vmcontrol::wire::Any&) -> base::Result<std::shared_ptr<storage::files::FileOperator>> {
        // A successful result holding a null pointer, not an error; the drive has to turn it into
        // one.
        return nullptr;
      });
  SharedDrive d(record_of_type("", "empty"));
  // Asked twice, so a null kept from the first request would be noticed.
  for (int i = 0; i < 2; ++i) {
    auto op = d.get_file_operator();
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().text(), "[no-file-operator]: no file operator for drive type empty");
  }
}

// An operator given or set is the one handed out; the registry is not asked.
TEST(SharedDrive, AGivenOrSetOperatorIsTheOneHandedOut) {
  std::atomic<int> made = 0;
  storage::files::register_file_operator("never-made", [&](const vmcontrol::wire::Any& m) {
    ++made;
    return storage::files::get_native_file_operator(m);
  });
  auto given = storage::files::get_native_file_operator({});
  ASSERT_TRUE(given);
  SharedDrive d(record_of_type("given", "never-made"), *given);
  EXPECT_EQ(d.get_file_operator().value(), *given);
  auto set = storage::files::get_native_file_operator({});
  ASSERT_TRUE(set);
  // Replaces the operator given at construction, still without a call to the maker.
  d.set_file_operator(*set);
  EXPECT_EQ(d.get_file_operator().value(), *set);
  EXPECT_EQ(made.load(), 0);
}

}  // namespace
