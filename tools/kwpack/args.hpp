// Command-line arguments of kwpack's subcommands: positional arguments, "--name VALUE" options
// and "--name" flags, each option given at most once unless it is one that takes a list.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kw::kwpack {

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> options;
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable options

  // The values of a repeatable option, in the order given.
  std::vector<std::string> list(std::string_view name) const;

  std::optional<std::string> option(std::string_view name) const;
  bool flag(std::string_view name) const { return flags.contains(name); }
};

// Fails on an unknown "--" argument, an option without its value, an option given twice, or a
// positional count other than `positional_count`; also when one of `required` is missing. Each
// of `repeatable` takes a value and may be given any number of times.
Result<Args> parse_args(std::span<const std::string> args, std::size_t positional_count,
                        std::initializer_list<std::string_view> value_options,
                        std::initializer_list<std::string_view> flag_options,
                        std::initializer_list<std::string_view> required = {},
                        std::initializer_list<std::string_view> repeatable = {});

// Prints the one line "kwpack: {text} (usage: kwpack {usage})" to stderr; returns the exit
// status 2.
int usage_error(std::string_view text, std::string_view usage);

}  // namespace kw::kwpack
