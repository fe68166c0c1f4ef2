/*
 * These are table-driven checks of StripTags: a row pairs an input with the exact text that must
 * remain, and ExpectStripped runs a whole table. The tables move from plain text through tags,
 * comments and elements with special content to broken markup.
 */
#include "utils/html.h"

#include <gtest/gtest.h>

namespace korvane::utils {
namespace {

struct Case {
  const char* html;
  const char* text;
};

// Taking the array by reference lets the compiler deduce N, so rows can be added without keeping a
// count.
template <std::size_t N>
void ExpectStripped(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(StripTags(c.html), c.text) << c.html;
}

TEST(StripTags, TextWithoutTagsComesBackUnchanged) {
  // In these rows a "<" with no letter after it is text, and entities are left undecoded.
  const Case cases[] = {
      {"", ""},
      {"Hello, World!", "Hello, World!"},
      {"I <3 ponies", "I <3 ponies"},
      {"a < b", "a < b"},
      {"a <> b", "a <> b"},
      {"x<", "x<"},
      {"a</", "a</"},
      {"&amp; &lt;", "&amp; &lt;"},
      {"中文 <1", "中文 <1"},
  };
  ExpectStripped(cases);
}

TEST(StripTags, TagsAndAttributeValuesAreDropped) {
  // A ">" inside a quoted value does not end the tag: title="1>2" is dropped whole and only x
  // remains. The content of a script goes with its tags.
  const Case cases[] = {
      {"<b>&amp;</b> <script>alert(1)</script>", "&amp; "},
      {"<div title=\"1>2\">x</div>", "x"},
      {"<div title='a\"b>c'>x</div>", "x"},
      {"<a href=foo>x</a>", "x"},
      {"<a href=foo bar>x</a>", "x"},
      {"<img src=a.png alt='y' >t", "t"},
      {"<input disabled>v", "v"},
      {"<a:b-c>x</a:b-c>", "x"},
      {"中文<b>粗</b>体", "中文粗体"},
      {"<p>x</p", "x"},
      {"<b>", ""},
  };
  ExpectStripped(cases);
}

TEST(StripTags, Comments) {
  const Case cases[] = {
      {"before<!-- c -->after", "beforeafter"},
      {"before<!-- <b>x</b> -->after", "beforeafter"},
      {"before<!-- never closed <b>x</b>", "before"},
  };
  ExpectStripped(cases);
}

TEST(StripTags, ElementContent) {
  // Textarea and title keep their text, while style and script lose it. This also decides unclosed
  // elements: an open textarea returns its rest, "<input" included, but an open script drops it.
  const Case cases[] = {
      {"<textarea>kept <b></textarea>", "kept "},
      {"<TEXTAREA>a<b</TeXtArEa>z", "az"},
      {"<title>Hi</TITLE> there", "Hi there"},
      {"<textarea>rest of <input", "rest of <input"},
      {"<style>p { color: red }</style>x", "x"},
      {"<SCRIPT>if (a < b) {}</script>x", "x"},
      {"a<script>never ends", "a"},
      {"<script>x</scriptx>after", "after"},
  };
  ExpectStripped(cases);
}

TEST(StripTags, MalformedHtmlDropsTheRestWithoutFailing) {
  // Text before the broken tag survives and nothing after it does: in "a<b c<d>x" even the x
  // behind the ">" is lost.
  const Case cases[] = {
      {"a<b c\"d>x", "a"},     {"a<b c'd>x", "a"},   {"a<b c<d>x", "a"},    {"a<b =x>y", "a"},
      {"text<b", "text"},      {"text<b c", "text"}, {"text<b c=", "text"}, {"a<b c=\"never closed>x", "a"},
      {"a<b c=unquoted", "a"},
  };
  ExpectStripped(cases);
}

}  // namespace
}  // namespace korvane::utils
