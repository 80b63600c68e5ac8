// The table of metrics-tee's options: one row per option, with its names,
// its argument, its help text and the function that takes its value. The
// reading of the command line and --help (options.cc) are made from it.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTION_TABLE_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTION_TABLE_H_

#include <optional>
#include <string>
#include <vector>

#include "program/options.h"

namespace metrics_tee {

// What is wrong with an option's value, in words for the user; nothing
// when it is taken.
using Problem = std::optional<std::string>;

// One option: its names, its argument, its help and how it is taken. The
// help is plain text, wrapped when --help is written.
struct OptionRow {
  const char* name;      // the long name, without "--"
  char letter;           // the short name, or 0 for none
  const char* argument;  // as --help names it; null for a flag
  const char* help;
  // Takes the value (null for a flag) into the options; says what is wrong
  // with it, in words that follow "bad --NAME 'VALUE': ".
  Problem (*take)(const char* value, Options& options);
  // Whether a message shows the value (not when it may hold a secret).
  bool show_value = true;
};

// A heading of --help and the options listed under it.
struct OptionGroup {
  const char* heading;  // empty: a blank line only
  std::vector<OptionRow> rows;
};

// Every option, in the order --help lists them.
const std::vector<OptionGroup>& option_table();

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OPTION_TABLE_H_
