// Decoding of values and replies. Every length and count is checked against
// the bytes that are left, and nothing is built before what it costs has
// been charged to the reply's budget (codec.h): the decoded values, the
// reference table and class definitions, and what converting the values
// would copy, references included. A container reserves its declared count
// at once, charged in full, so nested containers each declaring nearly all
// the bytes left run out of budget at the second level instead of taking
// thousands of times the reply, and an honest list takes its storage once,
// with no doubling. A reference counts its value's own nesting too, since a
// reference to a deep value inside a deep value nests both.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gsdkclient/hprose/codec.h"

namespace korvane::gsdkclient::hprose {

namespace {

struct ClassDef {
  std::string name;
  std::vector<std::string> fields;
  // What each object of the class copies of its names.
  std::size_t name_copies = 0;
};

// Texts longer than this live on the heap; shorter ones inside the string.
const std::size_t kInlineText = std::string().capacity();
// A shared payload of `T`: its count block and the object.
template <class T>
constexpr std::size_t kPayload = HeapBytes(16 + sizeof(T));

std::size_t TextHeap(std::size_t size) { return size > kInlineText ? HeapBytes(size + 1) : 0; }

class Reader {
 public:
  explicit Reader(std::string_view data) : Reader(data, ReplyBudgetFor(data.size())) {}
  Reader(std::string_view data, std::size_t budget)
      : data_(data), budget_(budget), budget_left_(budget), shared_(budget < ReplyBudgetFor(data.size())) {}

  Status ReadValue(Value& out) {
    char tag = 0;
    if (Status st = Take(tag); !st.ok()) return st;
    // Class definitions precede the object that uses them; they are not values.
    while (tag == 'c') {
      if (Status st = ReadClass(); !st.ok()) return st;
      if (Status st = Take(tag); !st.ok()) return st;
    }
    return ReadTagged(tag, out);
  }

  Status Take(char& c) {
    if (pos_ >= data_.size()) return Truncated();
    c = data_[pos_++];
    return {};
  }

  bool AtEnd() const { return pos_ == data_.size(); }
  // What the reader charged so far.
  std::size_t Used() const { return budget_ - budget_left_; }
  std::size_t Left() const { return data_.size() - pos_; }
  Status Fail(const std::string& what) const {
    return Status::Fail("hprose: " + what + " at offset " + std::to_string(pos_));
  }

 private:
  Status Truncated() const { return Fail("unexpected end of data"); }

  Status ReadTagged(char tag, Value& out) {
    height_ = 0;  // containers, texts and references set their own
    weight_ = 0;
    if (tag >= '0' && tag <= '9') {
      out = Value(tag - '0');
      return {};
    }
    switch (tag) {
      case 'n':
        out = Value();
        return {};
      case 'e':
        if (Status st = ChargeText(0); !st.ok()) return st;
        out = Value(std::string());
        return {};
      case 't':
        out = Value(true);
        return {};
      case 'f':
        out = Value(false);
        return {};
      case 'N':
        out = Value(std::numeric_limits<double>::quiet_NaN());
        return {};
      case 'I':
        return ReadInfinity(out);
      case 'i':
      case 'l':
        return ReadInteger(out);
      case 'd':
        return ReadDouble(out);
      case 'u':
        return ReadChar(out);
      case 's':
        return ReadString(out);
      case 'b':
        return ReadBytes(out);
      case 'g':
        return ReadGuid(out);
      case 'D':
      case 'T':
        return ReadDateTime(tag, out);
      case 'a':
        return ReadList(out);
      case 'm':
        return ReadMap(out);
      case 'o':
        return ReadObject(out);
      case 'r':
        return ReadReference(out);
      default:
        --pos_;
        return Fail(std::string("unknown tag '") + tag + "'");
    }
  }

  Status Expect(char want) {
    char c = 0;
    if (Status st = Take(c); !st.ok()) return st;
    if (c != want) {
      --pos_;
      return Fail(std::string("expected '") + want + "'");
    }
    return {};
  }

