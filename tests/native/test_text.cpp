// The reader of PLINK's text tables: fields split as scan() splits them,
// lines of another number of fields refused by their number.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace {

// Keeps the fields in the order the callback receives them, so comparing the vectors also checks
// the order of the calls.
struct Seen {
  std::vector<std::string> fields;  // "row:slot:value"
};

// The callback given to split_fields(). ctx is the Seen of the caller, and the value is copied by
// its length, so it needs no terminating zero and outlives the text.
void record(void* ctx, std::int64_t row, int slot, const char* s,
            std::int32_t len) {
  static_cast<Seen*>(ctx)->fields.push_back(
      std::to_string(row) + ":" + std::to_string(slot) + ":" +
      std::string(s, len));
}

// Takes the text by value because split_fields() gets a pointer to a string that is not const; the
// caller's text stays as it was. The error message is dropped, and tests look at the returned row
// count and at bad.
std::int64_t split(std::string text, int ncol, std::vector<int> keep,
                   Seen* seen, std::int64_t* bad) {
  std::string error;
  return vorn_engine::split_fields(&text, ncol, keep.data(),
                                   static_cast<int>(keep.size()), record,
                                   seen, &error, bad);
}

// A slot is the index in keep, not the column: with {3, 1}, column 3 is slot 0 and column 1 is
// slot 1. Fields arrive in the order of the line, so slot 1 comes first. The empty line and the
// one of two blanks take no row number, which makes the last line row 1.
TEST(Text, SplitsOnBlanksTabsAndCrlfInTheOrderOfKeep) {
  Seen seen;
  std::int64_t bad = -1;
  const std::int64_t rows =
      split("1\trs1 0  100\tA G\r\n\n  \n2 . 0 5 C T", 6, {3, 1}, &seen, &bad);
  EXPECT_EQ(rows, 2);
  // Starts from -1, so this also checks that success sets it to 0.
  EXPECT_EQ(bad, 0);
  const std::vector<std::string> want = {"0:1:rs1", "0:0:100", "1:1:.",
                                         "1:0:5"};
  EXPECT_EQ(seen.fields, want);
}

TEST(Text, RefusesALineWithAnotherNumberOfFieldsByItsNumber) {
  // a short line 2, and a long line 3 after an empty one
  const struct {
    // The number counts every line of the text from 1, empty ones included: the long line is only
    // the second row but is reported as 3.
    const char* text;
    std::int64_t line;
  } cases[] = {{"1 a 0 1 A G\n1 b 0 2 A\n", 2},
               {"1 a 0 1 A G\n\n1 b 0 2 A G T\n", 3}};
  for (const auto& c : cases) {
    Seen seen;
    std::int64_t bad = 0;
    // Only column 0 is kept, yet the fault lies at the end of the line, so fields must be counted
    // past the last one wanted.
    EXPECT_EQ(split(c.text, 6, {0}, &seen, &bad), -1);
    EXPECT_EQ(bad, c.line);
  }
}

// A last line without a newline counts like any other, while an empty text has no lines.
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
  // Hexadecimal, Inf and NaN are forms strtod() would take, so the reader has to be stricter than
  // that; a decimal comma may not be read as 1 with the rest ignored.
  for (const char* bad : {"", "x", "0x10", "Inf", "NaN", "1,5", "-"}) {
    EXPECT_FALSE(vorn_engine::field_number(bad, static_cast<std::int32_t>(
                                                    std::string(bad).size()),
                                           &v))
        << bad;
  }
}


// A table of `lines` lines of six fields as PLINK writes them and as they
// come: spaces or tabs, "\r\n" or "\n" endings, empty lines, ids "." and
// repeated ones, and no newline after the last line.
std::string messy_table(int lines) {
  std::string t;
  for (int i = 0; i < lines; ++i) {
    const char* sep = i % 3 == 0 ? "\t" : i % 3 == 1 ? " " : "  ";
    const std::string id = i % 17 == 0   ? std::string(".")
                           : i % 29 == 0 ? std::string("rsdup")
                                         : "rs" + std::to_string(i);
    t += std::to_string(1 + i / 5000) + sep + id + sep + "0" + sep +
         std::to_string(1000 + i) + sep + (i % 2 ? "A" : "C") + sep +
         (i % 5 ? "G" : "TTAG");
    if (i + 1 < lines) t += i % 4 == 0 ? "\r\n" : "\n";
    // After each thousandth line come an empty line and one holding a single blank, neither of
    // which is a row.
    if (i % 1000 == 999) t += "\n \n";
  }
  return t;
}

// The rows of parse_table() as "row:slot:value", the values as their text
// (numbers as split_fields() reads them, through field_number()).
using Pieces = std::vector<vorn_engine::TablePiece>;
using Kinds = std::vector<vorn_engine::FieldAs>;

