/*
 * Turns text and regular expressions into the same kind of grams, so that a search can be answered
 * from postings. On the text side, ngram_texts gathers a document's values by field and
 * ngram_grams lists their grams. On the query side, ngram_query has LiteralReader reduce each
 * pattern to a tree of Needs, which need_query turns into ranges, phrases and unions. Both sides
 * must fold and encode characters alike, or records would be missed. When a pattern cannot be read
 * with certainty, no query is returned.
 */
#include "ngram.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "matcher.h"

namespace tarnwick::dbserver {

std::optional<uint32_t> ngram_detail::next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // Zero marks a byte that cannot start a sequence: 0x80 to 0xBF are continuation bytes, and 0xC0
  // and 0xC1 could only start overlong forms.
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // The mask keeps the payload of the lead byte. For E4 B8 AD, len is 3 and the mask 0x0F, so cp
  // goes from 4 to 0x138 to 0x4E2D.
  uint32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

namespace {

struct FoldPair {
  uint32_t from, to;
};

// fold_case searches these rows by halving, so they must ascend by from.
constexpr FoldPair kFolds[] = {
#include "case_fold_table.inc"
};

using namespace ngram_detail;

constexpr bool no_case_between() {
  for (const FoldPair& f : kFolds) {
    if ((f.from > kNoCaseFirst && f.from < kNoCaseEnd) || (f.to > kNoCaseFirst && f.to < kNoCaseEnd)) return false;
  }
  return true;
}
// fold_case returns code points in this range without a look at the table, so a row inside it
// would be ignored; the build stops instead.
static_assert(no_case_between());

uint64_t gram(int field, uint32_t a, uint32_t b) {
  return gram_of_codes(field, code(a), code(b));
}

// What every match of (part of) an expression must contain.
struct Need {
  enum Kind { All, Lit, And, Or } kind = All;
  std::u32string lit;
  std::vector<Need> kids;

  // In an And, parts that need nothing are dropped. A lone survivor stands for itself, so an And
  // or Or node has at least two kids, and none of them is All.
  static Need combine(Kind kind, std::vector<Need> parts) {
    std::vector<Need> kept;
    for (auto& p : parts) {
      if (p.kind == All) {
        if (kind == Or) return Need{};  // one alternative needs nothing: neither does the whole
        continue;
      }
      kept.push_back(std::move(p));
    }
    if (kept.empty()) return Need{};
    if (kept.size() == 1) return std::move(kept.front());
    return Need{kind, {}, std::move(kept)};
  }
};

// Reads an expression for the literal strings its matches contain. Anything it is not certain about sets
// doubt, and the caller then gives up on the index.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view p) : _p(p) {}

  // Parsing can stop before the end without doubt: in "a)" the stray parenthesis ends the sequence
  // at 1 of 2, and the expression is refused.
  std::optional<Need> read() {
    Need n = alternation();
    if (_doubt || _i != _p.size()) return std::nullopt;
    return n;
  }
  // True when the expression was nothing but literal characters, ".*" and "|" at the outer level, so
  // that its need says exactly which strings it finds.
  bool plain() const { return !_not_plain; }

 private:
  struct Atom {
    Need need;
    std::optional<uint32_t> ch;  // a single literal character
  };

  bool at(char c) const { return _i < _p.size() && _p[_i] == c; }

  Need alternation() {
    std::vector<Need> alts;
    alts.push_back(sequence());
    while (at('|')) {
      ++_i;
      alts.push_back(sequence());
    }
    return Need::combine(Need::Or, std::move(alts));
  }

