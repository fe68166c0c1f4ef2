// JSON into records the way the game service's own clients read it: keys
// match fields in any letter case (an exact match first), null leaves a
// field alone, and a value of the wrong type is skipped while the other
// fields are still filled, the first such problem being the error.
#include "gsdkclient/records.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gsdkclient/hprose/convert.h"

namespace korvane::gsdkclient {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The fields of one record, in the order its Each lists them, and the
// nested record of each field that holds one.
struct FieldTable {
  std::vector<std::string> names;
  std::vector<const FieldTable*> nested;
  std::unordered_map<std::string, std::size_t> exact;
  std::unordered_map<std::string, std::size_t> folded;

  void Add(const char* name, const FieldTable* record) {
    exact.try_emplace(name, names.size());
    folded.try_emplace(Folded(name), names.size());
    names.emplace_back(name);
    nested.push_back(record);
  }

  // The field a key fills: the first of that exact name, else the first
  // whose name differs only in letter case. Names of different lengths
  // never match, so a key longer than every name is never lowered.
  std::size_t Match(const std::string& key) const {
    if (auto it = exact.find(key); it != exact.end()) return it->second;
    if (key.size() > longest) return kNoField;
    auto it = folded.find(Folded(key));
    return it == folded.end() ? kNoField : it->second;
  }

  std::size_t longest = 0;
};

template <class R>
concept Record = requires(R& r) {
  R::Each(r, [](const char*, auto&) {});
};

template <class R>
const FieldTable& TableOf();

template <class T>
const FieldTable* NestedTable() {
  if constexpr (Record<T>) {
    return &TableOf<T>();
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    if constexpr (Record<typename T::value_type>) return &TableOf<typename T::value_type>();
    return nullptr;
  } else {
    return nullptr;
  }
}

template <class R>
const FieldTable& TableOf() {
  static const FieldTable table = [] {
    FieldTable t;
    R sample{};
    R::Each(sample, [&t](const char* name, auto& field) {
      t.Add(name, NestedTable<std::decay_t<decltype(field)>>());
      t.longest = std::max(t.longest, std::string_view(name).size());
    });
    return t;
  }();
  return table;
}

// A value met under a key that fills a field, kept until the whole text is
// read: a later equal key replaces it, and a text that breaks off fills
// nothing. Of a record it keeps only the entries that fill its fields.
struct Entry {
  enum class Kind : unsigned char { kNull, kString, kBool, kUnsigned, kInteger, kFloat, kArray, kObject };
  explicit Entry(Kind k) : kind(k) {}
  Kind kind;
  std::size_t field = kNoField;
  std::string key;
  std::string text;
  uint64_t natural = 0;
  int64_t integer = 0;
  bool flag = false;
  std::vector<Entry> entries;
};

const char* KindName(Entry::Kind kind) {
  switch (kind) {
    case Entry::Kind::kNull:
      return "null";
    case Entry::Kind::kString:
      return "string";
    case Entry::Kind::kBool:
      return "boolean";
    case Entry::Kind::kArray:
      return "array";
    case Entry::Kind::kObject:
      return "object";
    default:
      return "number";
  }
}

// The entries of one object of the text, each key in the place where it
// first stood and with the last value given to it.
struct Entries {
  std::vector<Entry> list;
  std::unordered_map<std::string, std::size_t> places;

  void Put(Entry entry) {
    auto [place, fresh] = places.try_emplace(entry.key, list.size());
    if (fresh) {
      list.push_back(std::move(entry));
    } else {
      list[place->second] = std::move(entry);
    }
  }
};

// Reads the text once, as its events come, keeping only what fills a field:
// time and memory grow with the text, however many keys it holds and
// however deep its lists nest. Equal keys are told apart by one hash look-up
// each, not by comparing every key with those before it.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(const FieldTable& table) : top_table_(table) {}