// Runs parse_table() on a copy of the text and turns its pieces back into the strings record()
// makes, so both parsers can be compared directly. The pieces are also left in out for further
// checks.
std::vector<std::string> parsed_rows(std::string text, int ncol,
                                     const std::vector<int>& keep,
                                     const Kinds& as, int threads,
                                     std::int64_t* rows, std::int64_t* bad,
                                     std::size_t* pieces, Pieces* out) {
  vorn_engine::FileBytes bytes;
  bytes.data.reset(new char[text.size() + 1]);
  text.copy(bytes.data.get(), text.size());
  bytes.size = text.size();
  std::string error;
  *rows = vorn_engine::parse_table(&bytes, ncol, keep.data(), as.data(),
                                   static_cast<int>(keep.size()), threads,
                                   out, &error, bad);
  *pieces = out->size();
  std::vector<std::string> seen;
  // A refused table gives no strings; the caller tells it from an empty one by the negative row
  // count.
  if (*rows < 0) return seen;
  const char* b = bytes.data.get();
  // r starts again at 0 in each piece, while row runs on through all of them and gives the number
  // in the whole table.
  std::int64_t row = 0;
  for (const auto& piece : *out) {
    for (std::int64_t r = 0; r < piece.rows; ++r, ++row) {
      for (std::size_t k = 0; k < keep.size(); ++k) {
        const auto& f = piece.fields[k];
        std::string v;
        if (as[k] == vorn_engine::FieldAs::NUMBER) {
          v = std::to_string(f.number[r]);
        } else if (as[k] == vorn_engine::FieldAs::CODE) {
          // A code is an index into the distinct values of its own piece, and such a value is in
          // turn a place and length in the file's bytes.
          const auto& s = f.distinct[f.code[r]];
          v.assign(b + s.at, s.len);
        } else {
          v.assign(b + f.span[r].at, f.span[r].len);
        }
        seen.push_back(std::to_string(row) + ":" + std::to_string(k) + ":" +
                       v);
      }
    }
  }
  return seen;
}

TEST(Text, ParsesInPiecesOnThreadsAsTheSerialSplitDoes) {
  // about 1.3 MB: several pieces on four threads
  const std::string text = messy_table(40000);
  // Ascending columns make slot order and line order the same, which the comparison needs: split()
  // reports fields in line order, parsed_rows() in slot order.
  const std::vector<int> keep = {0, 1, 3, 4, 5};
  using vorn_engine::FieldAs;
  const std::vector<FieldAs> as = {FieldAs::CODE, FieldAs::SPAN,
                                   FieldAs::NUMBER, FieldAs::CODE,
                                   FieldAs::CODE};
  Seen serial;
  std::int64_t bad = -1;
  const std::int64_t want_rows = split(text, 6, keep, &serial, &bad);
  ASSERT_EQ(want_rows, 40000);
  // the serial split's numbers as parse_table() keeps them
  for (auto& f : serial.fields) {
    const std::size_t c1 = f.find(':'), c2 = f.find(':', c1 + 1);
    // Slot 2 is column 3, the one parsed as NUMBER. Its text goes through the same conversion as
    // in parsed_rows(): "0:2:1000" becomes "0:2:1000.000000".
    if (f.substr(c1 + 1, c2 - c1 - 1) == "2") {
      double v = 0;
      const std::string s = f.substr(c2 + 1);
      ASSERT_TRUE(vorn_engine::field_number(
          s.data(), static_cast<std::int32_t>(s.size()), &v));
      f = f.substr(0, c2 + 1) + std::to_string(v);
    }
  }
  for (int threads : {1, 4}) {
    std::int64_t rows = 0;
    std::size_t pieces = 0;
    std::vector<vorn_engine::TablePiece> out;
    const auto seen = parsed_rows(text, 6, keep, as, threads, &rows, &bad,
                                  &pieces, &out);
    EXPECT_EQ(rows, want_rows) << threads;
    EXPECT_EQ(seen, serial.fields) << threads;
    // A table of this size is cut into one piece per thread, so the run with four really does join
    // pieces.
    EXPECT_EQ(pieces, threads == 1 ? 1u : 4u);
    // ids "." and "rsdup" twice are seen on any number of threads
    bool dot = false;
    // Each piece flags only its own "." ids, hence the or over all of them; field 1 is the id
    // column.
    for (const auto& piece : out) dot |= piece.fields[1].dot;
    EXPECT_TRUE(dot);
    EXPECT_TRUE(vorn_engine::spans_repeat(out, 1, threads));
  }
}

TEST(Text, FindsRepeatedIdsAndTheFirstBadLineInAnyPiece) {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    text += "1 id" + std::to_string(i) + " 0 " + std::to_string(i) + " A G\n";
  }
  using vorn_engine::FieldAs;
  const std::vector<int> keep = {1};
  const std::vector<FieldAs> as = {FieldAs::SPAN};
  for (int threads : {1, 3, 4}) {
    std::int64_t rows = 0, bad = 0;
    std::size_t pieces = 0;
    std::vector<vorn_engine::TablePiece> out;
    parsed_rows(text, 6, keep, as, threads, &rows, &bad, &pieces, &out);
    ASSERT_EQ(rows, 100000);
    EXPECT_FALSE(vorn_engine::spans_repeat(out, 0, threads));
    // one id again, far from the first
    parsed_rows(text + "1 id7 0 1 A G\n", 6, keep, as, threads, &rows, &bad,
                &pieces, &out);
    // The first id7 is in row 7 and the second in row 100000, so with several pieces the search
    // has to compare ids across them.
    EXPECT_TRUE(vorn_engine::spans_repeat(out, 0, threads));
    // a short line late in the file, after an empty one, by its number
    const std::size_t at = text.rfind('\n', text.size() - 100) + 1;
    // A copy is broken, since the whole text is needed again for counting lines below and for the
    // next thread count.
    std::string broken = text;
    broken.insert(at, "\n1 x 0 1 A\n");
    EXPECT_EQ(parsed_rows(broken, 6, keep, as, threads, &rows, &bad, &pieces,
                          &out)
                  .size(),
              0u);
    EXPECT_EQ(rows, -1);
    std::int64_t lines = 0;
    // Counts the newlines before the insertion, which is the number of whole lines ahead of it.
    // The reported number must count from the start of the file, not from the start of the piece
    // that found the bad line.
    for (std::size_t q = 0; q < at; ++q) {
      lines += text[q] == '\n';
    }
    // the inserted empty line, then the short one
    EXPECT_EQ(bad, lines + 2) << threads;
  }
}

}  // namespace
