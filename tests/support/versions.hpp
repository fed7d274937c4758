// Version texts in relation to the build's own (project(VERSION), through kw/version.hpp), so
// that a release writes its number in one place and the tests follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kw/version.hpp>

namespace kw::test {

inline const std::string own_version{launcher_version};

// The numbers of the own version, read here on their own (not by the parser under test).
inline std::vector<std::uint64_t> own_version_numbers() {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = own_version.find('.', start);
    numbers.push_back(std::stoull(own_version.substr(start, dot - start)));
    if (dot == std::string::npos) return numbers;
    start = dot + 1;
  }
}

inline std::string joined_version(const std::vector<std::uint64_t>& numbers) {
  std::string text;
  for (const std::uint64_t n : numbers) {
    if (!text.empty()) text += '.';
    text += std::to_string(n);
  }
  return text;
}

// The own version with its number at `index` one higher and the later ones 0: of 0.1.8,
// 0.1.9 (index 2), 0.2.0 (1) and 1.0.0 (0).
inline std::string raised_version(std::size_t index) {
  std::vector<std::uint64_t> numbers = own_version_numbers();
  ++numbers.at(index);
  for (std::size_t i = index + 1; i < numbers.size(); ++i) numbers[i] = 0;
  return joined_version(numbers);
}

// The own version with its last number above 0 one lower: of 0.1.8, 0.1.7; of 1.0.0, 0.0.0.
inline std::string lowered_version() {
  std::vector<std::uint64_t> numbers = own_version_numbers();
  for (std::size_t i = numbers.size(); i-- > 0;) {
    if (numbers[i] > 0) {
      --numbers[i];
      break;
    }
  }
  return joined_version(numbers);
}

}  // namespace kw::test
