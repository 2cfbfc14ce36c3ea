#pragma once
// A text that must never be shown: a password or similar credential. It has
// no implicit conversion to text, and its stream form (which loggers and test
// failure messages use) is a fixed placeholder. Code that really needs the
// value asks for it by name with expose().

#include <ostream>
#include <string>
#include <string_view>

namespace corvane {

class SecretText {
 public:
  explicit SecretText(std::string value) : value_(std::move(value)) {}

  const std::string& expose() const { return value_; }

  friend bool operator==(const SecretText&, const SecretText&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SecretText&) {
    return out << "[redacted]";
  }

 private:
  std::string value_;
};

}  // namespace corvane