  bool null() override { return Scalar(Entry{Entry::Kind::kNull}); }
  bool boolean(bool value) override {
    Entry entry{Entry::Kind::kBool};
    entry.flag = value;
    return Scalar(std::move(entry));
  }
  bool number_integer(number_integer_t value) override {
    Entry entry{Entry::Kind::kInteger};
    entry.integer = value;
    return Scalar(std::move(entry));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Entry entry{Entry::Kind::kUnsigned};
    entry.natural = value;
    return Scalar(std::move(entry));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Entry{Entry::Kind::kFloat}); }
  bool string(string_t& value) override {
    Entry entry{Entry::Kind::kString};
    if (Wanted()) entry.text = std::move(value);
    return Scalar(std::move(entry));
  }
  bool binary(binary_t&) override { return Scalar(Entry{Entry::Kind::kString}); }

  bool start_object(std::size_t) override {
    if (skipping_ > 0) return ++skipping_, true;
    if (frames_.empty() && !started_) {
      started_ = true;
      top_kind_ = Entry::Kind::kObject;
      frames_.push_back(Frame{&top_table_, {}, {}, kNoField});
      return true;
    }
    if (!Wanted()) return ++skipping_, true;
    Frame& parent = frames_.back();
    if (const FieldTable* nested = parent.table->nested[parent.field]) {
      frames_.push_back(Frame{nested, {}, {}, kNoField});
      return true;
    }
    Keep(Entry{Entry::Kind::kObject});
    return ++skipping_, true;
  }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    Frame& frame = frames_.back();
    frame.key = std::move(name);
    frame.field = frame.table->Match(frame.key);
    return true;
  }

  bool end_object() override {
    if (skipping_ > 0) return --skipping_, true;
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
      top_ = std::move(done.entries.list);
      return true;
    }
    Entry entry{Entry::Kind::kObject};
    entry.entries = std::move(done.entries.list);
    Keep(std::move(entry));
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipping_ == 0 && !frames_.empty() && Wanted()) Keep(Entry{Entry::Kind::kArray});
    if (!started_) {
      started_ = true;
      top_kind_ = Entry::Kind::kArray;
    }
    return ++skipping_, true;
  }
  bool end_array() override { return --skipping_, true; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The decoder's own texts quote what they last read, which may be a
    // phone, an identity number or a real name: only the place is kept.
    if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
      error_ = Status::Fail("json: syntax error at byte " + std::to_string(syntax->byte));
    } else {
      error_ = Status::Fail("json: decoder error " + std::to_string(e.id));
    }
    return false;
  }

  // After a whole text: a failure when it is not JSON, or JSON that is
  // neither an object nor null; else the entries of the top object.
  Status Finish(bool parsed) {
    if (!parsed) return error_.ok() ? Status::Fail("json: syntax error") : error_;
    if (top_kind_ != Entry::Kind::kObject && top_kind_ != Entry::Kind::kNull) {
      return Status::Fail(std::string("json: cannot unmarshal ") + KindName(top_kind_));
    }
    return {};
  }
  std::vector<Entry>& Top() { return top_; }

 private:
  struct Frame {
    const FieldTable* table;
    Entries entries;
    std::string key;
    std::size_t field;
  };

  // Whether the value now read lands in a field of a record being read.
  bool Wanted() const { return skipping_ == 0 && !frames_.empty() && frames_.back().field != kNoField; }

  void Keep(Entry entry) {
    Frame& frame = frames_.back();
    entry.field = frame.field;
    entry.key = frame.key;
    frame.entries.Put(std::move(entry));
  }

  bool Scalar(Entry entry) {
    if (!started_) {
      started_ = true;
      top_kind_ = entry.kind;
      return true;
    }
    if (Wanted()) Keep(std::move(entry));
    return true;
  }

  const FieldTable& top_table_;
  bool started_ = false;
  Entry::Kind top_kind_ = Entry::Kind::kNull;
  std::vector<Frame> frames_;
  std::size_t skipping_ = 0;  // how deep inside values that fill nothing
  std::vector<Entry> top_;
  Status error_;
};

template <class R>
Status Fill(std::vector<Entry>& entries, R& out);

