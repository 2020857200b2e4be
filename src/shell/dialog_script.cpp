/*
 * Turns JSON text into a first-in, first-out queue of dialog answers. A file's text goes through
 * the same parser as text given directly, with the path added to any error. New answers join the
 * back and are taken from the front, so several loads add up instead of replacing each other. One
 * mutex guards the queue, letting it be filled and drained from different threads.
 */
#include "shell/dialog_script.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "base/json/value.h"

namespace shell {

base::Result<void> DialogScript::load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::fail("read dialog script " + file.native());
  std::ostringstream text;
  text << in.rdbuf();
  if (auto ok = add_json(text.str()); !ok) {
    return std::unexpected(base::Error::wrap(ok.error(), "dialog script " + file.native()));
  }
  return {};
}

base::Result<void> DialogScript::add_json(std::string_view json_text) {
  auto doc = base::json::parse(json_text);
  if (!doc) return base::fail("not valid JSON");
  if (!doc->is_array()) return base::fail("expected a JSON array of answers");
  // Entries collect here first, so a bad one leaves the queue untouched: ["OK", 5] fails at entry
  // 1 and "OK" is not queued.
  std::vector<DialogAnswer> parsed;
  const base::json::Array& entries = doc->as_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const base::json::Value& entry = entries[i];
    // If an object has both keys as texts, "answer" wins.
    const base::json::Value* answer = entry.find("answer");
    const base::json::Value* error = entry.find("error");
    if (entry.is_string()) {
      parsed.push_back({false, entry.as_string()});
    } else if (answer != nullptr && answer->is_string()) {
      parsed.push_back({false, answer->as_string()});
    } else if (error != nullptr && error->is_string()) {
      parsed.push_back({true, error->as_string()});
    } else {
      return base::fail("entry " + std::to_string(i) + " is neither a text nor {\"answer\"} nor {\"error\"}");
    }
  }
  // Held across the whole batch, so answers pushed by another thread cannot land between its
  // entries.
  std::lock_guard lock(mu_);
  for (DialogAnswer& a : parsed) answers_.push_back(std::move(a));
  return {};
}

void DialogScript::push(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::optional<DialogAnswer> DialogScript::next() {
  std::lock_guard lock(mu_);
  if (answers_.empty()) return std::nullopt;
  DialogAnswer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

std::size_t DialogScript::pending() const {
  std::lock_guard lock(mu_);
  return answers_.size();
}

}  // namespace shell