  // Characters known to be adjacent gather in run, and flush turns them into one literal. "ab.*cd"
  // gives the literals ab and cd under an And: the dot has a minimum of 0, so it only ends the
  // run.
  Need sequence() {
    std::vector<Need> parts;
    std::u32string run;
    auto flush = [&] {
      if (!run.empty()) parts.push_back(Need{Need::Lit, run, {}});
      run.clear();
    };
    while (_i < _p.size() && !at('|') && !at(')') && !_doubt) {
      bool dot = at('.');
      Atom a = atom();
      std::optional<int> min = quantifier();
      // The last character read tells ".*" from ".?", ".{0}" and the lazy ".*?", which also have a
      // minimum of 0 but count as not plain.
      if (!(a.ch && !min) && !(dot && min && *min == 0 && _p[_i - 1] == '*')) _not_plain = true;
      if (!min) {
        if (a.ch) {
          run.push_back(*a.ch);
        } else {
          flush();
          parts.push_back(std::move(a.need));
        }
        continue;
      }
      if (*min == 0) {
        // An optional atom: what precedes and what follows need not be adjacent.
        flush();
        continue;
      }
      // With at least one repeat, the first one adjoins what came before, but further ones may
      // stand before what follows: "ab+c" needs ab and c, not abc.
      if (a.ch) run.push_back(*a.ch);
      flush();
      if (!a.ch) parts.push_back(std::move(a.need));
    }
    flush();
    return Need::combine(Need::And, std::move(parts));
  }

  // The minimum count of a quantifier at the current position, which it passes; nothing when there is
  // none.
  std::optional<int> quantifier() {
    if (_i >= _p.size()) return std::nullopt;
    int min;
    char c = _p[_i];
    if (c == '*' || c == '?') {
      min = 0;
      ++_i;
    } else if (c == '+') {
      min = 1;
      ++_i;
    } else if (c == '{') {
      size_t j = _i + 1;
      size_t digits = j;
      while (j < _p.size() && _p[j] >= '0' && _p[j] <= '9') ++j;
      if (j == digits || j - digits > 5) {
        _doubt = true;  // a literal brace or a form some versions read as a quantifier
        return 0;
      }
      min = std::stoi(std::string(_p.substr(digits, j - digits)));
      if (j < _p.size() && _p[j] == ',') {
        ++j;
        while (j < _p.size() && _p[j] >= '0' && _p[j] <= '9') ++j;
      }
      if (j >= _p.size() || _p[j] != '}') {
        _doubt = true;
        return 0;
      }
      _i = j + 1;
    } else {
      return std::nullopt;
    }
    if (at('?') || at('+')) ++_i;  // lazy or possessive
    if (at('*') || at('+') || at('?') || at('{')) _doubt = true;
    return min;
  }

  // sequence calls this with a character left to read. An Atom returned empty needs nothing and
  // has no character, so it ends the run of literals around it.
  Atom atom() {
    char c = _p[_i];
    switch (c) {
      case '(':
        return group();
      case '[':
        skip_class();
        return {};
      case '.':
      case '^':
      case '$':
        ++_i;
        return {};
      case '\\':
        return escape();
      case '*':
      case '+':
      case '?':
      case '{':
        _doubt = true;
        return {};
      default: {
        auto cp = next_code_point(_p, _i);
        if (!cp) _doubt = true;
        return Atom{{}, cp};
      }
    }
  }

  // The need of a group comes back without ch, so its text is not joined to its neighbours:
  // "a(bc)d" needs a, bc and d separately.
  Atom group() {
    _not_plain = true;
    ++_i;
    if (at('?')) {
      ++_i;
      if (at(':')) {
        ++_i;
      } else {
        // Option settings that leave the reading of the expression alone: (?i), (?s), (?i:...).
        while (_i < _p.size() && std::string_view("imsnUJ-").find(_p[_i]) != std::string_view::npos) ++_i;
        if (at(')')) {
          ++_i;
          return {};
        }
        if (!at(':')) {
          _doubt = true;  // lookaround, named group, comment, extended mode, ...
          return {};
        }
        ++_i;
      }
    } else if (at('*')) {
      _doubt = true;
      return {};
    }
    Need inner = alternation();
    if (!at(')')) {
      _doubt = true;
      return {};
    }
    ++_i;
    return Atom{std::move(inner), std::nullopt};
  }

