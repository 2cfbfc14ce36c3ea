#pragma once
// The command-line parser the node roles share. Every option is long only and
// takes one value (or none, for a flag); numbers are read as plain decimal
// text and checked against their type's range; some options fall back to an
// environment variable whose value passes the same checks. "-h" prints the
// short help, "--help" the long one, where an option may explain more.
//
// Parsing never ends the process: help and usage errors are printed to the
// given streams and come back as the exit status to end with.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace corvane {

// Reads one environment variable: its raw value, or nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
EnvironmentLookup process_environment();

// Strict decimal numbers: digits with an optional leading "+" (and "-" for
// signed types), nothing else, within the type's range. Not accepted: blanks,
// hexadecimal or octal forms, "-1" for an unsigned type.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);
// A finite decimal number ("0.7", "-1", "1e-3", ".5"). Infinities and NaN
// are refused: no setting of the roles means anything with them, and JSON
// cannot carry them.
std::optional<double> parse_decimal_f64(std::string_view text);

class RoleCommandLine {
 public:
  RoleCommandLine(std::string name, std::string about);
  RoleCommandLine(const RoleCommandLine&) = delete;
  RoleCommandLine& operator=(const RoleCommandLine&) = delete;

  // An option with one text value. `default_text` is shown in the help.
  CLI::Option* text(std::string name, std::string& target, std::string value_name, std::string help,
                    std::string default_text = {});
  CLI::Option* text(std::string name, std::optional<std::string>& target, std::string value_name,
                    std::string help, std::string default_text = {});

  // An option with one number value; the types are those the roles use.
  template <class T>
  CLI::Option* number(std::string name, T& target, std::string value_name, std::string help,
                      std::string default_text = {});
  template <class T>
  CLI::Option* number(std::string name, std::optional<T>& target, std::string value_name,
                      std::string help, std::string default_text = {});

  // A flag that takes no value in any form ("--flag=true" is a usage error)
  // and sets `target` to true.
  CLI::Option* flag(std::string name, bool& target, std::string help, std::string default_text = {});

  // The text "--help" shows for `option` instead of its short help.
  void long_help(CLI::Option* option, std::string text);

  // `option` takes its value from `variable` when the command line does not
  // give it. An unset variable counts as not given; an empty one is a value
  // like any other (an empty text, or a usage error for a number).
  void environment(CLI::Option* option, std::string variable);

  // Parses `args` (without the program name). Returns nothing when the
  // targets hold the result, else the exit status after help (0) or a usage
  // error (non-zero) was printed to `out` or `err`.
  std::optional<int> parse(const std::vector<std::string>& args, const EnvironmentLookup& env,
                           std::ostream& out, std::ostream& err);

  // The help texts as "-h" and "--help" print them.
  std::string short_help() const;
  std::string full_help() const;

  CLI::App& app() { return app_; }

 private:
  class Formatter;
  using Apply = std::function<void(const std::string&)>;

  CLI::Option* add(std::string name, Apply apply, std::string value_name, std::string help,
                   std::string default_text);
  void apply_environment(const EnvironmentLookup& env);
  void refuse_flag_values(const std::vector<std::string>& args) const;

  CLI::App app_;
  std::shared_ptr<Formatter> formatter_;
  std::map<const CLI::Option*, Apply> apply_;
  std::vector<std::pair<CLI::Option*, std::string>> environment_;
  std::vector<std::string> flag_names_;  // long names, without the dashes
};

// Defined for std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t and
// double in the source file.
template <class T>
struct DecimalParser {
  static std::optional<T> parse(std::string_view text);
  static std::string expectation();
};

template <class T>
CLI::Option* RoleCommandLine::number(std::string name, T& target, std::string value_name,
                                     std::string help, std::string default_text) {
  std::string option = name;
  return add(
      std::move(name),
      [&target, option](const std::string& value) {
        std::optional<T> parsed = DecimalParser<T>::parse(value);
        if (!parsed) {
          throw CLI::ValidationError("invalid value \"" + value + "\" for " + option + ": expected " +
                                     DecimalParser<T>::expectation());
        }
        target = *parsed;
      },
      std::move(value_name), std::move(help), std::move(default_text));
}

template <class T>
CLI::Option* RoleCommandLine::number(std::string name, std::optional<T>& target, std::string value_name,
                                     std::string help, std::string default_text) {
  std::string option = name;
  return add(
      std::move(name),
      [&target, option](const std::string& value) {
        std::optional<T> parsed = DecimalParser<T>::parse(value);
        if (!parsed) {
          throw CLI::ValidationError("invalid value \"" + value + "\" for " + option + ": expected " +
                                     DecimalParser<T>::expectation());
        }
        target = *parsed;
      },
      std::move(value_name), std::move(help), std::move(default_text));
}

}  // namespace corvane