Status TypeError(const Entry& entry, const char* target) {
  return Status::Fail(std::string("json: cannot unmarshal ") + KindName(entry.kind) + " into field " +
                      entry.key + " of type " + target);
}

Status Assign(Entry& entry, std::string& out) {
  if (entry.kind != Entry::Kind::kString) return TypeError(entry, "string");
  out = std::move(entry.text);
  return {};
}

Status Assign(Entry& entry, bool& out) {
  if (entry.kind != Entry::Kind::kBool) return TypeError(entry, "bool");
  out = entry.flag;
  return {};
}

template <class T>
requires std::is_integral_v<T> Status Assign(Entry& entry, T& out) {
  // Whole numbers only, and only those the field can hold.
  if (entry.kind == Entry::Kind::kUnsigned && std::in_range<T>(entry.natural)) {
    out = static_cast<T>(entry.natural);
    return {};
  }
  if (entry.kind == Entry::Kind::kInteger && std::in_range<T>(entry.integer)) {
    out = static_cast<T>(entry.integer);
    return {};
  }
  return TypeError(entry, std::is_signed_v<T> ? "int" : "uint");
}

template <class R>
Status Assign(Entry& entry, std::optional<R>& out) {
  if (entry.kind != Entry::Kind::kObject) return TypeError(entry, "object");
  if (!out) out.emplace();
  return Fill(entry.entries, *out);
}

template <Record R>
Status Assign(Entry& entry, R& out) {
  if (entry.kind != Entry::Kind::kObject) return TypeError(entry, "object");
  return Fill(entry.entries, out);
}

// Each entry into its field, in the order of the text; null leaves a field
// alone, and the first value of the wrong kind is the error.
template <class R>
Status Fill(std::vector<Entry>& entries, R& out) {
  Status first;
  for (Entry& entry : entries) {
    if (entry.kind == Entry::Kind::kNull) continue;
    std::size_t index = 0;
    R::Each(out, [&](const char*, auto& field) {
      if (index++ != entry.field) return;
      if (Status st = Assign(entry, field); !st.ok() && first.ok()) first = st;
    });
  }
  return first;
}

template <class R>
Status DecodeText(std::string_view text, R& out, bool& readable) {
  RecordReader reader(TableOf<R>());
  const bool parsed = nlohmann::json::sax_parse(text, &reader);
  Status st = reader.Finish(parsed);
  readable = st.ok();
  if (!st.ok()) return st;
  return Fill(reader.Top(), out);
}

}  // namespace

Status JsonDecodeWithError(std::string_view text, User& out, bool& readable) {
  return DecodeText(text, out, readable);
}
Status JsonDecodeWithError(std::string_view text, RealauthResult& out, bool& readable) {
  return DecodeText(text, out, readable);
}
Status JsonDecodeWithError(std::string_view text, IPInfo& out, bool& readable) {
  return DecodeText(text, out, readable);
}

Status From(const hprose::Value& value, DataValue& out) {
  out = DataValue{};
  auto field = [&out](std::string_view name) -> int64_t* {
    if (EqualFold(name, "Before")) return &out.Before;
    if (EqualFold(name, "Value")) return &out.Value;
    if (EqualFold(name, "After")) return &out.After;
    return nullptr;
  };
  auto set = [&](std::string_view name, const hprose::Value& v) -> Status {
    int64_t* target = field(name);
    return target == nullptr ? Status() : hprose::FromInt64(v, *target);
  };
  switch (value.kind()) {
    case hprose::Value::Kind::kNull:
      return {};
    case hprose::Value::Kind::kObject:
      for (const auto& [name, v] : value.Fields().fields) {
        if (Status st = set(name, v); !st.ok()) return st;
      }
      return {};
    case hprose::Value::Kind::kMap:
      for (const auto& [key, v] : value.Pairs()) {
        if (key.kind() != hprose::Value::Kind::kString) continue;
        if (Status st = set(key.Text(), v); !st.ok()) return st;
      }
      return {};
    default:
      return hprose::KindError(value, "DataValue");
  }
}

}  // namespace korvane::gsdkclient
