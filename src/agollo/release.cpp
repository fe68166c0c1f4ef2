#include "agollo/release.h"

#include <algorithm>

namespace korvane::agollo {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool FlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// The shape of a line that held something, for the next line's count.
struct LineShape {
  std::size_t indent = 0;
  bool dash = false;  // it begins with an entry of a block list
  bool key = false;   // it holds a ':' that may end a key
};

// Counts one line's nodes. Words are the runs between blanks and flow
// indicators; what a word can make:
// - a flow indicator: "[" or "{" a collection, "]", "}" and "," an empty
//   value (of a key without one) or a one-pair map inside a list;
// - "-": a new list (unless the line above began an entry of the same list
//   at the same column), and an empty entry when nothing follows;
// - "?": a new map, an empty key and an empty value;
// - a word beginning with "*": an alias, which builds nothing;
// - any other word a scalar, words that follow it without an indicator
//   between being the same scalar ("entry number 1");
// - each ':' in a word: a scalar after it, an empty key when nothing stands
//   before it; one ending its word is where a key ends: the line's first
//   such starts a new map unless the line continues a map above it (it
//   begins further left than the line above, or as far left as a line of
//   keys that is no entry of a list), a later one on the
//   line starts a map as well, and it has an empty value when a flow
//   indicator other than "[" or "{" follows, or when nothing follows and the
//   next line does not begin right of the key.
// A line that ends no key and begins no entry may still be a key without a
// value (the parser takes a lone scalar in a map so), which counts one more.
// Comments and the insides of quoted and block scalars are counted as if
// they were structure, which only counts more.
class LineCounter {
 public:
  LineCounter(std::string_view line, std::size_t indent, const LineShape* above)
      : line_(line), shape_{indent}, above_(above) {}

  // The nodes of the line; `pending` empty values wait on the next line,
  // which holds them when it begins right of `column`.
  std::size_t Count(std::size_t& pending, std::size_t& column) {
    std::size_t i = shape_.indent;
    bool first_word = true;
    while (i < line_.size()) {
      if (Blank(line_[i])) {
        ++i;
        continue;
      }
      if (FlowIndicator(line_[i])) {
        ++nodes_;
        joined_ = false;
        // A key closed by ",", "]" or "}" is empty; one that "[" or "{"
        // follows holds that collection.
        if (line_[i] == ',' || line_[i] == ']' || line_[i] == '}') nodes_ += empty_value_;
        pending_ = 0;
        empty_value_ = 0;
        ++i;
        first_word = false;
        continue;
      }
      std::size_t end = i;
      while (end < line_.size() && !Blank(line_[end]) && !FlowIndicator(line_[end])) ++end;
      Word(line_.substr(i, end - i), i, first_word);
      first_word = false;
      i = end;
    }
    if (!shape_.key && !shape_.dash && !question_first_) ++nodes_;
    pending = pending_;
    column = pending_column_;
    return nodes_;
  }

  const LineShape& Shape() const { return shape_; }

 private:
  void Word(std::string_view word, std::size_t column, bool first_word) {
    // Something follows an indicator that waited for a value.
    pending_ = 0;
    empty_value_ = 0;
    if (word == "-") {
      if (first_word) shape_.dash = true;
      const bool same_list = first_word && above_ && above_->dash && above_->indent == shape_.indent;
      if (!same_list) ++nodes_;
      Wait(column);
      dash_or_question_ = true;
      joined_ = false;
      return;
    }
    if (word == "?") {
      if (first_word) question_first_ = true;
      nodes_ += 3;
      dash_or_question_ = true;
      joined_ = false;
      return;
    }
    if (!joined_) key_column_ = column;
    if (word[0] != '*' && word[0] != ':' && !joined_) ++nodes_;
    joined_ = word[0] != '*';
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (word[k] != ':') continue;
      if (k == 0 || word[k - 1] == ':') ++nodes_;  // an empty key
      if (k + 1 < word.size()) {
        ++nodes_;  // a scalar after it
        continue;
      }
      KeyEnds();
    }
  }

  void KeyEnds() {
    // A line further left than the one above goes on with a map that holds
    // the one above; one as far left goes on with the keys of the line above.
    const bool continues =
        !shape_.key && above_ && !dash_or_question_ &&
        (above_->indent > shape_.indent || (above_->indent == shape_.indent && above_->key && !above_->dash));
    if (!continues) ++nodes_;
    shape_.key = true;
    Wait(key_column_);
    empty_value_ = 1;
    joined_ = false;
  }

  void Wait(std::size_t column) {
    pending_ = 1;
    pending_column_ = column;
  }

  std::string_view line_;
  LineShape shape_;
  const LineShape* above_;
  std::size_t nodes_ = 0;
  std::size_t pending_ = 0;
  std::size_t pending_column_ = 0;
  std::size_t empty_value_ = 0;  // a key just ended
  std::size_t key_column_ = 0;   // where the scalar now read began
  bool joined_ = false;
  bool dash_or_question_ = false;
  bool question_first_ = false;
};

}  // namespace

std::size_t YamlNodeBound(std::string_view text) {
  // An empty document is one empty value.
  std::size_t nodes = 1;
  std::size_t pending = 0;
  std::size_t pending_column = 0;
  LineShape above;
  bool seen = false;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t indent = 0;
    while (indent < line.size() && Blank(line[indent])) ++indent;
    if (indent == line.size()) {
      if (end == text.size()) break;
      continue;
    }
    // A key or entry that ended the line above holds whatever a line
    // beginning right of it starts; else it is empty.
    if (pending > 0 && indent <= pending_column) nodes += pending;
    pending = 0;
    LineCounter counter(line, indent, seen ? &above : nullptr);
    nodes += counter.Count(pending, pending_column);
    above = counter.Shape();
    seen = true;
    if (end == text.size()) break;
  }
  return nodes + pending;
}

std::size_t JsonNodeBound(std::string_view text) {
  std::size_t nodes = 0;
  bool in_string = false;
  bool in_word = false;  // a number or a literal
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    const bool word_char = c != '"' && c != ',' && c != ':' && c != '[' && c != ']' && c != '{' && c != '}' &&
                           c != ' ' && c != '\t' && c != '\r' && c != '\n';
    if (word_char) {
      if (!in_word) ++nodes;
      in_word = true;
      continue;
    }
    in_word = false;
    if (c == '"') {
      in_string = true;
      ++nodes;
    } else if (c == '[' || c == '{') {
      ++nodes;
    }
  }
  return std::max<std::size_t>(nodes, 1);
}

std::size_t ReleaseParseCost(std::string_view text, bool json) {
  const std::size_t node_bytes =
      json ? JsonNodeBound(text) * kBytesPerJsonNode : YamlNodeBound(text) * kBytesPerNode;
  return node_bytes + text.size() * kParseBytesPerTextByte;
}

Status CheckReleaseText(const std::string& name, std::string_view text, bool json) {
  if (text.size() > kMaxReleaseBytes) {
    return Status::Fail("namespace " + name + ": content of " + std::to_string(text.size()) +
                        " bytes, more than the " + std::to_string(kMaxReleaseBytes) + " a release may hold");
  }
  if (const std::size_t cost = ReleaseParseCost(text, json); cost > kMaxReleaseParseBytes) {
    return Status::Fail("namespace " + name + ": content would take some " + std::to_string(cost >> 20) +
                        " MB to parse, more than the " + std::to_string(kMaxReleaseParseBytes >> 20) +
                        " MB a release may");
  }
  return {};
}

}  // namespace korvane::agollo
