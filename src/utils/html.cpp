// The tag stripper scans with the context rules of a context-aware HTML
// escaper, so that a '>' inside a quoted attribute value, or a '<' that opens
// no tag ("I <3 x"), does not cut the text at the wrong place. Only the
// states that the stripper can reach are modelled: attribute values are
// skipped by their delimiter, so script, style and URL values are never
// parsed.
#include "utils/html.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace korvane::utils {
namespace {

enum class State {
  kText,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHtmlComment,
  kRcdata,
  kAttr,
  kScript,
  kCss,
  kError
};
enum class Delim { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
enum class Element { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  Element element = Element::kNone;
};

struct Step {
  Context next;
  std::size_t consumed;
};

constexpr std::string_view kWhiteSpace = " \t\n\f\r";

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlphaNum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Element ElementNamed(std::string_view name) {
  std::string lower = Lower(name);
  if (lower == "script") return Element::kScript;
  if (lower == "style") return Element::kStyle;
  if (lower == "textarea") return Element::kTextarea;
  if (lower == "title") return Element::kTitle;
  return Element::kNone;
}

State ContentState(Element element) {
  switch (element) {
    case Element::kScript:
      return State::kScript;
    case Element::kStyle:
      return State::kCss;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRcdata;
    case Element::kNone:
      break;
  }
  return State::kText;
}

std::string_view EndMarker(Element element) {
  switch (element) {
    case Element::kScript:
      return "</script";
    case Element::kStyle:
      return "</style";
    case Element::kTextarea:
      return "</textarea";
    case Element::kTitle:
      return "</title";
    case Element::kNone:
      break;
  }
  return "";
}

std::string_view DelimEnds(Delim delim) {
  switch (delim) {
    case Delim::kDoubleQuote:
      return "\"";
    case Delim::kSingleQuote:
      return "'";
    case Delim::kSpaceOrTagEnd:
      return " \t\n\f\r>";
    case Delim::kNone:
      break;
  }
  return "";
}

bool IsInTag(State state) {
  return state == State::kTag || state == State::kAttrName || state == State::kAfterName ||
         state == State::kBeforeValue || state == State::kAttr;
}

std::size_t SkipWhiteSpace(std::string_view s, std::size_t i) {
  std::size_t j = s.find_first_not_of(kWhiteSpace, i);
  return j == std::string_view::npos ? s.size() : j;
}

// An ASCII letter, then letters and digits; ':' or '-' only when a letter or
// digit follows ("x-y", "x:y", but not "x-" or "x--y").
std::size_t EatTagName(std::string_view s, std::size_t i) {
  if (i == s.size() || !IsAsciiAlpha(s[i])) return i;
  std::size_t j = i + 1;
  while (j < s.size()) {
    if (IsAsciiAlphaNum(s[j])) {
      ++j;
    } else if ((s[j] == ':' || s[j] == '-') && j + 1 < s.size() && IsAsciiAlphaNum(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  return j;
}

// End of the attribute name starting at i, or npos for a quote or '<' in it.
std::size_t EatAttrName(std::string_view s, std::size_t i) {
  for (std::size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (kWhiteSpace.find(c) != std::string_view::npos || c == '=' || c == '>') return j;
    if (c == '"' || c == '\'' || c == '<') return std::string_view::npos;
  }
  return s.size();
}

Step Error(std::string_view s) { return {{State::kError}, s.size()}; }

Step InText(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") return {{State::kHtmlComment}, i + 4};
    ++i;
    bool end_tag = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end_tag = true;
      ++i;
    }
    std::size_t j = EatTagName(s, i);
    if (j != i) {
      Element element = end_tag ? Element::kNone : ElementNamed(s.substr(i, j - i));
      return {{State::kTag, Delim::kNone, element}, j};
    }
    k = j;
  }
}

Step InTag(Context c, std::string_view s) {
  std::size_t i = SkipWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') return {{ContentState(c.element), Delim::kNone, c.element}, i + 1};
  std::size_t j = EatAttrName(s, i);
  if (j == std::string_view::npos || j == i) return Error(s);
  return {{j == s.size() ? State::kAttrName : State::kAfterName, Delim::kNone, c.element}, j};
}

Step InAttrName(Context c, std::string_view s) {
  std::size_t i = EatAttrName(s, 0);
  if (i == std::string_view::npos) return Error(s);
  if (i != s.size()) c.state = State::kAfterName;
  return {c, i};
}

Step AfterName(Context c, std::string_view s) {
  std::size_t i = SkipWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // A '>' or the next name: the attribute had no value.
  c.state = s[i] == '=' ? State::kBeforeValue : State::kTag;
  return {c, s[i] == '=' ? i + 1 : i};
}

Step BeforeValue(Context c, std::string_view s) {
  std::size_t i = SkipWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  c.delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '"' || s[i] == '\'') {
    c.delim = s[i] == '"' ? Delim::kDoubleQuote : Delim::kSingleQuote;
    ++i;
  }
  c.state = State::kAttr;
  return {c, i};
}

Step InComment(Context c, std::string_view s) {
  std::size_t i = s.find("-->");
  if (i == std::string_view::npos) return {c, s.size()};
  return {{}, i + 3};
}

// Finds the element's end marker without regard to the case of its letters,
// whatever follows it; the text state then reads the marker as an end tag.
Step SpecialTagEnd(Context c, std::string_view s) {
  std::string_view marker = EndMarker(c.element);
  if (marker.empty()) return {c, s.size()};
  auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  auto found = std::search(s.begin(), s.end(), marker.begin(), marker.end(), same);
  if (found == s.end()) return {c, s.size()};
  return {{}, static_cast<std::size_t>(found - s.begin())};
}

Step Transition(Context c, std::string_view s) {
  // Element content is only searched for its end, never parsed.
  if (c.element != Element::kNone && !IsInTag(c.state)) return SpecialTagEnd(c, s);
  switch (c.state) {
    case State::kText:
      return InText(c, s);
    case State::kTag:
      return InTag(c, s);
    case State::kAttrName:
      return InAttrName(c, s);
    case State::kAfterName:
      return AfterName(c, s);
    case State::kBeforeValue:
      return BeforeValue(c, s);
    case State::kHtmlComment:
      return InComment(c, s);
    case State::kRcdata:
      return SpecialTagEnd(c, s);
    default:
      break;
  }
  return Error(s);
}

bool IsTextState(State state) { return state == State::kText || state == State::kRcdata; }

}  // namespace

std::string StripTags(std::string html) {
  const std::string_view s = html;
  std::string out;
  Context c;
  std::size_t i = 0;
  bool all_text = true;
  while (i < s.size()) {
    if (c.delim != Delim::kNone) {
      std::size_t end = s.find_first_of(DelimEnds(c.delim), i);
      if (end == std::string_view::npos) break;
      // The closing quote is consumed; a space or '>' after an unquoted value is not.
      i = c.delim == Delim::kSpaceOrTagEnd ? end : end + 1;
      c = {State::kTag, Delim::kNone, c.element};
      continue;
    }
    Step step = Transition(c, s.substr(i));
    std::size_t stop = i + step.consumed;
    if (IsTextState(c.state)) {
      std::size_t text_end = stop;
      if (step.next.state != c.state) {
        // A tag or comment opens here, so the input is no longer all text,
        // even when it ends before the scan reaches another state ("a<b").
        all_text = false;
        std::size_t open = s.substr(i, step.consumed).rfind('<');
        if (open != std::string_view::npos) text_end = i + open;
      }
      out.append(s.substr(i, text_end - i));
    } else {
      all_text = false;
    }
    c = step.next;
    i = stop;
  }
  if (all_text) return html;
  if (IsTextState(c.state)) out.append(s.substr(i));
  return out;
}

}  // namespace korvane::utils
