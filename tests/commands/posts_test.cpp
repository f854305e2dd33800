#include <gtest/gtest.h>

#include "commands/commands.h"
#include "host/base/errors.h"

using commands::ResultRecord;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

Items items(const ResultRecord& r) {
  Items out;
  for (auto& [k, v] : r) out.emplace_back(k, v);
  return out;
}

}  // namespace

TEST(ResultBody, Shapes) {
  struct Case {
    std::string name, body;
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
      {"CMD=INFO inside a longer piece", "ID=1&XCMD=INFO1&Y=2", {{{"ID", "1"}, {"CMD", "INFO"}, {"Content", "Y=2"}}}},
      {"Content last piece gets the separator", "ID=4&Content=abc", {{{"ID", "4"}, {"Content", "abc&"}}}},
      {"Content before a trailing &", "ID=4&Content=abc&", {{{"ID", "4"}, {"Content", "abc&"}}}},
      {"Content runs over separators", "ID=4&Content=a&b", {{{"ID", "4"}, {"Content", "a&b"}}}},
      {"Content wins over the information marker", "ID=4&Content=CMD=INFO&x", {{{"ID", "4"}, {"Content", "CMD=INFO&x"}}}},
      {"item per line, Content to the end", "ID=4\nCMD=GetFile\nContent=l1\nl2",
       {{{"ID", "4"}, {"CMD", "GetFile"}, {"Content", "l1\nl2"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = commands::parsePosts(c.body);
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(items(records[i]), c.records[i]);
  }
}

TEST(ResultBody, ContentWithoutValueFails) {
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
    auto records = commands::parsePosts(
        c.body, [&](std::string_view text, const host::ValueError&) { told.emplace_back(text); });
    EXPECT_EQ(told, c.unreadable);
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(items(records[i]), c.records[i]);
  }
}

// Where a result's Content value begins in the body (a file's first byte),
// read by the same rules as the items: the Content item itself, not a
// "Content=" inside another item's value.
TEST(ResultBody, WhereAContentValueBegins) {
  struct Case {
    std::string name, body;
    std::vector<std::optional<std::string>> from;  // per result: the body from there on
  } cases[] = {
      {"one result per line", "ID=1&CMD=A&Content=x\nID=2&FILENAME=Content=y&Content=abc\r\nrest",
       {"x\nID=2&FILENAME=Content=y&Content=abc\r\nrest", "abc\r\nrest", std::nullopt}},
      {"a line without one", "ID=1&CMD=A\nID=2&Content=", {std::nullopt, ""}},
      {"one item per line", "ID=1\r\nFILENAME=Content=y\r\nContent=a\r\nb", {"a\r\nb"}},
      {"an information result's option lines are none", "ID=9&Content=x&CMD=INFO\nContent=1", {std::nullopt}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands::ResultReader reader(c.body);
    std::vector<std::optional<std::string>> from;
    for (std::optional<ResultRecord> result; reader.next(result);) {
      const auto at = reader.content_at();
      from.push_back(at ? std::optional<std::string>(c.body.substr(*at)) : std::nullopt);
    }
    EXPECT_EQ(from, c.from);
  }
}
