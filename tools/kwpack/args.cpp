// Argument parsing shared by kwpack's manifest, patch, keygen and sign subcommands.
#include "args.hpp"

#include <algorithm>
#include <string>

#include "platform/platform.hpp"

namespace kw::kwpack {

// Sorts a subcommand's arguments into positionals, single-value options, repeatable lists and
// flags, or stops at the first problem with a message. Options are stored under the spelling
// given, dashes included, so lookups need the same form. An absent option reads as nullopt and an
// absent list as empty.
std::optional<std::string> Args::option(std::string_view name) const {
  const auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> Args::list(std::string_view name) const {
  const auto found = lists.find(name);
  return found == lists.end() ? std::vector<std::string>() : found->second;
}

Result<Args> parse_args(std::span<const std::string> args, std::size_t positional_count,
                        std::initializer_list<std::string_view> value_options,
                        std::initializer_list<std::string_view> flag_options,
                        std::initializer_list<std::string_view> required,
                        std::initializer_list<std::string_view> repeatable) {
  const auto listed = [](std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  Args parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only a double dash marks an option: "-x" counts as a positional, while a bare "--" is looked
    // up as a name like any other option.
    if (!arg.starts_with("--")) {
      parsed.positional.push_back(arg);
    } else if (listed(value_options, arg)) {
      if (i + 1 >= args.size()) return Failure{arg + " needs a value"};
      // The next argument is taken as it stands, even if it begins with "--", and the increment
      // keeps the loop from reading it again. emplace leaves an existing key alone, which reveals
      // the repeat.
      if (!parsed.options.emplace(arg, args[++i]).second) return Failure{arg + " given twice"};
    } else if (listed(repeatable, arg)) {
      if (i + 1 >= args.size()) return Failure{arg + " needs a value"};
      parsed.lists[arg].push_back(args[++i]);
    } else if (listed(flag_options, arg)) {
      if (!parsed.flags.insert(arg).second) return Failure{arg + " given twice"};
    } else {
      return Failure{"unknown option " + arg};
    }
  }
  if (parsed.positional.size() != positional_count)
    return Failure{"expected " + std::to_string(positional_count) + " argument" +
                   (positional_count == 1 ? "" : "s") + " besides the options, got " +
                   std::to_string(parsed.positional.size())};
  // Looks only among single-value options, so a flag or repeatable name listed as required would
  // be reported missing even when given.
  for (std::string_view name : required)
    if (!parsed.options.contains(name)) return Failure{std::string(name) + " is required"};
  return parsed;
}

int usage_error(std::string_view text, std::string_view usage) {
  platform::write_diagnostic("kwpack: " + std::string(text) + " (usage: kwpack " +
                             std::string(usage) + ")");
  return 2;
}

}  // namespace kw::kwpack