  // The text up to the terminator, the terminator consumed.
  Status Until(char end, std::string_view& text) {
    const std::size_t stop = data_.find(end, pos_);
    if (stop == std::string_view::npos) return Truncated();
    text = data_.substr(pos_, stop - pos_);
    pos_ = stop + 1;
    return {};
  }

  // Decimal digits up to the terminator; an empty count is 0 ("a{}").
  Status ReadCount(char end, std::size_t& count) {
    std::string_view digits;
    if (Status st = Until(end, digits); !st.ok()) return st;
    count = 0;
    if (digits.empty()) return {};
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || p != digits.data() + digits.size()) return Fail("bad count");
    return {};
  }

  Status ReadInfinity(Value& out) {
    char sign = 0;
    if (Status st = Take(sign); !st.ok()) return st;
    if (sign != '+' && sign != '-') return Fail("bad infinity sign");
    const double inf = std::numeric_limits<double>::infinity();
    out = Value(sign == '+' ? inf : -inf);
    return {};
  }

  Status ReadInteger(Value& out) {
    std::string_view text;
    if (Status st = Until(';', text); !st.ok()) return st;
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    const char* end = text.data() + text.size();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec == std::errc() && p == end) {
      out = Value(static_cast<long long>(n));
      return {};
    }
    uint64_t u = 0;
    auto [q, ec2] = std::from_chars(text.data(), end, u);
    if (ec2 == std::errc() && q == end && !text.empty()) {
      out = Value(static_cast<unsigned long long>(u));
      return {};
    }
    return Fail("bad or out-of-range integer");
  }

