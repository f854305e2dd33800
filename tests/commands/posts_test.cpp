/*
 * Tests how commands::parsePosts splits a posted body into result records, and how
 * commands::ResultReader finds where a file inside a result would begin. Each record is flattened
 * into an ordered list of name/value pairs, so the checks cover item order as well as values.
 * Without a callback, a result with a bare Content name throws host::ValueError. With a callback,
 * that result's text is reported and the parser moves on to the others. The reader is stepped with
 * next() until it returns false. After each step, file_start() gives two offsets into the body,
 * text_end and file_at, which become Start pairs.
 */
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "host/base/errors.h"

using commands::ResultRecord;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Copies the pairs in the record's own iteration order, so a case such as "ID=1&Return=0&ID=2" can
// show that the repeated name keeps its first place: {"ID","2"} comes before {"Return","0"}.
Items items(const ResultRecord& r) {
  Items out;
  for (auto& [k, v] : r) out.emplace_back(k, v);
  return out;
}

// Where a file would begin: the body's text before it and the file.
struct Start {
  // text is the body before text_end and file is the body from file_at on. For
  // "ID=1&CMD=A\nID=2&Content=" both offsets are 24, so text is the whole body and file is "".
  std::string text, file;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of std::optional<Start>.
  bool operator==(const Start&) const = default;
};
// Lets gtest print a Start in failure messages. PrintToString shows CR and LF as escapes, so a
// stray "\r" in a text or file part stays visible.
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const Start& s) {
  return out << "{text " << testing::PrintToString(s.text) << ", file " << testing::PrintToString(s.file) << "}";
}

}  // namespace

