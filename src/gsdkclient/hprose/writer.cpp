// Encoding of values and calls.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "gsdkclient/hprose/codec.h"

namespace korvane::gsdkclient::hprose {

namespace {

// Appends straight to the caller's string, which must outlive the writer. Use one writer per
// message, because classes_ gives each class its number within that message.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out_ += 'n';
        break;
      case Value::Kind::kBool:
        out_ += v.Bool() ? 't' : 'f';
        break;
      case Value::Kind::kInt:
        WriteInt(v.Int());
        break;
      case Value::Kind::kUint:
        // A kUint value is above the int64 range by construction, so the short integer forms need
        // no check.
        WriteLong(std::to_string(v.Uint()));
        break;
      case Value::Kind::kDouble:
        WriteDouble(v.Double());
        break;
      case Value::Kind::kString:
        WriteString(v.Text());
        break;
      case Value::Kind::kBytes:
        WriteBytes(v.Text());
        break;
      case Value::Kind::kList:
        WriteList(v.Items());
        break;
      case Value::Kind::kMap:
        WriteMap(v.Pairs());
        break;
      case Value::Kind::kObject:
        WriteObject(v.Fields());
        break;
      case Value::Kind::kDateTime:
        WriteDateTime(v.Time());
        break;
    }
  }

  void WriteString(std::string_view text) {
    // The form depends on UTF-16 units, not bytes: a two-byte "é" is one unit and goes out after
    // 'u' without count or quotes, while a four-byte emoji is two units and takes the counted form
    // with s2.
    const std::size_t units = Utf16Length(text);
    if (units == 0) {
      out_ += 'e';
    } else if (units == 1) {
      out_ += 'u';
      out_ += text;
    } else {
      WriteCounted('s', units, text);
    }
  }

  void WriteList(const List& items) {
    WriteCount('a', items.size());
    for (const Value& item : items) Write(item);
    out_ += '}';
  }

 private:
  void WriteInt(int64_t n) {
    // A single digit is its own tag: 7 gives "7", 10 gives "i10;", -1 gives "i-1;" and 2147483648
    // gives "l2147483648;".
    if (n >= 0 && n <= 9) {
      out_ += static_cast<char>('0' + n);
    } else if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      out_ += 'i';
      out_ += std::to_string(n);
      out_ += ';';
    } else {
      WriteLong(std::to_string(n));
    }
  }

  void WriteLong(const std::string& digits) {
    out_ += 'l';
    out_ += digits;
    out_ += ';';
  }

  void WriteDouble(double d) {
    if (std::isnan(d)) {
      // NaN and the infinities are complete tags with no closing semicolon.
      out_ += 'N';
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "I+" : "I-";
    } else {
      char buf[32];
      // Without a precision, to_chars gives the shortest digits that read back to the same double,
      // whatever the locale: 0.1 becomes "d0.1;". The longest such text is 24 characters, so the
      // buffer holds it.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      out_ += 'd';
      out_.append(buf, end);
      out_ += ';';
    }
  }

  void WriteBytes(std::string_view bytes) {
    // Empty bytes are written just like empty text, so the difference in kind is lost on the wire.
    // Otherwise the count is in bytes, not UTF-16 units.
    if (bytes.empty()) {
      out_ += 'e';
    } else {
      WriteCounted('b', bytes.size(), bytes);
    }
  }

  // tag, count, quoted payload: s5"hello", b3"abc", c9"DataValue"
  void WriteCounted(char tag, std::size_t count, std::string_view payload) {
    out_ += tag;
    out_ += std::to_string(count);
    out_ += '"';
    out_ += payload;
    out_ += '"';
  }

  // tag, count when not 0, "{"
  void WriteCount(char tag, std::size_t count) {
    out_ += tag;
    // An empty list is "a{}", and a list of 1 and 2 is "a2{12}".
    if (count > 0) out_ += std::to_string(count);
    out_ += '{';
  }

  void WriteMap(const Map& pairs) {
    WriteCount('m', pairs.size());
    for (const auto& [key, value] : pairs) {
      Write(key);
      Write(value);
    }
    out_ += '}';
  }

  // A class is defined once per message, before its first object.
  void WriteObject(const Object& object) {
    // The index is the class's place in order of definition. An object of class P with x = 1 gives
    // c1"P"1{ux}o0{1}, and a second one adds only o0{...}. Only the name is looked up, so objects
    // of one class must list the same fields in the same order.
    std::size_t index = 0;
    while (index < classes_.size() && classes_[index] != object.class_name) ++index;
    if (index == classes_.size()) {
      // Recorded before the field values are written, so a nested object of the same class finds
      // this definition.
      classes_.push_back(object.class_name);
      WriteCounted('c', Utf16Length(object.class_name), object.class_name);
      if (!object.fields.empty()) out_ += std::to_string(object.fields.size());
      out_ += '{';
      for (const auto& field : object.fields) WriteString(field.first);
      out_ += '}';
    }
    out_ += 'o';
    out_ += std::to_string(index);
    out_ += '{';
    for (const auto& field : object.fields) Write(field.second);
    out_ += '}';
  }

  void WriteDateTime(const DateTime& t) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "D%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second);
    out_.append(buf, n);
    if (t.nanosecond != 0) {
      // Nine digits with leading zeros keep the place value: 5 nanoseconds become ".000000005".
      n = std::snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
      out_.append(buf, n);
    }
    out_ += t.utc ? 'Z' : ';';
  }

  std::string& out_;
  std::vector<std::string> classes_;
};

}  // namespace

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Counted by the lead byte, as the peer's reader walks the text.
    std::size_t width = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Four-byte characters take a surrogate pair: "aé😀" is 7 bytes and 1 + 1 + 2 = 4 units. A
    // sequence cut off at the end still counts, and the loop stops without reading past the text.
    units += width == 4 ? 2 : 1;
    i += width;
  }
  return units;
}

// Appends to what out already holds; the fresh Writer starts class numbers at 0 again.
void Encode(std::string& out, const Value& value) { Writer(out).Write(value); }

std::string Encode(const Value& value) {
  std::string out;
  Encode(out, value);
  return out;
}

std::string EncodeCall(std::string_view name, const List& args) {
  std::string out;
  // One writer serves the whole call, so arguments share class definitions. Add with 1 and 2 gives
  // Cs3"Add"a2{12}z; without arguments the list is left out: Cs3"Add"z.
  Writer writer(out);
  out += 'C';
  writer.WriteString(name);
  if (!args.empty()) writer.WriteList(args);
  out += 'z';
  return out;
}

}  // namespace korvane::gsdkclient::hprose
