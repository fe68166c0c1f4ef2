#pragma once
// A decoded or to-be-encoded Hprose value. Texts and containers are shared
// and immutable once built, so a reference in a reply costs a pointer copy;
// what conversions copy of it is the reader's to bound (codec.h). An empty
// text or bytes value holds no payload at all.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane::gsdkclient::hprose {

class Value;
using List = std::vector<Value>;
// Pairs in wire order; keys may be of any kind.
using Map = std::vector<std::pair<Value, Value>>;

struct Object {
  std::string class_name;
  std::vector<std::pair<std::string, Value>> fields;
};

struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, nanosecond = 0;
  bool utc = false;
  bool operator==(const DateTime&) const = default;
};

// Raw bytes, kept apart from text so that the writer emits the bytes tag.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value {
 public:
  // kUint holds only values above the int64 range; smaller ones are kInt.
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kBytes, kList, kMap, kObject, kDateTime };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), int_(b) {}
  Value(int v) : kind_(Kind::kInt), int_(v) {}
  Value(unsigned v) : kind_(Kind::kInt), int_(v) {}
  Value(long v) : kind_(Kind::kInt), int_(v) {}
  Value(long long v) : kind_(Kind::kInt), int_(v) {}
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v);
  Value(double v) : kind_(Kind::kDouble), double_(v) {}
  Value(const char* text) : Value(std::string(text)) {}
  Value(std::string text) : kind_(Kind::kString), ptr_(Shared(std::move(text))) {}
  Value(Bytes bytes) : kind_(Kind::kBytes), ptr_(Shared(std::move(bytes.data))) {}
  Value(List list) : kind_(Kind::kList), ptr_(std::make_shared<const List>(std::move(list))) {}
  Value(Map map) : kind_(Kind::kMap), ptr_(std::make_shared<const Map>(std::move(map))) {}
  Value(Object object) : kind_(Kind::kObject), ptr_(std::make_shared<const Object>(std::move(object))) {}
  Value(DateTime time) : kind_(Kind::kDateTime), ptr_(std::make_shared<const DateTime>(time)) {}

  template <class T>
  Value(const std::vector<T>& items) : Value(List(items.begin(), items.end())) {}
  template <class K, class V>
  Value(const std::map<K, V>& items) : Value(ToMap(items)) {}

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Accessors of the kind's own payload; call only for that kind.
  bool Bool() const { return int_ != 0; }
  int64_t Int() const { return int_; }
  uint64_t Uint() const { return uint_; }
  double Double() const { return double_; }
  const std::string& Text() const;  // kString and kBytes
  const List& Items() const { return *Payload<List>(); }
  const Map& Pairs() const { return *Payload<Map>(); }
  const Object& Fields() const { return *Payload<Object>(); }
  const DateTime& Time() const { return *Payload<DateTime>(); }

 private:
  static std::shared_ptr<const void> Shared(std::string text) {
    if (text.empty()) return nullptr;
    return std::make_shared<const std::string>(std::move(text));
  }

  template <class K, class V>
  static Map ToMap(const std::map<K, V>& items) {
    Map pairs;
    pairs.reserve(items.size());
    for (const auto& [k, v] : items) pairs.emplace_back(Value(k), Value(v));
    return pairs;
  }

  template <class T>
  const T* Payload() const {
    return static_cast<const T*>(ptr_.get());
  }

  Kind kind_ = Kind::kNull;
  union {
    int64_t int_ = 0;
    uint64_t uint_;
    double double_;
  };
  // The text, bytes, container or time of the kinds that have one.
  std::shared_ptr<const void> ptr_;
};

// Structural equality (same kind and same contents), for tests and look-ups.
bool operator==(const Value& a, const Value& b);

// The name of a value kind, for error messages.
const char* KindName(Value::Kind kind);

}  // namespace korvane::gsdkclient::hprose