  void skip_class() {
    ++_i;
    if (at('^')) ++_i;
    // A closing bracket in first place is a member of the class, not its end.
    if (at(']')) ++_i;
    while (_i < _p.size() && _p[_i] != ']') {
      if (_p[_i] == '\\') {
        if (_i + 1 < _p.size() && (_p[_i + 1] == 'Q' || _p[_i + 1] == 'E')) _doubt = true;
        _i += 2;
      } else if (_p[_i] == '[' && _i + 1 < _p.size() && _p[_i + 1] == ':') {
        size_t end = _p.find(":]", _i + 2);
        if (end == std::string_view::npos) {
          _doubt = true;
          return;
        }
        _i = end + 2;
      } else {
        ++_i;
      }
    }
    if (!at(']')) _doubt = true;
    ++_i;
  }

  Atom escape() {
    ++_i;
    if (_i >= _p.size()) {
      _doubt = true;
      return {};
    }
    char c = _p[_i];
    auto literal = [&](uint32_t cp) {
      ++_i;
      return Atom{{}, cp};
    };
    switch (c) {
      case 't':
        return literal('\t');
      case 'n':
        return literal('\n');
      case 'r':
        return literal('\r');
      case 'f':
        return literal('\f');
      case 'e':
        return literal(0x1B);
      case 'a':
        return literal(0x07);
      default:
        break;
    }
    // A backslash before anything but an ASCII letter or digit leaves the character itself, so
    // "\." is a literal dot.
    if (static_cast<uint8_t>(c) >= 0x80 || !std::isalnum(static_cast<unsigned char>(c))) {
      auto cp = next_code_point(_p, _i);
      if (!cp) _doubt = true;
      return Atom{{}, cp};
    }
    // Classes and assertions without arguments; anything else (back references, properties, \Q...\E,
    // code points by number) is not read.
    if (std::string_view("dDwWsSbBAzZGhHvVRXK").find(c) != std::string_view::npos) {
      ++_i;
      return {};
    }
    _doubt = true;
    return {};
  }

