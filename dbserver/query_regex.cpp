// Compiles a client's pattern and option letters into PCRE2 code once, then answers yes/no
// searches with it. The constructor checks the options and the pattern, and prefers a cheaper
// equivalent from strip_outer_wildcards. search() only reads the compiled code and takes its
// working memory from a per-thread scratch, so threads can share one Regex.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "query_regex.h"

#include <pcre2.h>

#include "errors.h"

namespace tarnwick::dbserver {

namespace {

// One ovector pair is enough because no match position is read. If the stack or context can't be
// created, matching goes on with PCRE2's defaults.
struct MatchScratch {
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* context = nullptr;
  MatchScratch() {
    data = pcre2_match_data_create(1, nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (stack && context) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchScratch() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

pcre2_code* compile(std::string_view pattern, uint32_t flags, std::string* error) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    *error = reinterpret_cast<const char*>(buf);
  }
  return code;
}

// An odd run of backslashes before pos escapes it: in `a\.*` the dot is literal, in `a\\.*` it is
// a wildcard.
bool escaped_at(std::string_view p, size_t pos) {
  size_t n = 0;
  while (pos > n && p[pos - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

std::string strip_outer_wildcards(std::string_view p) {
  // Between \Q and \E, ".*" is literal text, so such patterns stay whole.
  if (p.find("\\Q") != std::string_view::npos) return std::string(p);
  while (p.size() >= 2 && p[0] == '.' && p[1] == '*') {
    // In ".*?kw" the third character belongs to the quantifier; cutting two would leave "?kw",
    // which doesn't compile.
    if (p.size() > 2 && (p[2] == '?' || p[2] == '+' || p[2] == '{' || p[2] == '*')) break;
    p.remove_prefix(2);
  }
  while (p.size() >= 2 && p[p.size() - 2] == '.' && p[p.size() - 1] == '*' && !escaped_at(p, p.size() - 2)) {
    // "[.*" or "(?.*" are not a wildcard followed by a star; keep anything that is not plainly an atom.
    if (p.size() >= 3) {
      char before = p[p.size() - 3];
      if ((before == '[' || before == '(' || before == '?') && !escaped_at(p, p.size() - 3)) break;
      if (p.find('[') != std::string_view::npos) break;  // could sit inside a character class
    }
    p.remove_suffix(2);
  }
  return std::string(p);
}

Regex::Regex(std::string_view pattern, std::string_view options) : _pattern(pattern), _options(options) {
  // Stored strings need not be valid UTF-8: invalid sequences simply never match, and no subject is
  // scanned for validity before matching (that check cost more than the search itself).
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  for (char c : options) {
    switch (c) {
      case 'i':
        flags |= PCRE2_CASELESS;
        break;
      case 'm':
        flags |= PCRE2_MULTILINE;
        break;
      case 's':
        flags |= PCRE2_DOTALL;
        break;
      case 'x':
        flags |= PCRE2_EXTENDED;
        break;
      case 'u':
      case 'l':
        break;
      default:
        throw CommandError(kInvalidRegexFlag, std::string("invalid flag in regex options: ") + c);
    }
  }
  if (pattern.find('\0') != std::string_view::npos) {
    throw CommandError(kInvalidRegex, "Regular expression cannot contain an embedded null byte");
  }
  // The pattern itself comes from a client and is checked for valid UTF-8 here.
  std::string error;
  // The client's own text is compiled first, so stripping can neither hide an error nor change its
  // message.
  pcre2_code* original = compile(pattern, flags, &error);
  if (!original) throw CommandError(kInvalidRegex, "Regular expression is invalid: " + error);
  std::string simple = strip_outer_wildcards(pattern);
  pcre2_code* code = original;
  // Stripping only removes characters, so equal sizes mean an unchanged pattern. If the shorter
  // one fails to compile, the original stays in use.
  if (simple.size() != pattern.size()) {
    pcre2_code* c = compile(simple, flags, &error);
    if (c) {
      pcre2_code_free(original);
      code = c;
    }
  }
  // The result is ignored because pcre2_match falls back to the interpreter without JIT code.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  _code = code;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(_code));
}

bool Regex::search(std::string_view subject) const {
  MatchScratch& s = scratch();
  int rc = pcre2_match(static_cast<pcre2_code*>(_code), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       0, s.data, s.context);
  // Zero also means a match: it says the single ovector pair was too small for the capture groups.
  return rc >= 0;
}

}  // namespace tarnwick::dbserver
