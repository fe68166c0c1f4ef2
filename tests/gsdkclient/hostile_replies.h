#pragma once
// Game-service replies built to make a reader allocate far more than they
// hold: counts that declare nearly all the bytes left at every level of
// nesting, class definitions nested inside their own field names, long
// field names copied into every object and references that nest a value
// ever deeper; and the cap on a process's address space that the reader's
// tests and the memory benchmark run them under.
#include <cstddef>
#include <string>
#include <vector>

#include "gsdkclient/hprose/codec.h"
#include "support/memory_limit.h"

namespace korvane::gsdkclient::testing {

// "R", then containers opened by `tag` ('a' lists, 'm' maps) as deep as the
// reader allows, each declaring the bytes left divided by `per_item`, and a
// string filling the reply up to `size` bytes; the containers never close.
inline std::string NestedDeclaringAll(char tag, std::size_t per_item, std::size_t size) {
  std::string out = "R";
  for (int level = 0; level < hprose::kMaxDepth; ++level) {
    // The count must not exceed what is left once its own header is read.
    const std::size_t left = size - out.size() - 16;
    out += tag + std::to_string(left / per_item) + "{";
  }
  const std::size_t rest = size - out.size() - 16;
  out += "s" + std::to_string(rest) + "\"" + std::string(rest, 'x') + "\"";
  return out;
}

// Class definitions nested `depth` deep: each one's field name begins
// another definition.
inline std::string NestedClassDefinitions(std::size_t depth) {
  std::string out = "R";
  for (std::size_t i = 0; i < depth; ++i) out += "c1\"P\"1{";
  return out;
}

// A class of `fields` empty field names, then objects of it nested as deep
// as the reader allows, each one's first field the next object.
inline std::string NestedObjectsOfManyFields(std::size_t fields) {
  std::string out = "Rc1\"P\"" + std::to_string(fields) + "{" + std::string(fields, 'e') + "}";
  for (int level = 0; level < hprose::kMaxDepth; ++level) out += "o0{";
  return out + "1";
}

// A class whose one field has a name of `name_size` bytes, then a list of
// `objects` objects of it, each of one byte of value.
inline std::string LongFieldNameCopies(std::size_t name_size, std::size_t objects) {
  std::string out = "Rc1\"P\"1{s" + std::to_string(name_size) + "\"" + std::string(name_size, 'n') + "\"}";
  out += "a" + std::to_string(objects) + "{";
  for (std::size_t i = 0; i < objects; ++i) out += "o0{1}";
  return out + "}z";
}

// A list of lists each nested `levels` deep (just inside the bound), the
// innermost item of each a reference to the one before: through the
// references the value nests about `size` bytes divided by four deep.
inline std::string ListsReferringToTheOneBefore(std::size_t size, int levels = hprose::kMaxDepth - 2) {
  const std::size_t chunk = static_cast<std::size_t>(levels) * 4 + 8;
  const std::size_t count = (size - 32) / chunk;
  std::string out = "Ra" + std::to_string(count) + "{";
  for (std::size_t i = 0; i < count; ++i) {
    for (int level = 0; level < levels; ++level) out += "a1{";
    // The outer list is reference 0, then each list in the order it opens.
    out += i == 0 ? std::string("n") : "r" + std::to_string(1 + (i - 1) * levels) + ";";
    out += std::string(levels, '}');
  }
  return out + "}z";
}

// An honest reply for comparison: a list of one-digit numbers, `size` bytes.
inline std::string FlatListOfDigits(std::size_t size) {
  const std::size_t count = size - 16;
  return "Ra" + std::to_string(count) + "{" + std::string(count, '7') + "}z";
}

struct HostileReply {
  const char* what;
  std::string bytes;
};

// The hostile replies, each about `size` bytes (the nested class
// definitions are as deep as a stack never is).
inline std::vector<HostileReply> HostileReplies(std::size_t size) {
  return {
      {"nested lists declaring every byte left", NestedDeclaringAll('a', 1, size)},
      {"nested maps declaring every byte left", NestedDeclaringAll('m', 2, size)},
      {"nested objects of a class of many fields", NestedObjectsOfManyFields(size - 64)},
      {"a long field name copied into every object", LongFieldNameCopies(size * 3 / 4, size / 4 / 5)},
      {"class definitions nested in their field names", NestedClassDefinitions(200000)},
      {"references nesting lists ever deeper", ListsReferringToTheOneBefore(size)},
  };
}

using testsupport::LimitAddressSpaceGrowth;

}  // namespace korvane::gsdkclient::testing