TEST(ResultBody, Shapes) {
  struct Case {
    std::string name, body;
    // One Items entry per expected record. An empty body expects one empty record, {{}}, not an
    // empty list.
    std::vector<Items> records;
  } cases[] = {
      {"empty body: one empty record", "", {{}}},
      {"one item without &", "ID=5", {{{"ID", "5"}}}},
      {"one result per line, empty lines skipped",
       "ID=7&Return=0&CMD=Shell\n\nID=8&Return=-2&CMD=DATA\n",
       {{{"ID", "7"}, {"Return", "0"}, {"CMD", "Shell"}}, {{"ID", "8"}, {"Return", "-2"}, {"CMD", "DATA"}}}},
      {"one item per line", "ID=7\nReturn=0\nCMD=GetFile\nFILENAME=a.txt",
       {{{"ID", "7"}, {"Return", "0"}, {"CMD", "GetFile"}, {"FILENAME", "a.txt"}}}},
      {"first line without &: later & lines are values", "ID=1\nA=1&B=2", {{{"ID", "1"}, {"A", "1&B=2"}}}},
      {"later line without & still a record", "ID=1&Return=0\nID=2", {{{"ID", "1"}, {"Return", "0"}}, {{"ID", "2"}}}},
      {"& alone yields an empty record", "ID=1&Return=0\n&", {{{"ID", "1"}, {"Return", "0"}}, {}}},
      {"CR LF line ends: the CR is no part of the last value", "ID=1&CMD=Shell\r\nID=2&CMD=DATA\r\n\r\n",
       {{{"ID", "1"}, {"CMD", "Shell"}}, {{"ID", "2"}, {"CMD", "DATA"}}}},
      {"CR LF, one item per line; Content as posted", "ID=1\r\nCMD=GetFile\r\nContent=a\r\nb\r\n",
       {{{"ID", "1"}, {"CMD", "GetFile"}, {"Content", "a\r\nb\r\n"}}}},
      {"a CR inside a line stays", "ID=1&CMD=A\rB\n", {{{"ID", "1"}, {"CMD", "A\rB"}}}},
      {"repeated name keeps the last value, first place", "ID=1&Return=0&ID=2", {{{"ID", "2"}, {"Return", "0"}}}},
      {"value holds =", "ID=1&CMD=SET OPTIONS A=1", {{{"ID", "1"}, {"CMD", "SET OPTIONS A=1"}}}},
      {"information result",
       "ID=9&Return=0&CMD=INFO&X=1\n~DeviceName=T1\nUserCount=5\n",
       {{{"ID", "9"}, {"Return", "0"}, {"CMD", "INFO"}, {"Content", "~DeviceName=T1\nUserCount=5\n"}}}},
      {"information result in one line", "ID=9&CMD=INFO", {{{"ID", "9"}, {"CMD", "INFO"}, {"Content", ""}}}},
      {"information marker before CR LF: one information result",
       "ID=9&CMD=INFO\r\nUserCount=5\r\n",
       {{{"ID", "9"}, {"CMD", "INFO"}, {"Content", "UserCount=5\r\n"}}}},
      {"information marker before a blank: one result per line",
       "ID=9&CMD=INFO \nUserCount=5\n",
       {{{"ID", "9"}, {"CMD", "INFO"}, {"Content", ""}}, {{"UserCount", "5"}}}},
      {"item per line with CMD=INFO", "ID=3\nReturn=0\nCMD=INFO\nA=1\nB=2",
       {{{"ID", "3"}, {"Return", "0"}, {"CMD", "INFO"}, {"Content", "A=1\nB=2"}}}},
      {"lower-case cmd=INFO is an ordinary item", "ID=1&cmd=INFO", {{{"ID", "1"}, {"cmd", "INFO"}}}},
      // Only the result's own CMD item makes an information result.
      {"CMD=INFO inside a longer name or a value", "ID=1&XCMD=INFO1&FILENAME=CMD=INFO.txt&Y=2",
       {{{"ID", "1"}, {"XCMD", "INFO1"}, {"FILENAME", "CMD=INFO.txt"}, {"Y", "2"}}}},
      {"item per line, CMD=INFO in a value", "ID=1\nSN=XCMD=INFO\nContent=a\nCMD=INFO",
       {{{"ID", "1"}, {"SN", "XCMD=INFO"}, {"Content", "a\nCMD=INFO"}}}},
      {"the CMD item with more after INFO", "ID=1&CMD=INFO1&Y=2", {{{"ID", "1"}, {"CMD", "INFO"}, {"Content", "Y=2"}}}},
      {"Content last piece gets the separator", "ID=4&Content=abc", {{{"ID", "4"}, {"Content", "abc&"}}}},
      {"Content before a trailing &", "ID=4&Content=abc&", {{{"ID", "4"}, {"Content", "abc&"}}}},
      {"Content runs over separators", "ID=4&Content=a&b", {{{"ID", "4"}, {"Content", "a&b"}}}},
      {"Content wins over the information marker", "ID=4&Content=CMD=INFO&x", {{{"ID", "4"}, {"Content", "CMD=INFO&x"}}}},
      {"the information marker inside a first line's Content value", "ID=4&Content=a&CMD=INFO\nb=1",
       {{{"ID", "4"}, {"Content", "a&CMD=INFO"}}, {{"b", "1"}}}},
      {"item per line, Content to the end", "ID=4\nCMD=GetFile\nContent=l1\nl2",
       {{{"ID", "4"}, {"CMD", "GetFile"}, {"Content", "l1\nl2"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = commands::parsePosts(c.body);
    // ASSERT_EQ returns from the whole test on a count mismatch, so any later cases are not run.
    // It also keeps the loop below from indexing past the end of c.records.
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(items(records[i]), c.records[i]);
  }
}

TEST(ResultBody, ContentWithoutValueFails) {
  // A bare Content with no "=" fails both on an &-separated line and in the one-item-per-line
  // form.
  EXPECT_THROW(commands::parsePosts("ID=1&Content&x"), host::ValueError);
  EXPECT_THROW(commands::parsePosts("ID=1\nContent"), host::ValueError);
  // Only the bare name: a longer name without "=" is just ignored.
  EXPECT_EQ(items(commands::parsePosts("ID=1&Contents").front()), (Items{{"ID", "1"}}));
}

// Told of each result that cannot be read, the parser leaves it out and
// reads the others.
TEST(ResultBody, UnreadableResultIsLeftOut) {
  struct Case {
    std::string name, body;
    // Texts the callback must receive, in order. Each is the whole text of the result that failed,
    // not just the bad item.
    std::vector<std::string> unreadable;
    std::vector<Items> records;
  } cases[] = {
      {"one result per line", "ID=1&CMD=A\nID=2&Content&x\nID=3&CMD=B\nID=4&Content",
       {"ID=2&Content&x", "ID=4&Content"},
       {{{"ID", "1"}, {"CMD", "A"}}, {{"ID", "3"}, {"CMD", "B"}}}},
      {"one item per line", "ID=1\nContent", {"ID=1\nContent"}, {}},
      {"information result", "ID=9&Content&CMD=INFO\nA=1", {"ID=9&Content&CMD=INFO"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> told;
    // The callback only records the text and ignores the error. For "ID=1\nContent" the whole body
    // is one result, so the whole body is reported and no records remain.
    auto records = commands::parsePosts(
        c.body, [&](std::string_view text, const host::ValueError&) { told.emplace_back(text); });
    EXPECT_EQ(told, c.unreadable);
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(items(records[i]), c.records[i]);
  }
}

// Where a file a result brings would begin (the body from there on) and
// where the text before it ends, read by the same rules as the items: the
// result's own Content item, not a "Content=" inside another item's value;
// one result per line, also a "Content=" that starts the line right after
// the result.
TEST(ResultBody, WhereAFileWouldBegin) {
  struct Case {
    std::string name, body;
    // One entry for each result the reader returns, and std::nullopt when file_start() finds no
    // file for that result.
    std::vector<std::optional<Start>> starts;  // per result
  } cases[] = {
      {"one result per line", "ID=1&CMD=A&Content=x\nID=2&FILENAME=Content=y&Content=abc\r\nrest",
       {Start{"ID=1&CMD=A&Content=", "x\nID=2&FILENAME=Content=y&Content=abc\r\nrest"},
        Start{"ID=1&CMD=A&Content=x\nID=2&FILENAME=Content=y&Content=", "abc\r\nrest"}, std::nullopt}},
      {"a line without one", "ID=1&CMD=A\nID=2&Content=", {std::nullopt, Start{"ID=1&CMD=A\nID=2&Content=", ""}}},
      {"one item per line", "ID=1\r\nFILENAME=Content=y\r\nContent=a\r\nb",
       {Start{"ID=1\r\nFILENAME=Content=y\r\nContent=", "a\r\nb"}}},
      {"an information result's option lines are none", "ID=9&CMD=INFO&Content=x\nContent=1", {std::nullopt}},
      {"Content on the next line, CR LF", "ID=1&CMD=GetFile\r\nContent=a\nID=2&CMD=B",
       {Start{"ID=1&CMD=GetFile\r\n", "a\nID=2&CMD=B"}, Start{"ID=1&CMD=GetFile\r\nContent=", "a\nID=2&CMD=B"},
        std::nullopt}},
      {"Content on the next line, LF", "ID=1&CMD=Shell\nContent=",
       {Start{"ID=1&CMD=Shell\n", ""}, Start{"ID=1&CMD=Shell\nContent=", ""}}},
      {"Content after a blank line is a result's own", "ID=1&CMD=GetFile\n\nContent=a",
       {std::nullopt, Start{"ID=1&CMD=GetFile\n\nContent=", "a"}}},
      {"a line starting with another name", "ID=1&CMD=GetFile\nContents=a", {std::nullopt, std::nullopt}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands::ResultReader reader(c.body);
    std::vector<std::optional<Start>> starts;
    // The result is declared in the for-init, so the same optional is handed to every next() call.
    // The loop ends when next() returns false.
    for (std::optional<ResultRecord> result; reader.next(result);) {
      // Read right after next(), so the offsets belong to the result just returned. In the CR LF
      // next-line case, the first result's text stops after "\r\n" and its file starts after
      // "Content=".
      const auto at = reader.file_start();
      // substr at an offset equal to the body's length gives "" rather than throwing, which the
      // cases ending in "Content=" rely on.
      starts.push_back(at ? std::optional(Start{c.body.substr(0, at->text_end), c.body.substr(at->file_at)})
                          : std::nullopt);
    }
    // Comparing the whole vector also checks how many results the reader returned.
    EXPECT_EQ(starts, c.starts);
  }
}
