// A UserManagementDriver that records every call with its arguments, in order, fails the
// operations it is told to, and lists the system groups it is given. No account or group of the
// machine is ever touched.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "vmcontrol/users/driver.h"

namespace users_test {

// Stands in for a real account driver: an overridden operation turns its arguments into one line
// of text and hands it to record(), which stores the line, passes a copy to a channel and answers
// with success or a refusal. Tests read the stored lines through calls() when the work is done, or
// block in wait_for() on the channel when a background task makes the call. A mutex guards the
// stored state, so tests and tasks may use the driver at once.
class RecordingDriver : public vmcontrol::UserManagementDriver {
 public:
  // Calls read "op(arg, arg, ...)".
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Forgets the calls in both places, so a later wait_for() is not satisfied by an old one.
  // Refusals set by fail() and the system groups stay in force.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    while (seen_.try_recv()) {
    }
  }
  // `op` is the bare operation name, such as "add_user". A refused call is still recorded, and the
  // refusal lasts as long as the driver.
  void fail(std::string op) {
    std::lock_guard lock(mu_);
    failing_.insert(std::move(op));
  }
  void set_system_groups(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    system_groups_ = std::move(names);
  }
  // Waits for the next call that begins with `prefix` (calls made by background tasks); false
  // when none comes within a generous deadline.
  bool wait_for(std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto call = seen_.recv_for(deadline - std::chrono::steady_clock::now());
      // Calls that do not match are used up here and lost to later waits, though calls() still
      // lists them. A call made before the wait began can match too.
      if (call && call->starts_with(prefix)) return true;
    }
    return false;
  }

  base::Result<void> add_group(std::string_view gid, std::string_view name) override {
    return record("add_group", {gid, name});
  }
  base::Result<void> add_member_to_group(std::string_view account, std::string_view group) override {
    return record("add_member_to_group", {account, group});
  }
  base::Result<void> add_user(std::string_view uid, std::string_view account, std::string_view full,
                              std::string_view home) override {
    return record("add_user", {uid, account, full, home});
  }
  base::Result<void> change_password(std::string_view account, std::string_view password) override {
    return record("change_password", {account, password});
  }
  base::Result<void> delete_group(std::string_view name) override { return record("delete_group", {name}); }
  base::Result<void> delete_member_from_group(std::string_view account, std::string_view group) override {
    return record("delete_member_from_group", {account, group});
  }
  base::Result<void> diasble_user(std::string_view account) override { return record("diasble_user", {account}); }
  base::Result<void> enable_user(std::string_view account) override { return record("enable_user", {account}); }
  base::Result<void> fix_user_homes(std::string_view uid, std::string_view account) override {
    return record("fix_user_homes", {uid, account});
  }
  base::Result<std::vector<std::string>> list_groups() override {
    // record() locks mu_ itself and has released it on return. Taking the lock before this line
    // would lock a non-recursive mutex twice.
    if (auto r = record("list_groups", {}); !r) return base::fail(r.error());
    std::lock_guard lock(mu_);
    return system_groups_;
  }
  base::Result<void> set_members_for_group(const std::vector<std::string>& accounts,
                                           std::string_view group) override {
    std::string list = "[";
    // The size is 1 while the list holds just the bracket, so the first name gets no space: alice
    // and bob give "[alice bob]", no accounts give "[]".
    for (const auto& a : accounts) list += (list.size() > 1 ? " " : "") + a;
    list += "]";
    return record("set_members_for_group", {list, group});
  }
  base::Result<void> sync_users() override { return record("sync_users", {}); }

 private:
  base::Result<void> record(std::string_view op, std::initializer_list<std::string_view> args) {
    std::string call(op);
    call += "(";
    bool first = true;
    for (auto a : args) {
      // An empty argument still gets its separator, so an empty full name shows as ", , ".
      if (!first) call += ", ";
      call += a;
      first = false;
    }
    call += ")";
    bool failing = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      failing = failing_.count(std::string(op)) > 0;
    }
    // Sent after the call is in calls_, so a test woken by wait_for() finds it in calls() as well.
    seen_.try_send(call);
    if (failing) return base::fail(std::string(op) + " refused");
    return {};
  }

  std::mutex mu_;  // guards everything below but seen_
  std::vector<std::string> calls_;
  std::set<std::string> failing_;
  std::vector<std::string> system_groups_;
  base::Channel<std::string> seen_{4096};
};

}  // namespace users_test