  Status ReadDouble(Value& out) {
    std::string_view text;
    if (Status st = Until(';', text); !st.ok()) return st;
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || p != text.data() + text.size()) return Fail("bad double");
    out = Value(d);
    return {};
  }

  // UTF-8 text of `units` UTF-16 code units; a 4-byte sequence counts 2.
  Status ReadUtf8(std::size_t units, std::string& text) {
    if (units > Left()) return Fail("string longer than the data left");
    const std::size_t start = pos_;
    for (std::size_t done = 0; done < units;) {
      if (pos_ >= data_.size()) return Truncated();
      const auto lead = static_cast<unsigned char>(data_[pos_]);
      std::size_t width = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
      if (width == 0) return Fail("bad UTF-8 lead byte");
      if (width == 4 && units - done < 2) return Fail("string ends inside a surrogate pair");
      if (width > Left()) return Truncated();
      for (std::size_t k = 1; k < width; ++k) {
        if ((static_cast<unsigned char>(data_[pos_ + k]) & 0xC0) != 0x80) return Fail("bad UTF-8 sequence");
      }
      pos_ += width;
      done += width == 4 ? 2 : 1;
    }
    text.assign(data_.substr(start, pos_ - start));
    return {};
  }

  Status ReadChar(Value& out) {
    std::string text;
    if (Status st = ReadUtf8(1, text); !st.ok()) return st;
    if (Status st = ChargeText(text.size()); !st.ok()) return st;
    out = Value(std::move(text));
    return {};
  }

  Status ReadQuotedText(std::string& text) {
    std::size_t units = 0;
    if (Status st = ReadCount('"', units); !st.ok()) return st;
    if (Status st = ReadUtf8(units, text); !st.ok()) return st;
    return Expect('"');
  }

  Status ReadString(Value& out) {
    std::string text;
    if (Status st = ReadQuotedText(text); !st.ok()) return st;
    if (Status st = ChargeText(text.size()); !st.ok()) return st;
    out = Value(std::move(text));
    return AddReference(out);
  }

  Status ReadBytes(Value& out) {
    std::size_t size = 0;
    if (Status st = ReadCount('"', size); !st.ok()) return st;
    if (size > Left()) return Fail("bytes longer than the data left");
    if (Status st = ChargeText(size); !st.ok()) return st;
    out = Value(Bytes{std::string(data_.substr(pos_, size))});
    pos_ += size;
    if (Status st = Expect('"'); !st.ok()) return st;
    return AddReference(out);
  }

  Status ReadGuid(Value& out) {
    if (Status st = Expect('{'); !st.ok()) return st;
    std::string_view text;
    if (Status st = Until('}', text); !st.ok()) return st;
    if (text.size() != 36) return Fail("bad guid");
    if (Status st = ChargeText(text.size()); !st.ok()) return st;
    out = Value(std::string(text));
    return AddReference(out);
  }

  Status Digits(std::size_t n, int& value) {
    if (n > Left()) return Truncated();
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = data_[pos_ + i];
      if (c < '0' || c > '9') return Fail("bad digit in date or time");
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    return {};
  }

  Status ReadTime(DateTime& t) {
    for (int* part : {&t.hour, &t.minute, &t.second}) {
      if (Status st = Digits(2, *part); !st.ok()) return st;
    }
    if (pos_ < data_.size() && data_[pos_] == '.') {
      ++pos_;
      // Milliseconds, microseconds or nanoseconds: 3, 6 or 9 digits.
      int scale = 1000000;
      for (int group = 0; group < 3; ++group) {
        int part = 0;
        if (Status st = Digits(3, part); !st.ok()) return st;
        t.nanosecond += part * scale;
        scale /= 1000;
        if (pos_ >= data_.size() || data_[pos_] < '0' || data_[pos_] > '9') break;
      }
    }
    return {};
  }

  Status ReadDateTime(char tag, Value& out) {
    DateTime t;
    if (tag == 'D') {
      for (auto [part, n] : {std::pair{&t.year, 4}, {&t.month, 2}, {&t.day, 2}}) {
        if (Status st = Digits(n, *part); !st.ok()) return st;
      }
      if (pos_ < data_.size() && data_[pos_] == 'T') ++pos_, tag = 'T';
    }
    if (tag == 'T') {
      if (Status st = ReadTime(t); !st.ok()) return st;
    }
    char end = 0;
    if (Status st = Take(end); !st.ok()) return st;
    if (end != 'Z' && end != ';') return Fail("bad end of date or time");
    t.utc = end == 'Z';
    if (Status st = Charge(kPayload<DateTime>); !st.ok()) return st;
    out = Value(t);
    return AddReference(out);
  }

  Status Enter() {
    if (++depth_ > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth));
    return {};
  }

  // Appends `item` to the reader's own tables, charging each growth of the
  // storage, which doubles as the standard containers do.
  template <class T>
  Status Append(std::vector<T>& items, T item) {
    if (items.size() == items.capacity()) {
      const std::size_t grown = std::max<std::size_t>(1, items.capacity() * 2);
      if (Status st = Charge((grown - items.capacity()) * sizeof(T)); !st.ok()) return st;
      items.reserve(grown);
    }
    items.push_back(std::move(item));
    return {};
  }

  Status Charge(std::size_t bytes) {
    if (bytes > budget_left_) {
      return Fail(shared_ ? "decoded values larger than the replies in flight may hold"
                          : "decoded values larger than the reply allows");
    }
    budget_left_ -= bytes;
    return {};
  }

  // A text value of `size` bytes: its payload, and the copies conversions
  // make of a long one, which are all that converting it builds.
  Status ChargeText(std::size_t size) {
    const std::size_t payload = size == 0 ? 0 : kPayload<std::string>;
    weight_ = kTextCopies * TextHeap(size);
    return Charge(payload + TextHeap(size) + weight_);
  }

  // A value that later references may name, with how deep it nests and
  // what converting it builds.
  struct Referable {
    Value value;
    int height = 0;
    std::size_t weight = 0;
  };

  Status AddReference(const Value& value) { return Append(refs_, Referable{value, 0, weight_}); }

  // Containers take their place in the reference table before their elements,
  // as the writer numbered them; a reference to one still being read (a cycle)
  // is refused because values here are immutable trees.
  Status Reserve(std::size_t& slot) {
    slot = refs_.size();
    return Append(refs_, Referable{});
  }

  // A container's storage for `count` elements of `Element`, each of which
  // a conversion may turn into `converted` bytes; it is charged in full
  // before anything is read, and the conversions' part starts `weight`.
  template <class Element>
  Status Open(std::vector<Element>& items, std::size_t count, std::size_t converted, std::size_t& weight) {
    if (Status st = Enter(); !st.ok()) return st;
    weight = count * converted;
    if (Status st = Charge(HeapBytes(count * sizeof(Element)) + weight); !st.ok()) return st;
    items.reserve(count);
    return {};
  }

  // The end of a container whose elements nest `inner` deep: its "}" read,
  // it takes its reserved place.
  template <class Payload>
  Status Leave(std::size_t slot, int inner, std::size_t weight, Payload payload, Value& out) {
    if (Status st = Expect('}'); !st.ok()) return st;
    if (Status st = Charge(kPayload<Payload>); !st.ok()) return st;
    --depth_;
    out = Value(std::move(payload));
    height_ = inner + 1;
    weight_ = weight;
    refs_[slot] = {out, height_, weight_};
    return {};
  }

  // Reads one element of a container, adding how deep it nests and what
  // converting it builds to the container's.
  Status ReadElement(Value& out, int& inner, std::size_t& weight) {
    if (Status st = ReadValue(out); !st.ok()) return st;
    inner = std::max(inner, height_);
    weight += weight_;
    return {};
  }

  Status ReadList(Value& out) {
    std::size_t count = 0;
    if (Status st = ReadCount('{', count); !st.ok()) return st;
    if (count > Left()) return Fail("count larger than the data left");
    std::size_t slot = 0, weight = 0;
    if (Status st = Reserve(slot); !st.ok()) return st;
    List items;
    if (Status st = Open(items, count, kItemConversionBytes, weight); !st.ok()) return st;
    int inner = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Value item;
      if (Status st = ReadElement(item, inner, weight); !st.ok()) return st;
      items.push_back(std::move(item));
    }
    return Leave(slot, inner, weight, std::move(items), out);
  }

  Status ReadMap(Value& out) {
    std::size_t count = 0;
    if (Status st = ReadCount('{', count); !st.ok()) return st;
    if (count > Left() / 2) return Fail("count larger than the data left");
    std::size_t slot = 0, weight = 0;
    if (Status st = Reserve(slot); !st.ok()) return st;
    Map pairs;
    if (Status st = Open(pairs, count, kPairConversionBytes, weight); !st.ok()) return st;
    int inner = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Value key, value;
      if (Status st = ReadElement(key, inner, weight); !st.ok()) return st;
      if (Status st = ReadElement(value, inner, weight); !st.ok()) return st;
      pairs.emplace_back(std::move(key), std::move(value));
    }
    return Leave(slot, inner, weight, std::move(pairs), out);
  }

  // A field name may itself begin with a class definition, so definitions
  // count as nesting too. Objects copy the class's names, so a definition
  // notes what that costs each of them.
  Status ReadClass() {
    ClassDef def;
    if (Status st = ReadQuotedText(def.name); !st.ok()) return st;
    std::size_t count = 0;
    if (Status st = ReadCount('{', count); !st.ok()) return st;
    if (count > Left()) return Fail("count larger than the data left");
    std::size_t converted = 0;
    if (Status st = Open(def.fields, count, 0, converted); !st.ok()) return st;
    def.name_copies = TextHeap(def.name.size());
    if (Status st = Charge(def.name_copies); !st.ok()) return st;
    for (std::size_t i = 0; i < count; ++i) {
      Value name;
      if (Status st = ReadValue(name); !st.ok()) return st;
      if (name.kind() != Value::Kind::kString) return Fail("field name is not a string");
      const std::size_t copy = TextHeap(name.Text().size());
      if (Status st = Charge(copy); !st.ok()) return st;
      def.name_copies += copy;
      def.fields.push_back(name.Text());
    }
    if (Status st = Expect('}'); !st.ok()) return st;
    --depth_;
    return Append(classes_, std::move(def));
  }

  Status ReadObject(Value& out) {
    std::size_t index = 0;
    if (Status st = ReadCount('{', index); !st.ok()) return st;
    if (index >= classes_.size()) return Fail("object of an undefined class");
    std::size_t slot = 0, weight = 0;
    if (Status st = Reserve(slot); !st.ok()) return st;
    // By index: reading a field may define further classes.
    Object object{classes_[index].name, {}};
    const std::size_t fields = classes_[index].fields.size();
    if (Status st = Open(object.fields, fields, 0, weight); !st.ok()) return st;
    if (Status st = Charge(classes_[index].name_copies); !st.ok()) return st;
    int inner = 0;
    for (std::size_t i = 0; i < fields; ++i) {
      Value value;
      if (Status st = ReadElement(value, inner, weight); !st.ok()) return st;
      object.fields.emplace_back(classes_[index].fields[i], std::move(value));
    }
    return Leave(slot, inner, weight, std::move(object), out);
  }

  // A reference shares its value, but each conversion copies it again.
  Status ReadReference(Value& out) {
    std::size_t index = 0;
    if (Status st = ReadCount(';', index); !st.ok()) return st;
    if (index >= refs_.size()) return Fail("reference to nothing");
    const Referable& named = refs_[index];
    if (named.value.IsNull()) return Fail("reference to a container still being read");
    if (depth_ + named.height > kMaxDepth)
      return Fail("reference nesting deeper than " + std::to_string(kMaxDepth));
    if (Status st = Charge(named.weight); !st.ok()) return st;
    out = named.value;
    height_ = named.height;
    weight_ = named.weight;
    return {};
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int height_ = 0;          // how deep the value read last nests: 0 for a scalar
  std::size_t weight_ = 0;  // what converting the value read last builds
  std::size_t budget_;
  std::size_t budget_left_;
  // Whether the budget is the reply's share of the bound of all replies in
  // flight, less than its own.
  bool shared_;
  std::vector<Referable> refs_;
  std::vector<ClassDef> classes_;
};

}  // namespace

