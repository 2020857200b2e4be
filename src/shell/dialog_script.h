// Answers for the dialogs of the headless back end, taken in order by the dialogs shown. A
// script file is a JSON array whose entries are either a text (the answer: a button label, or
// a path for a save dialog, "" cancelling it) or an object {"answer": text} or
// {"error": text}, the latter making that dialog fail with the text.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace shell {

struct DialogAnswer {
  bool fails = false;
  std::string text;  // the answer, or the failure's text
};

class DialogScript {
 public:
  // Reads `file`; a missing file is an empty script, an unreadable or malformed one an error.
  base::Result<void> load(const std::filesystem::path& file);
  // Parses script text as a file holds it and queues its answers.
  base::Result<void> add_json(std::string_view json_text);

  void push(DialogAnswer answer);
  std::optional<DialogAnswer> next();
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;  // guards answers_
  std::deque<DialogAnswer> answers_;
};

}  // namespace shell
