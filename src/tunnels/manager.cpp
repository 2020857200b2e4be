#include "tunnels/manager.h"

#include <mutex>

namespace tunnels {
namespace {

// A manager whose table stays empty: every VM reads as never connected.
class EmptyManager final : public Manager {
 public:
  std::string certificate_pem() const override { return {}; }

  Info get_info(std::string_view vm_id) const override { return Info{std::string(vm_id), false, std::nullopt}; }

  std::vector<Info> get_all_infos() const override { return {}; }

  base::Result<std::shared_ptr<Forwarder>> connect(std::string_view, std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    if (!running_) return base::fail(std::string(kNotRunning));
    return base::fail("tunnels are not available");
  }

  base::Result<Info> close(std::string_view vm_id, const std::vector<std::uint16_t>&) override {
    return get_info(vm_id);
  }

  void close_all() override {
    std::lock_guard lock(mu_);
    running_ = false;
  }

 private:
  mutable std::mutex mu_;  // guards running_
  bool running_ = true;
};

}  // namespace

base::Result<std::shared_ptr<Manager>> new_manager() { return std::make_shared<EmptyManager>(); }

}  // namespace tunnels