Result<Value> Decode(std::string_view data) {
  Reader reader(data);
  Value value;
  if (Status st = reader.ReadValue(value); !st.ok()) return {Value(), st};
  if (!reader.AtEnd()) return {Value(), reader.Fail("data after the value")};
  return {std::move(value), {}};
}

std::size_t ReplyBudgetFor(std::size_t reply_size) {
  return std::max(kMinReplyBudget, reply_size * kBytesPerReplyByte);
}

Result<Value> DecodeReply(std::string_view data) {
  std::size_t used = 0;
  return DecodeReply(data, ReplyBudgetFor(data.size()), used);
}

Result<Value> DecodeReply(std::string_view data, std::size_t budget, std::size_t& used) {
  Reader reader(data, budget);
  struct Tell {
    const Reader& reader;
    std::size_t& used;
    ~Tell() { used = reader.Used(); }
  } tell{reader, used};
  char tag = 0;
  if (Status st = reader.Take(tag); !st.ok()) return {Value(), st};
  Value value;
  if (tag == 'E') {
    if (Status st = reader.ReadValue(value); !st.ok()) return {Value(), st};
    if (value.kind() != Value::Kind::kString) return {Value(), reader.Fail("error text is not a string")};
    tag = 'z';
    if (Status st = reader.Take(tag); !st.ok() || tag != 'z')
      return {Value(), reader.Fail("bad end of reply")};
    return {Value(), Status::Fail(value.Text())};
  }
  if (tag != 'R') return {Value(), reader.Fail("reply is neither a result nor an error")};
  if (Status st = reader.ReadValue(value); !st.ok()) return {Value(), st};
  if (Status st = reader.Take(tag); !st.ok()) return {Value(), st};
  if (tag == 'A') {
    // Arguments passed back by reference; no operation here uses them.
    Value args;
    if (Status st = reader.ReadValue(args); !st.ok()) return {Value(), st};
    if (Status st = reader.Take(tag); !st.ok()) return {Value(), st};
  }
  if (tag != 'z' || !reader.AtEnd()) return {Value(), reader.Fail("bad end of reply")};
  return {std::move(value), {}};
}

}  // namespace korvane::gsdkclient::hprose
