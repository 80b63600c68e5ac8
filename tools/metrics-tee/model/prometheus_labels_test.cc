#include "model/prometheus_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace metrics_tee {
namespace {

using namespace std::string_literals;

// "name=value" for each label, as written.
std::vector<std::string> written(const LabelledName& name) {
  std::vector<std::string> out;
  for (const Label& label : name.labels) {
    out.push_back(std::string(label.name) + "=" + std::string(label.value));
  }
  return out;
}

std::string many_labels(int count, bool repeat_first) {
  std::string name = "a{";
  for (int i = 0; i < count; ++i) {
    name += "l" + std::to_string(i) + "=\"v\",";
  }
  if (repeat_first) name += "l0=\"w\"";
  return name + "}";
}

TEST(ParseLabelledName, RecognisesOnlyTheWholeExpositionForm) {
  const struct {
    std::string name;
    bool recognised;
    std::string family;
    std::vector<std::string> labels;
  } cases[] = {
      {"http_requests{code=\"200\",method=\"GET\"}",
       true,
       "http_requests",
       {"code=200", "method=GET"}},
      {"a{}", true, "a", {}},
      {"a{x=\"1\",}", true, "a", {"x=1"}},
      {"a:b_c9{_x=\"\"}", true, "a:b_c9", {"_x="}},
      {"a{x=\"q\\\"b\\\\s\\nn\"}", true, "a", {"x=q\\\"b\\\\s\\nn"}},
      {"a{x=\"{,}=\"}", true, "a", {"x={,}="}},
      {"a{x=\"caf\xC3\xA9\"}", true, "a", {"x=caf\xC3\xA9"}},
      {"a{x=\"tab\there\"}", true, "a", {"x=tab\there"}},
      // Refused: written as a plain name.
      {"a", false, "", {}},
      {"a{x=\"1\"}b", false, "", {}},  // bytes after the brace
      {"a{x=\"1\"}}", false, "", {}},
      {"a{x=\"1\"", false, "", {}},           // no closing brace
      {"a{x=1}", false, "", {}},              // no quotes
      {"a{x=\"1}", false, "", {}},            // no closing quote
      {"a{x=\"1\\\"}", false, "", {}},        // the quote is escaped
      {"a{x=\"\\t\"}", false, "", {}},        // unknown escape
      {"a{x=\"\xFF\"}", false, "", {}},       // not UTF-8
      {"a{x=\"\xC3\"}", false, "", {}},       // cut UTF-8
      {"a{x=\"1\",x=\"2\"}", false, "", {}},  // named twice
      {"a{__x=\"1\"}", false, "", {}},        // reserved
      {"a{9x=\"1\"}", false, "", {}},
      {"a{x:y=\"1\"}", false, "", {}},
      {"a{x =\"1\"}", false, "", {}},
      {"a{,}", false, "", {}},
      {"a{x=\"1\",,}", false, "", {}},
      {"a{x=\"1\"y=\"2\"}", false, "", {}},
      {"{x=\"1\"}", false, "", {}},  // no family
      {"9a{x=\"1\"}", false, "", {}},
      {"a-b{x=\"1\"}", false, "", {}},
      {"a{x=\"1\"}\0"s, false, "", {}},
  };
  LabelledName parsed;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    ASSERT_EQ(parse_labelled_name(c.name, parsed), c.recognised);
    if (!c.recognised) continue;
    EXPECT_EQ(parsed.family, c.family);
    EXPECT_EQ(written(parsed), c.labels);
  }
}

TEST(ParseLabelledName, FindsALabelNamedTwiceAmongMany) {
  LabelledName parsed;
  const std::string name = many_labels(40, false);
  ASSERT_TRUE(parse_labelled_name(name, parsed));
  ASSERT_EQ(parsed.labels.size(), 40u);
  EXPECT_EQ(parsed.labels[0].name, "l0");
  EXPECT_EQ(parsed.labels[39].name, "l39");
  EXPECT_FALSE(parse_labelled_name(many_labels(40, true), parsed));
}

TEST(CanonicalLabelledName, OneSpellingForEverySpellingOfASeries) {
  const struct {
    std::string name;
    bool labelled;
    std::string canonical;
  } cases[] = {
      {R"(r{b="2",a="1"})", true, R"(r{a="1",b="2"})"},
      {R"(r{a="1",b="2"})", true, R"(r{a="1",b="2"})"},
      {R"(r{a="1",b="2",})", true, R"(r{a="1",b="2"})"},
      // Empty values are no labels, to Prometheus as here.
      {R"(r{a="",b="2"})", true, R"(r{b="2"})"},
      {R"(r{a=""})", true, "r"},
      {"r{}", true, "r"},
      // Escapes have one spelling each and are kept as written; an escaped
      // quote or backslash does not end the value.
      {R"(q{z="a\"b",y="c\\d\n"})", true, R"(q{y="c\\d\n",z="a\"b"})"},
      // Bytes are compared as unsigned: upper case before lower, "_" between.
      {R"(m{b="1",_a="2",B="3"})", true, R"(m{B="3",_a="2",b="1"})"},
      // Not of the form: left to the caller as they are.
      {"r", false, ""},
      {R"(r{b="2",a="1"}x)", false, ""},
      {R"(r{a="\t"})", false, ""},
      {R"(r{a="1",a="2"})", false, ""},
  };
  LabelledName parts;
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(canonical_labelled_name(c.name, parts, out), c.labelled)
        << c.name;
    if (c.labelled) {
      EXPECT_EQ(out, c.canonical) << c.name;
    }
  }
}

TEST(LabelValues, UnescapeToTheValueMeant) {
  std::string out;
  append_unescaped_label_value(out, "q\\\"b\\\\s\\nn");
  EXPECT_EQ(out, "q\"b\\s\nn");
}

TEST(Names, MetricAndLabelNamesFollowTheFormat) {
  EXPECT_TRUE(is_metric_name("a:b_9"));
  EXPECT_TRUE(is_metric_name("_x"));
  EXPECT_FALSE(is_metric_name(""));
  EXPECT_FALSE(is_metric_name("9a"));
  EXPECT_FALSE(is_metric_name("a-b"));
  EXPECT_TRUE(is_label_name("_x9"));
  EXPECT_FALSE(is_label_name("__x"));
  EXPECT_FALSE(is_label_name("a:b"));
  EXPECT_FALSE(is_label_name(""));
}

}  // namespace
}  // namespace metrics_tee
