// The tables of the programs the hook rules know by name: the shells, and the programs that run
// another program given after their options and operands. Built once, read by any thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

namespace vmserver::hooks::shell {

// The names of the shells, which run the text of -c or read commands from their input.
const std::set<std::string, std::less<>>& shells();

// Programs that run another program given after their options and operands. `argument` lists
// the options that take an argument (attached, or the next word); `operands` how many words come
// before the program; `text` the options whose argument is text a shell runs; `shell` the
// options that make the program's words text a shell runs; `reads`: without a `text` option it
// starts a shell on its input and its words name no program.
struct Wrapper {
  std::set<std::string, std::less<>> argument;
  int operands = 0;
  std::set<std::string, std::less<>> text;
  std::set<std::string, std::less<>> shell;
  bool reads = false;
};

const std::map<std::string, Wrapper, std::less<>>& wrappers();

}  // namespace vmserver::hooks::shell
