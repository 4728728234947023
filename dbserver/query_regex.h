// Regular expressions of queries, through PCRE2 with JIT where available.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::dbserver {

class Regex {
 public:
  // Throws CommandError 51091 for an invalid expression and 51108 for an unknown option letter.
  Regex(std::string_view pattern, std::string_view options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool search(std::string_view subject) const;
  const std::string& pattern() const { return _pattern; }
  const std::string& options() const { return _options; }

 private:
  std::string _pattern;
  std::string _options;
  void* _code = nullptr;  // pcre2_code*
};

// For a yes/no search, a leading or trailing ".*" adds nothing but work: "a.*kw.*" finds the same
// subjects as "a.*kw". Returns the pattern with such wildcards removed where that is safe.
std::string strip_outer_wildcards(std::string_view pattern);

}  // namespace tarnwick::dbserver
