/*
 * Declares options on a CLI11 app and writes their values into variables the caller owns, which
 * must outlive parsing because they are captured by reference. Text and number options share one
 * stored callback between the command line and the environment, so both sources pass the same
 * check. Options are declared first, then given long help or a variable, and parse comes last. It
 * rejects flags with values, runs CLI11, fills gaps from the environment and turns CLI11's parse
 * errors into an exit status.
 */
#include "cluster/node/role_command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>

#include "cluster/common/environment_settings.hpp"
#include "cluster/common/utf8.hpp"
#include "platform/environment.hpp"

namespace corvane {

// Adds the default and the environment variable to an option's help text, and
// shows the long help texts when the help was asked for with "--help".
class RoleCommandLine::Formatter : public CLI::Formatter {
 public:
  // RoleCommandLine fills these maps after an option is declared. The keys are pointers to options
  // the app owns, and an option without an entry simply gets no extra text.
  std::map<const CLI::Option*, std::string> long_help;
  std::map<const CLI::Option*, std::string> variables;
  // Defaults shown for flags; CLI11 would print a flag's default as
  // "--flag=true", which reads as if the flag took a value.
  std::map<const CLI::Option*, std::string> flag_defaults;

  // CLI11 calls make_option_desc from within the base make_help but does not pass it the mode, so
  // the mode is kept in a member for the length of this call.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    long_mode_ = mode == CLI::AppFormatMode::All;
    std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
    long_mode_ = false;
    return help;
  }

  std::string make_option_desc(const CLI::Option* option) const override {
    std::string text = option->get_description();
    if (long_mode_) {
      if (auto it = long_help.find(option); it != long_help.end()) text = it->second;
    }
    // The additions follow the help text in a fixed order, as in "Port to use [env: PORT]
    // [default: 80]".
    if (auto it = variables.find(option); it != variables.end()) text += " [env: " + it->second + "]";
    if (!option->get_default_str().empty()) text += " [default: " + option->get_default_str() + "]";
    if (auto it = flag_defaults.find(option); it != flag_defaults.end()) text += " [default: " + it->second + "]";
    return text;
  }

 private:
  mutable bool long_mode_ = false;
};

namespace {

// std::from_chars takes no leading "+", so it is removed first. For std::uint16_t, "+65535" gives
// 65535, "007" gives 7, "65536" is out of range and "-1" fails the digit check because its sign is
// not stripped.
template <class T>
std::optional<T> parse_signed_or_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-1"
  }
  std::string_view digits = text;
  if (std::is_signed_v<T> && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  // Reads text, not digits, so that a minus sign counts: the lowest std::int64_t has a magnitude
  // that would not fit without it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string whole_numbers(std::string low, std::string high) {
  return "a whole number from " + low + " to " + high;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) { return platform::get_environment_variable(name); };
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
  return parse_signed_or_unsigned<std::uint16_t>(text);
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  return parse_signed_or_unsigned<std::int64_t>(text);
}

// The sign is taken off by hand and put back at the end: "-1e-3" is read as 0.001 and returned as
// -0.001. Requiring a digit or a point first keeps out "inf" and "nan", "1e999" fails as out of
// range, and "0x10" fails because reading stops at the "x".
std::optional<double> parse_decimal_f64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign ("+-1") or a blank would otherwise be read by from_chars.
  if (text.empty() || !(text.front() == '.' || (text.front() >= '0' && text.front() <= '9'))) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The number templates reach their parser and the wording of their error through these
// specialisations, so a further number type needs both functions defined.
template <>
std::optional<std::uint16_t> DecimalParser<std::uint16_t>::parse(std::string_view text) {
  return parse_decimal_u16(text);
}
template <>
std::string DecimalParser<std::uint16_t>::expectation() {
  return whole_numbers("0", "65535");
}
template <>
std::optional<std::uint32_t> DecimalParser<std::uint32_t>::parse(std::string_view text) {
  return parse_strict_u32(text);
}
template <>
std::string DecimalParser<std::uint32_t>::expectation() {
  return whole_numbers("0", "4294967295");
}
template <>
std::optional<std::uint64_t> DecimalParser<std::uint64_t>::parse(std::string_view text) {
  return parse_strict_u64(text);
}
template <>
std::string DecimalParser<std::uint64_t>::expectation() {
  return whole_numbers("0", "18446744073709551615");
}
template <>
std::optional<std::int64_t> DecimalParser<std::int64_t>::parse(std::string_view text) {
  return parse_decimal_i64(text);
}
template <>
std::string DecimalParser<std::int64_t>::expectation() {
  return whole_numbers("-9223372036854775808", "9223372036854775807");
}
template <>
std::optional<double> DecimalParser<double>::parse(std::string_view text) {
  return parse_decimal_f64(text);
}
template <>
std::string DecimalParser<double>::expectation() {
  return "a finite decimal number";
}

