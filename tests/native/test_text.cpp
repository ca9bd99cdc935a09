// The reader of PLINK's text tables: fields split as scan() splits them,
// lines of another number of fields refused by their number.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace {

struct Seen {
  std::vector<std::string> fields;  // "row:slot:value"
};

void record(void* ctx, std::int64_t row, int slot, const char* s,
            std::int32_t len) {
  static_cast<Seen*>(ctx)->fields.push_back(
      std::to_string(row) + ":" + std::to_string(slot) + ":" +
      std::string(s, len));
}

std::int64_t split(std::string text, int ncol, std::vector<int> keep,
                   Seen* seen, std::int64_t* bad) {
  std::string error;
  return vorn_engine::split_fields(&text, ncol, keep.data(),
                                   static_cast<int>(keep.size()), record,
                                   seen, &error, bad);
}

TEST(Text, SplitsOnBlanksTabsAndCrlfInTheOrderOfKeep) {
  Seen seen;
  std::int64_t bad = -1;
  const std::int64_t rows =
      split("1\trs1 0  100\tA G\r\n\n  \n2 . 0 5 C T", 6, {3, 1}, &seen, &bad);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(bad, 0);
  const std::vector<std::string> want = {"0:1:rs1", "0:0:100", "1:1:.",
                                         "1:0:5"};
  EXPECT_EQ(seen.fields, want);
}

TEST(Text, RefusesALineWithAnotherNumberOfFieldsByItsNumber) {
  // a short line 2, and a long line 3 after an empty one
  const struct {
    const char* text;
    std::int64_t line;
  } cases[] = {{"1 a 0 1 A G\n1 b 0 2 A\n", 2},
               {"1 a 0 1 A G\n\n1 b 0 2 A G T\n", 3}};
  for (const auto& c : cases) {
    Seen seen;
    std::int64_t bad = 0;
    EXPECT_EQ(split(c.text, 6, {0}, &seen, &bad), -1);
    EXPECT_EQ(bad, c.line);
  }
}

TEST(Text, CountsLinesWithOrWithoutAFinalNewline) {
  EXPECT_EQ(vorn_engine::count_lines("a\nb\n"), 2);
  EXPECT_EQ(vorn_engine::count_lines("a\nb"), 2);
  EXPECT_EQ(vorn_engine::count_lines(""), 0);
}

TEST(Text, ReadsPositionsAsNumbers) {
  double v = 0;
  EXPECT_TRUE(vorn_engine::field_number("752566", 6, &v));
  EXPECT_EQ(v, 752566.0);
  EXPECT_TRUE(vorn_engine::field_number("-9", 2, &v));
  EXPECT_EQ(v, -9.0);
  EXPECT_TRUE(vorn_engine::field_number("1.5e3", 5, &v));
  EXPECT_EQ(v, 1500.0);
  for (const char* bad : {"", "x", "0x10", "Inf", "NaN", "1,5", "-"}) {
    EXPECT_FALSE(vorn_engine::field_number(bad, static_cast<std::int32_t>(
                                                    std::string(bad).size()),
                                           &v))
        << bad;
  }
}

}  // namespace