  std::string_view _p;
  size_t _i = 0;
  bool _doubt = false;
  bool _not_plain = false;
};

// True when no other character folds to cp's value (a character without case) and no other character
// shares its code.
bool caseless(uint32_t cp) {
  if (fold_case(cp) != cp || cp >= kFarCode) return false;
  return std::none_of(std::begin(kFolds), std::end(kFolds), [&](const FoldPair& f) { return f.to == cp; });
}

// A need whose grams say exactly where it is met: one literal of characters without case (its grams one
// after another, or the grams starting with its one character).
bool exact_need(const Need& n) {
  // Grams are folded, so for a letter with case they would also find its other case. An And is not
  // exact either, since it loses the order: "ab.*cd" would accept cdab.
  if (n.kind == Need::Or) return std::all_of(n.kids.begin(), n.kids.end(), exact_need);
  return n.kind == Need::Lit && std::all_of(n.lit.begin(), n.lit.end(), caseless);
}

// The query of one need; nothing when it requires nothing.
std::optional<NgramQuery> need_query(int field, const Need& n) {
  switch (n.kind) {
    case Need::All:
      return std::nullopt;
    case Need::Lit: {
      if (n.lit.size() == 1) {
        uint32_t a = fold_case(n.lit[0]);
        // The range spans every possible second code, the end mark included. For an a in field 0,
        // folded to A (65), it runs from 8519680 to 8650751.
        return NgramQuery::range(gram_of_codes(field, code(a), 0), gram_of_codes(field, code(a), kEndCode));
      }
      std::vector<uint64_t> grams;
      for (size_t k = 0; k + 1 < n.lit.size(); ++k)
        grams.push_back(gram(field, fold_case(n.lit[k]), fold_case(n.lit[k + 1])));
      if (grams.size() > 1) {
        // Three characters or more: their grams one after another.
        NgramQuery q{NgramQuery::Phrase, 0, 0, {}};
        // The kids keep text order and repeats, since a kid's place is its offset in the phrase:
        // aaa gives the gram AA twice.
        for (uint64_t g : grams) q.kids.push_back(NgramQuery::range(g, g));
        return q;
      }
      std::sort(grams.begin(), grams.end());
      grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
      NgramQuery q{NgramQuery::And, 0, 0, {}};
      for (uint64_t g : grams) q.kids.push_back(NgramQuery::range(g, g));
      if (q.kids.size() == 1) return std::move(q.kids.front());
      return q;
    }
    case Need::And:
    case Need::Or: {
      NgramQuery q{n.kind == Need::And ? NgramQuery::And : NgramQuery::Or, 0, 0, {}};
      for (const Need& kid : n.kids) {
        // Leaving a kid out of an Or would lose records, but combine leaves no kid that needs
        // nothing.
        if (auto k = need_query(field, kid)) q.kids.push_back(std::move(*k));
      }
      return q;
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& ngram_paths() {
  // The order is part of the stored data: a path's place goes into the upper bits of its grams, so
  // a path moved or inserted changes what existing postings mean.
  static const std::vector<std::string> paths{"talk.text", "question.text", "answer.text", "show_comments.text"};
  return paths;
}

int ngram_field(std::string_view path) {
  const auto& p = ngram_paths();
  auto it = std::find(p.begin(), p.end(), path);
  return it == p.end() ? -1 : static_cast<int>(it - p.begin());
}

uint32_t fold_case(uint32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  if (cp > kNoCaseFirst && cp < kNoCaseEnd) return cp;
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), cp,
                             [](const FoldPair& f, uint32_t v) { return f.from < v; });
  return it != std::end(kFolds) && it->from == cp ? it->to : cp;
}

NgramTexts ngram_texts(Doc doc) {
  NgramTexts out;
  std::vector<Element> vals;
  static const std::vector<Path> parsed(ngram_paths().begin(), ngram_paths().end());
  // Fields are visited in order, so the strings come out grouped by field; ngram_each_gram
  // restarts its positions whenever the field changes.
  for (size_t f = 0; f < parsed.size(); ++f) {
    vals.clear();
    collect_values(doc, parsed[f], vals);
    for (const Element& v : vals) {
      if (v.type == BsonType::String || v.type == BsonType::Symbol) {
        out.strings.emplace_back(static_cast<int>(f), std::string(v.str()));
      } else if (v.type == BsonType::Regex) {
        out.regex_fields.push_back(static_cast<int>(f));
      }
    }
  }
  return out;
}

void ngram_grams(const NgramTexts& texts, std::vector<uint64_t>& out, std::vector<uint32_t>* positions) {
  ngram_each_gram(texts, [&](uint64_t g, uint32_t pos) {
    out.push_back(g);
    if (positions) positions->push_back(pos);
  });
}

std::optional<NgramQuery> ngram_query(const std::vector<NgramAlternative>& alternatives, bool* exact) {
  NgramQuery q{NgramQuery::Or, 0, 0, {}};
  bool all_exact = true;
  for (const auto& alt : alternatives) {
    // Under the x option, white space and # comments in a pattern are not literal, so the reader
    // would demand text that a match need not hold.
    if (alt.field < 0 || alt.options.find('x') != std::string_view::npos) return std::nullopt;
    LiteralReader reader(alt.pattern);
    auto need = reader.read();
    if (!need) return std::nullopt;
    auto part = need_query(alt.field, *need);
    // The alternatives form a union, so one without a needed literal lets any record in.
    if (!part) return std::nullopt;
    all_exact = all_exact && reader.plain() && exact_need(*need);
    q.kids.push_back(std::move(*part));
  }
  if (q.kids.empty()) return std::nullopt;
  if (exact) *exact = all_exact;
  // Text grams cannot find stored regular expressions, so their records join the candidates here,
  // also when exact is set.
  for (auto& k : ngram_regex_value_query(alternatives).kids) q.kids.push_back(std::move(k));
  return q;
}

NgramQuery ngram_regex_value_query(const std::vector<NgramAlternative>& alternatives) {
  NgramQuery q{NgramQuery::Or, 0, 0, {}};
  for (const auto& alt : alternatives) {
    if (alt.field < 0) continue;
    // For field 2 this is 51539476480, with the end mark in first place and 0 in second; lo and hi
    // are equal, so no other gram is found.
    uint64_t g = regex_gram(alt.field);
    q.kids.push_back(NgramQuery::range(g, g));
  }
  return q;
}

}  // namespace tarnwick::dbserver