RoleCommandLine::RoleCommandLine(std::string name, std::string about)
    : app_(std::move(about), std::move(name)), formatter_(std::make_shared<Formatter>()) {
  app_.formatter(formatter_);
  // CLI11 starts with "-h,--help" as one flag. Replacing it with "-h" alone must come first, since
  // it frees "--help" for the flag set next.
  app_.set_help_flag("-h", "Print help (see more with '--help')");
  app_.set_help_all_flag("--help", "Print help (see a summary with '-h')");
}

CLI::Option* RoleCommandLine::add(std::string name, Apply apply, std::string value_name, std::string help,
                                  std::string default_text) {
  // CLI11 gets a copy of the callback here, and the original is moved into apply_ below for
  // apply_environment, so this order matters. The default text is for the help only; the real
  // default is whatever the target held before parsing.
  CLI::Option* option = app_.add_option_function<std::string>(std::move(name), apply, std::move(help));
  option->option_text(std::move(value_name));
  if (!default_text.empty()) option->default_str(std::move(default_text));
  apply_.emplace(option, std::move(apply));
  return option;
}

CLI::Option* RoleCommandLine::text(std::string name, std::string& target, std::string value_name,
                                   std::string help, std::string default_text) {
  return add(
      std::move(name), [&target](const std::string& value) { target = value; }, std::move(value_name),
      std::move(help), std::move(default_text));
}

CLI::Option* RoleCommandLine::text(std::string name, std::optional<std::string>& target,
                                   std::string value_name, std::string help, std::string default_text) {
  return add(
      std::move(name), [&target](const std::string& value) { target = value; }, std::move(value_name),
      std::move(help), std::move(default_text));
}

CLI::Option* RoleCommandLine::flag(std::string name, bool& target, std::string help, std::string default_text) {
  // CLI11 sets the target itself, so a flag has no entry in apply_. As apply_environment looks its
  // callback up there, environment() is for text and number options only.
  CLI::Option* option = app_.add_flag(std::move(name), target, std::move(help));
  // "--flag=false" would otherwise set it to false.
  option->disable_flag_override();
  for (const std::string& long_name : option->get_lnames()) flag_names_.push_back(long_name);
  if (!default_text.empty()) formatter_->flag_defaults[option] = std::move(default_text);
  return option;
}

void RoleCommandLine::long_help(CLI::Option* option, std::string text) {
  formatter_->long_help[option] = std::move(text);
}

void RoleCommandLine::environment(CLI::Option* option, std::string variable) {
  formatter_->variables[option] = variable;
  environment_.emplace_back(option, std::move(variable));
}

void RoleCommandLine::apply_environment(const EnvironmentLookup& env) {
  for (const auto& [option, variable] : environment_) {
    // An option given on the command line keeps that value, and its variable is not even read.
    if (option->count() > 0) continue;
    std::optional<std::string> value = env(variable);
    if (!value) continue;
    if (!is_valid_utf8(*value)) {
      throw CLI::ValidationError("the environment variable " + variable + " is not valid UTF-8");
    }
    try {
      // Runs the callback CLI11 would have run. If a 16-bit number gets "70000" from its variable,
      // the callback throws, and the message is extended below to tell the user where the value
      // came from.
      apply_.at(option)(*value);
    } catch (const CLI::ValidationError& e) {
      throw CLI::ValidationError(std::string(e.what()) + " (from the environment variable " + variable + ")");
    }
  }
}

void RoleCommandLine::refuse_flag_values(const std::vector<std::string>& args) const {
  // CLI11 lets "--flag=true" through even with overrides disabled; a flag
  // that looks as if it could be switched off by a value misleads.
  for (const std::string& arg : args) {
    // What follows a bare "--" is positional, so it cannot be a flag with a value.
    if (arg == "--") break;
    if (arg.rfind("--", 0) != 0) continue;
    std::size_t equals = arg.find('=');
    if (equals == std::string::npos) continue;
    // Takes the part between the dashes and the equals sign: in "--verbose=true" the sign is at 9,
    // so 7 characters from index 2 give "verbose".
    std::string name = arg.substr(2, equals - 2);
    if (std::find(flag_names_.begin(), flag_names_.end(), name) != flag_names_.end()) {
      throw CLI::ArgumentMismatch("--" + name + ": the flag takes no value, got \"" + arg + "\"");
    }
  }
}

std::optional<int> RoleCommandLine::parse(const std::vector<std::string>& args, const EnvironmentLookup& env,
                                          std::ostream& out, std::ostream& err) {
  // CLI11 takes a list in reverse order and consumes it from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // Flag values are checked before CLI11 would accept them, and the environment comes after CLI11
  // because count() is known only then. A help request also arrives as a ParseError, for which
  // exit returns 0. After an error some targets may already be written, so use them only when
  // nothing is returned.
  try {
    refuse_flag_values(args);
    app_.parse(reversed);
    apply_environment(env);
  } catch (const CLI::ParseError& e) {
    return app_.exit(e, out, err);
  }
  return std::nullopt;
}

// The mode chosen here decides whether the formatter swaps in the long help texts.
std::string RoleCommandLine::short_help() const { return app_.help("", CLI::AppFormatMode::Normal); }

std::string RoleCommandLine::full_help() const { return app_.help("", CLI::AppFormatMode::All); }

}  // namespace corvane
