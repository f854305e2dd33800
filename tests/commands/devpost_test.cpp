#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "commands/commands.h"
#include "commands/fixture.h"
#include "host/base/codec.h"
#include "support/checked_build.h"
#include "support/console_capture.h"

using cmdtest::CommandServer;
using host::Value;

namespace {

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string id(int64_t n) { return std::to_string(n); }

// Silences the console lines a failure path prints.
struct Quiet {
  Quiet() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~Quiet() {
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  }
};

// The body with command ids in place of {a}, {b} and {c} (each optional).
std::string with_ids(std::string body, int64_t a, int64_t b, int64_t c = 0) {
  for (auto [mark, cmd] : {std::pair{"{a}", a}, std::pair{"{b}", b}, std::pair{"{c}", c}})
    if (auto pos = body.find(mark); pos != std::string::npos) body.replace(pos, 3, id(cmd));
  return body;
}

// The folder of the files a device uploaded.
std::filesystem::path upload_folder(CommandServer& f, const std::string& sn) {
  return std::filesystem::path(host::text(f.host().settings.get("ADDITION_FILE_ROOT"))) / "upload" / sn;
}

// The names of the files in `folder` (none when it is missing), sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (std::filesystem::exists(folder))
    for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the console says that the result of command `cmd` was refused.
bool refused(const std::string& console, int64_t cmd) {
  const size_t line = console.find("[*]devpost= result skipped");
  const size_t at = console.find("'ID': '" + std::to_string(cmd) + "'", line);
  return line != std::string::npos && at != std::string::npos && console.find('\n', line) > at;
}

// Posts `body` while another connection holds the write lock, past the
// server's busy time-out (the server is started with a short one).
support::HttpResponse post_under_held_lock(CommandServer& f, const host::Terminal& d, const std::string& body) {
  host::Connection holder(f.host().db.config().path, 100);
  holder.begin();
  holder.exec("UPDATE vantic_terminal SET alias = alias WHERE id = :p1", {Value(d.id)});
  Quiet quiet;
  auto answer = f.post_result(d.sn, body);
  holder.rollback();
  return answer;
}

}  // namespace

TEST(CommandResult, RefusedEmptyAndRecorded) {
  CommandServer f;
  auto d = f.device("POST0001");
  EXPECT_EQ(f.post_result("NOPE0001", "ID=1&Return=0&CMD=INFO").body, "UNKNOWN Device");

  auto empty = f.post_result("POST0001", "");
  EXPECT_EQ(empty.body, "OK");
  EXPECT_EQ(empty.header("Content-Length"), "2");
  EXPECT_EQ(f.cached("POST0001")->state, host::TERMINAL_NORMAL);

  // Every body shape records its results.
  const int64_t a = f.queue(d, "DATA USER PIN=1"), b = f.queue(d, "DATA USER PIN=2"), c = f.queue(d, "CLEAR LOG");
  const int64_t e = f.queue(d, "DATA USER PIN=3"), g = f.queue(d, "CHECK");
  EXPECT_EQ(f.post_result("POST0001", "ID=" + id(a) + "&Return=0&CMD=DATA\nID=" + id(b) + "&Return=+0&CMD=DATA\r\n" +
                                          "ID=" + id(c) + "&Return= -1002 &CMD=CLEAR\n")
                .body,
            "OK");
  EXPECT_EQ(f.post_result("POST0001", "ID=" + id(e) + "\nReturn=-0\nCMD=DATA").body, "OK");
  // A repeated id: the later value counts.
  EXPECT_EQ(f.post_result("POST0001", "ID=" + id(g) + "&Return=-3&CMD=CHECK\nID=" + id(g) + "&Return=0&CMD=CHECK").body, "OK");
  for (auto [cmd, value] : std::vector<std::pair<int64_t, int64_t>>{{a, 0}, {b, 0}, {c, -1002}, {e, 0}, {g, 0}}) {
    SCOPED_TRACE(cmd);
    auto row = f.command(cmd);
    EXPECT_EQ(row.return_value, value);
    ASSERT_TRUE(row.return_time);
  }
  // A single-row update writes whole seconds.
  EXPECT_EQ(f.command(c).return_time->microsecond, 0);
}

TEST(CommandResult, RecordingSuccessesTogether) {
  CommandServer f;
  auto d = f.device("RECD0001");
  const int64_t a = f.queue(d, "A"), b = f.queue(d, "B"), c = f.queue(d, "C");
  auto before = f.conn().statements();
  commands::updateCmds(f.m(), d, {{a, "0"}, {b, " 0 "}, {c, "-2"}});
  // One statement for the failure, one for both successes.
  EXPECT_EQ(f.conn().statements() - before, 2u);
  EXPECT_EQ(f.command(a).return_value, 0);
  EXPECT_EQ(f.command(b).return_value, 0);
  EXPECT_EQ(f.command(c).return_value, -2);

  const int64_t x = f.queue(d, "X"), y = f.queue(d, "Y"), z = f.queue(d, "Z");
  EXPECT_THROW(commands::updateCmds(f.m(), d, {{x, "4"}, {y, "abc"}, {z, "0"}}), host::ValueError);
  EXPECT_EQ(f.command(x).return_value, 4);
  EXPECT_FALSE(f.command(y).return_value);
  EXPECT_FALSE(f.command(z).return_value);

  auto other = f.device("RECD0002");
  EXPECT_EQ(commands::updateCmd(f.m(), other, x, 9), std::nullopt);
  EXPECT_EQ(commands::updateCmd(f.m(), d, x, 9), x);
  EXPECT_EQ(f.command(x).return_value, 9);
}

// A post is read as every device body is, with or without a file in it,
// and a byte valid in no encoding is read as Latin-1: every result
// is recorded (refused, its commands would be run again after every resend
// delay), the text before a file read alike, the file's bytes stored as
// posted. {a}: an INFO command, {b}: a GetFile, {c}: an enrolment.
TEST(CommandResult, APostIsReadInTheDevicesEncodingAndAStrayByteAsLatin1) {
  const auto gb = [](std::string_view text) { return host::encode_gb18030(text); };
  const std::string binary("\x00\xff\xfe\x80\x81\r&bin", 10);
  struct Case {
    std::string name;
    std::optional<int64_t> language;
    std::string body;
    std::string device_name, enrolled_name, file_name;  // empty: none expected
  } cases[] = {
      {"a Latin-1 byte, no file", std::nullopt,
       "ID={c}&Return=0&CMD=ENROLL_FP&Name=Jos\xe9\nID={a}&Return=0&CMD=INFO&~DeviceName=Caf\xe9 Nord\n", "Caf\u00e9 Nord",
       "Jos\u00e9", ""},
      {"an information result with a Latin-1 byte", std::nullopt,
       "ID={a}&Return=0&CMD=INFO\n~DeviceName=Caf\xe9\nUserCount=3\n", "Caf\u00e9", "", ""},
      {"bytes that are no UTF-8 in a command word", std::nullopt,
       "ID={c}&Return=0&CMD=ENROLL_FP&Name=a\nID={a}&Return=0&CMD=D\xff\xfe", "", "a", ""},
      {"UTF-8 before and inside a binary file", std::nullopt,
       "ID={c}&Return=0&CMD=ENROLL_FP&Name=Jos\u00e9\nID={a}&Return=0&CMD=INFO&~DeviceName=Caf\u00e9 Nord\n"
       "ID={b}&Return=9&CMD=GetFile&FILENAME=log.bin&Content=" +
           binary + "\nCaf\u00e9\n",
       "Caf\u00e9 Nord", "Jos\u00e9", "log.bin"},
      {"GB18030, a stray byte, no file", 83,
       "ID={c}&Return=0&CMD=ENROLL_FP&Name=\xff" + gb("张三\nID={a}&Return=0&CMD=INFO&~DeviceName=考勤机\n"), "考勤机",
       "\u00ff张三", ""},
      {"GB18030, a stray byte before the file", 83,
       "ID={c}&Return=0&CMD=ENROLL_FP&Name=\x80\n" +
           gb("ID={a}&Return=0&CMD=INFO&~DeviceName=考勤机\nID={b}&Return=9&CMD=GetFile&FILENAME=报告.txt&Content=") +
           binary,
       "考勤机", "\u0080", "报告.txt"},
      {"GB18030 before and inside a binary file", 83,
       gb("ID={c}&Return=0&CMD=ENROLL_FP&Name=张三\nID={a}&Return=0&CMD=INFO&~DeviceName=考勤机\n"
          "ID={b}&Return=9&CMD=GetFile&FILENAME=报告.txt&Content=") +
           binary + gb("\n考勤机\n"),
       "考勤机", "张三", "报告.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f;
    auto d = f.device("TEXT0001", host::ATTENDANCE_TERMINAL, c.language);
    const int64_t a = f.queue(d, "INFO"), b = f.queue(d, "GetFile /mnt/a.log"), e = f.queue(d, "ENROLL_FP PIN=1");
    const std::string body = with_ids(c.body, a, b, e);
    support::HttpResponse r;
    const std::string out = support::stdout_of([&] { r = f.post_result("TEXT0001", body); });
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    for (auto [mark, cmd] : {std::pair{"{a}", a}, std::pair{"{b}", b}, std::pair{"{c}", e}}) {
      if (c.body.find(mark) == std::string::npos) continue;
      EXPECT_TRUE(f.command(cmd).return_value) << mark;
    }
    const auto cached = f.cached("TEXT0001");
    EXPECT_TRUE(cached);
    if (cached && !c.device_name.empty()) {
      EXPECT_EQ(cached->terminal_name, c.device_name);
    }
    const auto entry = f.host().cache().get("enrolling_result_TEXT0001");
    EXPECT_EQ(entry && entry->is_map() ? host::text(entry->as_map().get("Name", Value(""))) : "", c.enrolled_name);
    const auto folder = upload_folder(f, "TEXT0001");
    if (c.file_name.empty()) {
      EXPECT_TRUE(names_in(folder).empty());
    } else {
      const std::string stored = id(b) + "_" + c.file_name;
      EXPECT_EQ(names_in(folder), std::vector<std::string>{stored});
      EXPECT_EQ(read_bytes(folder / stored), body.substr(body.find("Content=") + 8));
    }
  }
}

// A result that cannot be read is refused alone, with a console line
// whatever DEBUG says; the other results of the post count. The refused
// result's command stays unanswered.
TEST(CommandResult, UnreadableResultIsSkippedAndTheRestRecorded) {
  const std::string window = "&StartTime=2024-03-01 00:00:00&EndTime=2024-03-01 23:59:59";
  struct Case {
    std::string name;
    std::string body;  // {a}, {b} and {c} stand for three commands of the device
    std::optional<int64_t> a, b;
  } cases[] = {
      {"result without CMD", "ID={a}&Return=0&CMD=DATA\nID={c}&Return=0\nID={b}&Return=-3&CMD=DATA", 0, -3},
      {"one item per line, without CMD", "ID={c}\nReturn=0", std::nullopt, std::nullopt},
      {"count check, StartTime no date-time",
       "ID={a}&Return=0&CMD=DATA\nID={c}&Return=0&CMD=VERIFY SUM&StartTime=yesterday&EndTime=2024-03-01 "
       "23:59:59&AttlogSum=9\nID={b}&Return=0&CMD=DATA",
       0, 0},
      {"count check without EndTime",
       "ID={a}&Return=0&CMD=DATA\nID={c}&Return=0&CMD=VERIFY SUM&StartTime=2024-03-01 00:00:00\nID={b}&Return=0&CMD=DATA",
       0, 0},
      {"count check, count no integer",
       "ID={a}&Return=0&CMD=DATA\nID={c}&Return=0&CMD=VERIFY SUM" + window + "&AttlogSum=many\nID={b}&Return=0&CMD=DATA",
       0, 0},
      {"bare Content item", "ID={a}&Return=0&CMD=DATA\nID={c}&Return=0&CMD=DATA&Content\nID={b}&Return=0&CMD=DATA", 0,
       0},
      {"id that is no integer", "ID={a}&Return=0&CMD=DATA\nID=x&Return=0&CMD=DATA\nID={b}&Return=-3&CMD=DATA", 0, -3},
      {"id beyond 64 bits", "ID={a}&Return=0&CMD=DATA\nID=99999999999999999999&Return=0&CMD=DATA\nID={b}&Return=0&CMD=DATA",
       0, 0},
      {"Return no integer", "ID={a}&Return=-2&CMD=DATA\nID={b}&Return=zz&CMD=DATA", -2, std::nullopt},
      {"Return beyond 64 bits", "ID={a}&Return=99999999999999999999&CMD=DATA\nID={b}&Return=0&CMD=DATA", std::nullopt, 0},
      {"result without Return", "ID={a}&CMD=DATA\nID={b}&Return=0&CMD=DATA", std::nullopt, 0},
      {"PutFile Return no integer", "ID={a}&Return=x&CMD=PutFile\nID={b}&Return=0&CMD=DATA", std::nullopt, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f;
    auto d = f.device("SKIP0001");
    const int64_t a = f.queue(d, "DATA A"), b = f.queue(d, "DATA B"), cmd = f.queue(d, "VERIFY SUM ATTLOG");
    testing::internal::CaptureStdout();
    auto r = f.post_result("SKIP0001", with_ids(c.body, a, b, cmd));
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(f.command(a).return_value, c.a);
    EXPECT_EQ(f.command(b).return_value, c.b);
    EXPECT_FALSE(f.command(cmd).return_value);
    EXPECT_NE(console.find("result skipped"), std::string::npos) << console;
    EXPECT_EQ(host::objects<host::TransactionProofCmd>(f.conn()).count(), 0);
    EXPECT_TRUE(f.cached("SKIP0001"));
  }
}

// A post of forty results with one that cannot be read among them: the
// forty are recorded, so none of them is delivered and run again.
TEST(CommandResult, OneUnreadableResultLeavesTheOthersOfItsPostRecorded) {
  for (const std::string unreadable : {"&Return=0", "&Return=0&CMD=VERIFY SUM&StartTime=x&EndTime=y"}) {
    SCOPED_TRACE(unreadable);
    CommandServer f;
    auto d = f.device("SKIP0002");
    std::vector<int64_t> good;
    for (int i = 0; i < 40; ++i) good.push_back(f.queue(d, "DATA USER PIN=" + std::to_string(i)));
    const int64_t bad = f.queue(d, "VERIFY SUM ATTLOG");
    std::string body;
    for (size_t i = 0; i < good.size(); ++i) {
      if (i == 20) body += "ID=" + id(bad) + unreadable + "\n";
      body += "ID=" + id(good[i]) + "&Return=0&CMD=DATA\n";
    }
    support::HttpResponse r;
    support::stdout_of([&] { r = f.post_result("SKIP0002", body); });
    EXPECT_EQ(r.body, "OK");
    for (int64_t cmd : good) EXPECT_EQ(f.command(cmd).return_value, 0) << cmd;
    EXPECT_FALSE(f.command(bad).return_value);
  }
}

// An option of an information result that the device information cannot
// read (a VerifyStyles that is no hexadecimal mask of at most 16 digits) is
// skipped alone with a console line: the result is recorded, the options
// after it are stored, and so are the other results of its post.
TEST(CommandResult, AnUnreadableOptionOfAnInformationResultIsSkippedAlone) {
  for (const std::string styles : {"zz", "0x1F", "-1", "12345678901234567"}) {
    SCOPED_TRACE(styles);
    CommandServer f;
    auto d = f.device("INFO0002");
    // Its own shape: the options on the lines after the first.
    const int64_t info = f.queue(d, "INFO");
    support::HttpResponse r;
    std::string out = support::stdout_of([&] {
      r = f.post_result("INFO0002", "ID=" + id(info) + "&Return=0&CMD=INFO\nVerifyStyles=" + styles +
                                        "\nFWVersion=Ver 8.0.1\n");
    });
    EXPECT_EQ(r.body, "OK");
    EXPECT_NE(out.find("[*]Saving terminal information error: "), std::string::npos) << out;
    EXPECT_EQ(f.command(info).return_value, 0);
    const auto cached = f.cached("INFO0002");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->fw_ver, "Ver 8.0.1");
    EXPECT_FALSE(cached->has_option("VerifyStyles"));

    // Among forty other results, one option on the result's own line.
    std::vector<int64_t> others;
    for (int i = 0; i < 40; ++i) others.push_back(f.queue(d, "DATA USER PIN=" + std::to_string(i)));
    const int64_t again = f.queue(d, "INFO");
    std::string body;
    for (size_t i = 0; i < others.size(); ++i) {
      if (i == 20) body += "ID=" + id(again) + "&Return=0&CMD=INFO&VerifyStyles=" + styles + "\n";
      body += "ID=" + id(others[i]) + "&Return=0&CMD=DATA\n";
    }
    out = support::stdout_of([&] { r = f.post_result("INFO0002", body); });
    EXPECT_EQ(r.body, "OK");
    EXPECT_NE(out.find("[*]Saving terminal information error: "), std::string::npos) << out;
    EXPECT_EQ(f.command(again).return_value, 0);
    for (int64_t cmd : others) EXPECT_EQ(f.command(cmd).return_value, 0) << cmd;
  }
}

// A count check the device could not make is answered with an error code
// and no window: recorded with it (sent again, it would come back the same
// for ever), with no count compared and nothing refused.
TEST(CommandResult, ACountCheckAnsweredWithAnErrorNeedsNoWindow) {
  CommandServer f;
  auto d = f.device("VSUM0002");
  const int64_t data = f.queue(d, "DATA USER PIN=1"), sum = f.queue(d, "VERIFY SUM ATTLOG");
  support::HttpResponse r;
  const std::string out = support::stdout_of([&] {
    r = f.post_result("VSUM0002", "ID=" + id(sum) + "&Return=-1002&CMD=VERIFY SUM\nID=" + id(data) +
                                      "&Return=0&CMD=DATA");
  });
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  EXPECT_EQ(f.command(sum).return_value, -1002);
  EXPECT_EQ(f.command(data).return_value, 0);
  EXPECT_EQ(host::objects<host::TransactionProofCmd>(f.conn()).count(), 0);
  EXPECT_EQ(f.commands_of(d).size(), 2u);
}

TEST(CommandResult, DecodingByLanguage) {
  CommandServer f;
  auto zh = f.device("DECO0083", host::ATTENDANCE_TERMINAL, 83);
  const int64_t a = f.queue(zh, "INFO");
  const std::string body = "ID=" + id(a) + "&Return=0&CMD=INFO\n~DeviceName=考勤机\n";
  EXPECT_EQ(f.post_result("DECO0083", host::encode_gb18030(body)).body, "OK");
  EXPECT_EQ(f.command(a).return_value, 0);
  EXPECT_EQ(f.cached("DECO0083")->terminal_name, "考勤机");
}

TEST(CommandResult, InformationResultUpdatesTheDevice) {
  CommandServer f;
  auto d = f.device("INFO0001");
  const int64_t a = f.queue(d, "INFO");
  auto r = f.post_result("INFO0001", "ID=" + id(a) + "&Return=0&CMD=INFO\nFWVersion=Ver 3.2.5\nUserCount=40\n");
  EXPECT_EQ(r.body, "OK");
  auto cached = f.cached("INFO0001");
  EXPECT_EQ(cached->fw_ver, "Ver 3.2.5");
  EXPECT_EQ(cached->user_count, 40);
  EXPECT_EQ(f.command(a).return_value, 0);
}

namespace {

struct Firmware : CommandServer {
  static constexpr int64_t kSize = 102500;
  Firmware() {
    root = std::filesystem::path(host::text(host().settings.get("ADDITION_FILE_ROOT")));
    std::filesystem::create_directories(root / "fw");
    std::ofstream(root / "fw" / "main.gz.tmp", std::ios::binary) << std::string(kSize, 'f');
    std::ofstream(root / "fw" / "other.bin", std::ios::binary) << std::string(kSize, 'o');
    std::ofstream(root / "secret.bin", std::ios::binary) << std::string(kSize, 's');
  }
  std::filesystem::path root;
};

}  // namespace

TEST(CommandResult, FirmwareFollowUp) {
  const std::string main_tmp = "PutFile file/fw/main.gz.tmp\t/mnt/mtdblock";
  const std::string other = "PutFile file/fw/other.bin\t/mnt/mtdblock";
  const std::string move = "Shell mv main.gz.tmp /mnt/mtdblock/main.gz";
  struct Case {
    std::string name, content;
    int64_t reported;
    std::vector<std::string> queued;
  } cases[] = {
      {"main.gz.tmp complete", main_tmp, Firmware::kSize, {move, "REBOOT"}},
      {"main.gz.tmp one byte over", main_tmp, Firmware::kSize + 1, {move, "REBOOT"}},
      {"main.gz.tmp one byte short", main_tmp, Firmware::kSize - 1, {main_tmp}},
      {"main.gz.tmp two bytes over", main_tmp, Firmware::kSize + 2, {main_tmp}},
      {"other firmware complete", other, Firmware::kSize, {"REBOOT"}},
      {"small transfer: no follow-up", main_tmp, 102400, {}},
      {"file outside fw/", "PutFile file/secret.bin\t/mnt/mtdblock", Firmware::kSize, {}},
      {"path leading out of the folder", "PutFile file/fw/../../secret.bin", Firmware::kSize, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware f;
    auto d = f.device("FWUP0001");
    const int64_t put = f.queue(d, c.content);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.post_result("FWUP0001", "ID=" + id(put) + "&Return=" + std::to_string(c.reported) + "&CMD=PutFile").body,
              "OK");
    testing::internal::GetCapturedStdout();
    auto contents = f.contents_of(d);
    EXPECT_EQ(std::vector<std::string>(contents.begin() + 1, contents.end()), c.queued);
    // The recorded value is the posted byte count, not the interim 0.
    EXPECT_EQ(f.command(put).return_value, c.reported);
  }
  // The decision rests on the stored text, not on the posted word.
  Firmware f;
  auto d = f.device("FWUP0002");
  const int64_t shell = f.queue(d, "Shell ls");
  f.post_result("FWUP0002", "ID=" + id(shell) + "&Return=200000&CMD=PutFile");
  EXPECT_EQ(f.contents_of(d), std::vector<std::string>{"Shell ls"});
}

// A served file that is gone cannot be mended by a resend: the result is
// recorded, nothing is queued, and the operator is told.
TEST(CommandResult, FirmwareFileMissingQueuesNothing) {
  Firmware f;
  std::filesystem::remove(f.root / "fw" / "main.gz.tmp");
  auto d = f.device("FWUP0003");
  const int64_t put = f.queue(d, "PutFile file/fw/main.gz.tmp\t/mnt/mtdblock");
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.post_result("FWUP0003", "ID=" + id(put) + "&Return=200000&CMD=PutFile").body, "OK");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot be read"), std::string::npos);
  EXPECT_EQ(f.command(put).return_value, 200000);
  EXPECT_EQ(f.commands_of(d).size(), 1u);
}

TEST(CommandResult, UploadedFiles) {
  CommandServer f;
  auto d = f.device("FILE0001");
  auto other = f.device("FILE0002");
  auto folder = std::filesystem::path(host::text(f.host().settings.get("ADDITION_FILE_ROOT"))) / "upload";
  // Bytes that are no UTF-8, with line ends and "&" in them.
  const std::string binary = std::string("\x00\xff\xfe\r\n&ID=1\x80", 11) + "tail\n";

  const int64_t get = f.queue(d, "GetFile /mnt/log.bin");
  auto r = f.post_result("FILE0001", "ID=" + id(get) + "\nReturn=" + std::to_string(binary.size()) +
                                         "\nCMD=GetFile\nSN=FILE0002\nFILENAME=/mnt/../log.bin\nContent=" + binary);
  EXPECT_EQ(r.body, "OK");
  // Stored under the posting device, whatever SN the body names.
  EXPECT_EQ(read_bytes(folder / "FILE0001" / (id(get) + "_log.bin")), binary);
  EXPECT_FALSE(std::filesystem::exists(folder / "FILE0002"));
  EXPECT_EQ(f.command(get).return_value, static_cast<int64_t>(binary.size()));

  // A Shell result in one line: the bytes after the marker.
  const int64_t shell = f.queue(d, "Shell cat /etc/version");
  f.post_result("FILE0001", "ID=" + id(shell) + "&Return=5&CMD=Shell&FILENAME=out.txt&Content=v1.2&x");
  EXPECT_EQ(read_bytes(folder / "FILE0001" / (id(shell) + "_out.txt")), "v1.2&x");

  struct Case {
    std::string name, body;
  } nothing_stored[] = {
      {"Return 0", "ID={id}&Return=0&CMD=GetFile&FILENAME=a.txt&Content=abc"},
      {"negative Return", "ID={id}&Return=-5&CMD=GetFile&FILENAME=a.txt&Content=abc"},
      {"no marker", "ID={id}\nReturn=3\nCMD=GetFile\nFILENAME=a.txt"},
      {"marker ends the body", "ID={id}&Return=3&CMD=GetFile&FILENAME=a.txt&Content="},
  };
  for (auto& c : nothing_stored) {
    SCOPED_TRACE(c.name);
    const int64_t cmd = f.queue(d, "GetFile /mnt/a.txt");
    std::string body = c.body;
    body.replace(body.find("{id}"), 4, id(cmd));
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.post_result("FILE0001", body).body, "OK");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists(folder / "FILE0001" / (id(cmd) + "_a.txt")));
    EXPECT_TRUE(f.command(cmd).return_value);
  }

  // Only a GetFile or Shell command of the device asks for a file: the
  // result of another is recorded as any other, its bytes not stored.
  const int64_t info = f.queue(d, "INFO");
  const std::string out = support::stdout_of([&] {
    f.post_result("FILE0001", "ID=" + id(info) + "&Return=3&CMD=GetFile&FILENAME=a.txt&Content=abc");
  });
  EXPECT_FALSE(std::filesystem::exists(folder / "FILE0001" / (id(info) + "_a.txt")));
  EXPECT_EQ(f.command(info).return_value, 3);
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  const int64_t foreign = f.queue(other, "GetFile /mnt/a.txt");
  f.post_result("FILE0001", "ID=" + id(foreign) + "&Return=3&CMD=GetFile&FILENAME=a.txt&Content=abc");
  EXPECT_FALSE(std::filesystem::exists(folder / "FILE0001" / (id(foreign) + "_a.txt")));
  EXPECT_FALSE(std::filesystem::exists(folder / "FILE0002"));
  EXPECT_FALSE(f.command(foreign).return_value);
}

TEST(CommandResult, AttendanceCountReconciliation) {
  CommandServer f;
  auto d = f.device("VSUM0001");
  auto punch = [&](auto tag, std::string sn, std::string pin, std::string time) {
    using Row = decltype(tag);
    Row p;
    p.emp_code = std::move(pin);
    p.terminal_sn = std::move(sn);
    p.punch_time = host::strptime(time);
    host::objects<Row>(f.conn()).insert(p);
  };
  punch(host::Transaction{}, "VSUM0001", "1", "2024-03-01 08:00:00");
  punch(host::Transaction{}, "VSUM0001", "2", "2024-03-01 23:59:59");
  punch(host::Unregister{}, "VSUM0001", "0", "2024-03-01 12:00:00");
  punch(host::Transaction{}, "VSUM0001", "3", "2024-03-02 00:00:01");  // outside the window
  punch(host::Transaction{}, "OTHER0001", "4", "2024-03-01 09:00:00");  // another device
  const std::string window = "&StartTime=2024-03-01 00:00:00&EndTime=2024-03-01 23:59:59";

  struct Case {
    std::string name, counts;
    int64_t terminal_count, flag;
  } cases[] = {
      {"equal", "&AttlogSum=3", 3, 0},
      {"server has more", "&AttlogCount=2", 2, 0},
      {"device has more", "&AttlogSum=10&AttlogCount=1", 10, -1},
      {"no count", "", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t cmd = f.queue(d, "VERIFY SUM ATTLOG");
    EXPECT_EQ(f.post_result("VSUM0001", "ID=" + id(cmd) + "&Return=0&CMD=VERIFY SUM" + window + c.counts).body, "OK");
    auto proof = host::objects<host::TransactionProofCmd>(f.conn()).filter({}, "-id", 1).at(0);
    EXPECT_EQ(proof.terminal_id, d.id);
    EXPECT_EQ(proof.start_time, "2024-03-01 00:00:00");
    EXPECT_EQ(proof.end_time, "2024-03-01 23:59:59");
    EXPECT_EQ(proof.server_count, 3);
    EXPECT_EQ(proof.terminal_count, c.terminal_count);
    EXPECT_EQ(proof.flag, c.flag);
    EXPECT_EQ(f.command(cmd).return_value, 0);
    const auto last = f.contents_of(d).back();
    EXPECT_EQ(last == "DATA QUERY ATTLOG StartTime=2024-03-01 00:00:00\tEndTime=2024-03-01 23:59:59", c.flag == -1);
  }
  // Times that are not date-times refuse the result before any query or command.
  const auto proofs = host::objects<host::TransactionProofCmd>(f.conn()).count();
  const auto queued = f.commands_of(d).size();
  for (std::string bad : {"&StartTime=2024-03-01' OR 1=1&EndTime=2024-03-01 23:59:59",
                          "&StartTime=2024-03-01 00:00:00&EndTime=tomorrow", "&EndTime=2024-03-01 23:59:59"}) {
    SCOPED_TRACE(bad);
    const int64_t cmd = f.queue(d, "VERIFY SUM ATTLOG");
    EXPECT_EQ(f.post_result("VSUM0001", "ID=" + id(cmd) + "&Return=0&CMD=VERIFY SUM" + bad + "&AttlogSum=99").body, "OK");
    EXPECT_FALSE(f.command(cmd).return_value);
  }
  EXPECT_EQ(host::objects<host::TransactionProofCmd>(f.conn()).count(), proofs);
  EXPECT_EQ(f.commands_of(d).size(), queued + 3);
}

TEST(CommandResult, EnrolmentResultPublishedForFiveSeconds) {
  CommandServer f;
  auto d = f.device("ENRL0001");
  const int64_t a = f.queue(d, "ENROLL_FP PIN=1");
  f.post_result("ENRL0001", "ID=" + id(a) + "&Return=0&CMD=ENROLL_FP&PIN=1&FID=6");
  auto entry = f.host().cache().get("enrolling_result_ENRL0001");
  ASSERT_TRUE(entry && entry->is_map());
  EXPECT_EQ(entry->as_map().at("FID"), Value("6"));
  EXPECT_EQ(entry->as_map().at("CMD"), Value("ENROLL_FP"));
  f.test_host().advance(5.5);
  EXPECT_FALSE(f.host().cache().get("enrolling_result_ENRL0001"));

  const int64_t b = f.queue(d, "ENROLL PIN=1");
  f.post_result("ENRL0001", "ID=" + id(b) + "&Return=0&CMD=ENROLL&PIN=1");
  EXPECT_FALSE(f.host().cache().get("enrolling_result_ENRL0001"));
  EXPECT_EQ(f.command(b).return_value, 0);
}

// A device may answer only its own commands: results for another device's
// command are skipped like results without an id.
TEST(CommandResult, AnotherDevicesCommandIsSkipped) {
  Firmware f;
  auto owner = f.device("OWNR0001");
  auto intruder = f.device("INTR0001");
  const int64_t put = f.queue(owner, "PutFile file/fw/main.gz.tmp\t/mnt/mtdblock");
  const int64_t mine = f.queue(intruder, "INFO");
  auto r = f.post_result("INTR0001", "ID=" + id(put) + "&Return=" + std::to_string(Firmware::kSize) +
                                         "&CMD=PutFile\nID=" + id(mine) + "&Return=0&CMD=DATA");
  EXPECT_EQ(r.body, "OK");
  EXPECT_FALSE(f.command(put).return_value);
  EXPECT_EQ(f.commands_of(owner).size(), 1u);  // no move, no restart queued
  EXPECT_EQ(f.command(mine).return_value, 0);  // its own result still counts
}

namespace {

const std::string kWindow = "&StartTime=2024-03-01 00:00:00&EndTime=2024-03-01 23:59:59";

}  // namespace

// A server failure while the results are recorded is answered 500, so the
// device posts them again; the post sent again, even twice, records every
// result and queues its follow-ups once.
TEST(CommandResult, ServerFailureIsAnswered500AndTheResentPostCountsOnce) {
  CommandServer f("[database]\nbusy_timeout_ms = 200\n");
  auto d = f.device("LOCK0001");
  const int64_t data = f.queue(d, "DATA USER PIN=1"), sum = f.queue(d, "VERIFY SUM ATTLOG");
  const std::string body = "ID=" + id(data) + "&Return=-3&CMD=DATA\nID=" + id(sum) +
                           "&Return=0&CMD=VERIFY SUM" + kWindow + "&AttlogSum=5\n";
  ASSERT_EQ(f.post_result("LOCK0001", "").body, "OK");  // known and cached
  const auto queued = f.commands_of(d).size();

  EXPECT_EQ(post_under_held_lock(f, d, body).status, 500);
  EXPECT_FALSE(f.command(sum).return_value);
  EXPECT_EQ(host::objects<host::TransactionProofCmd>(f.conn()).count(), 0);

  for (int resend = 0; resend < 2; ++resend) EXPECT_EQ(f.post_result("LOCK0001", body).body, "OK");
  EXPECT_EQ(f.command(data).return_value, -3);
  EXPECT_EQ(f.command(sum).return_value, 0);
  EXPECT_EQ(host::objects<host::TransactionProofCmd>(f.conn()).count(), 1);
  EXPECT_EQ(f.commands_of(d).size(), queued + 1);  // one DATA QUERY
}

// A success is recorded before the device hears "OK": under a write lock
// held past the busy time-out, a post of successes only is answered 500 and
// its commands stay unanswered (so they are delivered again); sent again
// once the lock is gone, the post records them.
TEST(CommandResult, SuccessUnderAHeldLockIsAnswered500AndRecordedWhenSentAgain) {
  struct Case {
    std::string name, body;  // {a} and {b} stand for two commands of the device
  } cases[] = {
      {"one success", "ID={a}&Return=0&CMD=DATA"},
      {"one item per line", "ID={a}\nReturn=+0\nCMD=DATA"},
      {"two successes", "ID={a}&Return=0&CMD=DATA\nID={b}&Return=0&CMD=CLEAR"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f("[database]\nbusy_timeout_ms = 200\n");
    auto d = f.device("LOCK0002");
    const int64_t a = f.queue(d, "CLEAR LOG"), b = f.queue(d, "CLEAR PHOTO");
    const std::string body = with_ids(c.body, a, b);
    ASSERT_EQ(f.post_result("LOCK0002", "").body, "OK");  // known and cached

    EXPECT_EQ(post_under_held_lock(f, d, body).status, 500);
    EXPECT_FALSE(f.command(a).return_value);
    EXPECT_FALSE(f.command(b).return_value);

    EXPECT_EQ(f.post_result("LOCK0002", body).body, "OK");
    EXPECT_EQ(f.command(a).return_value, 0);
    EXPECT_EQ(f.command(b).return_value.has_value(), c.body.find("{b}") != std::string::npos);
  }
}

// Every result of a long post is recorded, across the pieces the ids are
// bound in; an id posted again keeps its place and takes the later value.
TEST(CommandResult, ManyResultsInOnePostAreAllRecorded) {
  CommandServer f;
  auto d = f.device("MANY0001");
  std::vector<int64_t> ids;
  f.conn().begin();
  for (int i = 0; i < 1201; ++i) ids.push_back(f.queue(d, "DATA USER PIN=" + std::to_string(i)));
  f.conn().commit();
  std::string body;
  for (size_t i = 0; i < ids.size(); ++i)
    body += "ID=" + id(ids[i]) + "&Return=" + (i % 100 == 0 ? "-1" : "0") + "&CMD=DATA\n";
  // Sent again: the first two with their values swapped.
  body += "ID=" + id(ids[0]) + "&Return=0&CMD=DATA\nID=" + id(ids[1]) + "&Return=-7&CMD=DATA\n";
  EXPECT_EQ(f.post_result("MANY0001", body).body, "OK");
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t expected = i == 0 ? 0 : i == 1 ? -7 : i % 100 == 0 ? -1 : 0;
    ASSERT_EQ(f.command(ids[i]).return_value, expected) << i;
  }
}

namespace {

// A sanitized build runs many times slower (tens of seconds at the full
// size): half the results there (at a quarter the post's fixed cost weighs
// enough to push the ratio about under a loaded machine).
constexpr size_t kSmallPost = support::kSanitized ? 5000 : 10000, kLargePost = 4 * kSmallPost;

// Four times the results in one post (`body(n)`: n results) take at most
// six times the CPU: the process's CPU time, the best of interleaved
// rounds, the larger post first.
void expect_cost_linear_in_the_post(CommandServer& f, const std::string& sn,
                                    const std::function<std::string(size_t)>& body) {
  const std::string small = body(kSmallPost), large = body(kLargePost);
  // Patient: a loaded machine may take seconds over the larger post.
  support::HttpClient client(f.port(), "127.0.0.1", std::chrono::seconds(120));
  auto seconds = [&](const std::string& b) {
    const std::clock_t start = std::clock();
    EXPECT_EQ(client.post("/vantic/devicecmd", "SN=" + sn, b).body, "OK");
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  };
  seconds(large);
  double best_small = 1e9, best_large = 1e9;
  for (int round = 0; round < 6; ++round) {
    best_small = std::min(best_small, seconds(small));
    best_large = std::min(best_large, seconds(large));
  }
  EXPECT_LT(best_large / best_small, 6.0) << best_small << " s for " << kSmallPost << " results, " << best_large
                                          << " s for " << kLargePost;
}

}  // namespace

// Results of many commands: the successes bound as one statement parameter
// each, and a search of the ids seen so far for each result, made the cost
// grow with the square (eleven times).
TEST(CommandResult, RecordingTakesTimeLinearInThePost) {
  CommandServer f;
  auto d = f.device("LINE0001");
  std::vector<int64_t> ids;
  f.conn().begin();
  for (size_t i = 0; i < kLargePost; ++i) ids.push_back(f.queue(d, "DATA USER PIN=1"));
  f.conn().commit();
  // One result in eight a failure code, recorded alone.
  expect_cost_linear_in_the_post(f, "LINE0001", [&](size_t n) {
    std::string b;
    for (size_t i = 0; i < n; ++i) b += "ID=" + id(ids[i]) + (i % 8 == 7 ? "&Return=-1" : "&Return=0") + "&CMD=DATA\n";
    return b;
  });
  EXPECT_EQ(f.command(ids.front()).return_value, 0);
}

// A post of many results shares its worker: with one worker, another
// device's polls are answered while the post is read and its results looked
// up, each within a small part of the post's own time. The post used to hold
// the worker from its first result to its last, the polls waiting for all of
// it.
TEST(CommandResult, ALargePostSharesItsWorker) {
  using Clock = std::chrono::steady_clock;
  auto config = support::ServerFixture::loopback_config();
  config.threads = 1;
  CommandServer f("", config);
  auto d = f.device("SHARE001");
  f.device("SHARE002");
  // First contacts write what the server notes of a device; the polls
  // measured are idle polls.
  for (const char* sn : {"SHARE001", "SHARE002", "SHARE002"}) EXPECT_EQ(f.poll(sn).body, "OK");
  const int64_t cmd = f.queue(d, "DATA USER PIN=1");
  // Results for ids of no command of the device, each looked up and passed
  // over, then one that is recorded.
  std::string body;
  for (int64_t other = 10000000; body.size() < (4u << 20); ++other) body += "ID=" + id(other) + "&Return=0&CMD=DATA\n";
  body += "ID=" + id(cmd) + "&Return=0&CMD=DATA\n";

  std::atomic<bool> posting{true};
  Clock::duration post_took{};
  std::string answer;
  std::thread poster([&] {
    try {
      support::HttpClient client(f.port(), "127.0.0.1", std::chrono::seconds(300));
      const auto start = Clock::now();
      answer = client.post("/vantic/devicecmd", "SN=SHARE001", body).body;
      post_took = Clock::now() - start;
    } catch (const std::exception& e) {
      answer = e.what();
    }
    posting = false;
  });
  std::vector<Clock::duration> polls;
  std::string poll_failure;
  support::HttpClient probe(f.port(), "127.0.0.1", std::chrono::seconds(300));
  while (posting && poll_failure.empty()) {
    const auto start = Clock::now();
    try {
      const auto r = probe.get("/vantic/getrequest", "SN=SHARE002");
      if (r.body != "OK") poll_failure = r.body;
    } catch (const std::exception& e) {
      poll_failure = e.what();
    }
    polls.push_back(Clock::now() - start);
  }
  poster.join();

  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(poll_failure, "");
  EXPECT_EQ(f.command(cmd).return_value, 0);
  ASSERT_FALSE(polls.empty());
  const auto ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
  const auto longest = *std::max_element(polls.begin(), polls.end());
  RecordProperty("post_ms", std::to_string(ms(post_took)));
  RecordProperty("longest_poll_ms", std::to_string(ms(longest)));
  EXPECT_LT(longest * 4, post_took) << polls.size() << " polls during a post of " << ms(post_took)
                                    << " ms, the longest " << ms(longest) << " ms";
}

// Results of one file command with a file at the end of the post: each
// result looked for the file's start from the body's start again (sixteen
// times). The first result, without a file, is the command's.
TEST(CommandResult, ResultsOfOneFileCommandTakeTimeLinearInThePost) {
  CommandServer f;
  auto d = f.device("LINE0002");
  const int64_t get = f.queue(d, "GetFile /mnt/big.log");
  expect_cost_linear_in_the_post(f, "LINE0002", [&](size_t n) {
    std::string b;
    for (size_t i = 0; i + 1 < n; ++i) b += "ID=" + id(get) + "&Return=4&CMD=GetFile&FILENAME=big.log\n";
    return b + "ID=" + id(get) + "&Return=4&CMD=GetFile&FILENAME=big.log&Content=tail";
  });
  EXPECT_EQ(f.command(get).return_value, 4);
  EXPECT_TRUE(names_in(upload_folder(f, "LINE0002")).empty());
}

// A first result that brings bytes is stored with them, whatever name it
// gives: inside the device's folder, under the command's id and a name made
// from its FILENAME (the last path part, control characters replaced, a
// fallback when nothing is left, a leading dot replaced, cut to 160 bytes
// keeping the extension, a byte in neither encoding read as Latin-1). The
// other results of the post are recorded with it.
TEST(CommandResult, AFirstFileResultIsStoredUnderANameMadeFromItsFileName) {
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "€";
    return s;
  }();
  struct Case {
    std::string name, item, stored;  // item: "&FILENAME=..." as posted, or nothing
  } cases[] = {
      {"two dots", "&FILENAME=..", "file"},
      {"one dot", "&FILENAME=.", "file"},
      {"empty", "&FILENAME=", "file"},
      {"missing", "", "file"},
      {"a folder", "&FILENAME=/mnt/logs/", "file"},
      {"leading dot", "&FILENAME=.profile", "_profile"},
      {"control characters", "&FILENAME=a\x01" "b\x7f\t.txt", "a_b__.txt"},
      {"device path", "&FILENAME=/mnt/../log.bin", "log.bin"},
      {"backslashes", "&FILENAME=C:\\logs\\day.txt", "day.txt"},
      {"over 160 bytes", "&FILENAME=" + std::string(300, 'n') + ".txt", std::string(156, 'n') + ".txt"},
      // 154 bytes of name: the next character would end past the bound.
      {"over 160 bytes, no character cut", "&FILENAME=x" + euros + ".log", "x" + euros.substr(0, 153) + ".log"},
      {"over 160 bytes, a long extension", "&FILENAME=a." + std::string(200, 'e'), "a." + std::string(158, 'e')},
      // The file's bytes take no part in reading the name.
      {"not UTF-8, GB18030", "&FILENAME=\xb1\xa8\xb8\xe6.txt", "\u62a5\u544a.txt"},
      {"in neither encoding", "&FILENAME=\xffname.txt", "\u00ffname.txt"},
      {"two bytes in neither encoding", "&FILENAME=\xff\xfe.txt", "\u00ff\u00fe.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f;
    auto d = f.device("NAME0001");
    const auto folder = upload_folder(f, "NAME0001");
    const int64_t data = f.queue(d, "DATA USER PIN=1"), get = f.queue(d, "GetFile /mnt/a.log");
    const std::string body = "ID=" + id(data) + "&Return=0&CMD=DATA\nID=" + id(get) + "&Return=9&CMD=GetFile" +
                             c.item + "&Content=\x01" "file\xff\r\n";
    support::HttpResponse r;
    const std::string out = support::stdout_of([&] { r = f.post_result("NAME0001", body); });
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    EXPECT_EQ(f.command(data).return_value, 0);
    EXPECT_EQ(f.command(get).return_value, 9);
    EXPECT_EQ(read_bytes(folder / (id(get) + "_" + c.stored)), "\x01" "file\xff\r\n");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{id(get) + "_" + c.stored});
    // Sent again, its answer lost: answered as the first time.
    EXPECT_EQ(support::stdout_of([&] { r = f.post_result("NAME0001", body); }).find("skipped"), std::string::npos);
    EXPECT_EQ(r.body, "OK");
  }
}

// A file command stores one file: the result that answers it first stores
// its file; any other result for it stores none, is not recorded and is told
// on the console. The same result sent again (its answer lost) is answered
// as the first time and its file stays stored once.
TEST(CommandResult, AFileCommandStoresOneFile) {
  CommandServer f;
  auto d = f.device("ONCE0001");
  const auto folder = upload_folder(f, "ONCE0001");
  auto files = [&] { return names_in(folder); };
  auto result = [](int64_t cmd, const std::string& name) {
    return "ID=" + id(cmd) + "&Return=3&CMD=GetFile&FILENAME=" + name;
  };
  auto printed = [&](const std::string& body) {
    return support::stdout_of([&] { EXPECT_EQ(f.post_result("ONCE0001", body).body, "OK"); });
  };

  // Twenty results in one post, the last with its file: the first, which
  // brings none, is recorded; the last is refused and stores nothing.
  const int64_t get = f.queue(d, "GetFile /mnt/a.log");
  std::string twenty;
  for (int i = 0; i < 19; ++i) twenty += result(get, "f" + std::to_string(i) + ".log") + "\n";
  std::string out = printed(twenty + result(get, "f19.log") + "&Content=abc");
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(refused(out, get)) << out;
  EXPECT_NE(out.find("its command has its result already"), std::string::npos) << out;
  EXPECT_EQ(f.command(get).return_value, 3);
  const auto first_time = f.command(get).return_time;

  // Another result later, with another return value: nothing stored, the
  // first result kept.
  out = printed("ID=" + id(get) + "&Return=4&CMD=GetFile&FILENAME=other.log&Content=wxyz");
  EXPECT_TRUE(refused(out, get)) << out;
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(f.command(get).return_value, 3);
  EXPECT_EQ(f.command(get).return_time, first_time);

  // The same result again, twice: answered "OK", nothing refused, one file.
  const int64_t again = f.queue(d, "GetFile /mnt/b.log");
  const std::string body = result(again, "b.log") + "&Content=bytes";
  for (int post = 0; post < 3; ++post) {
    out = printed(body);
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  }
  EXPECT_EQ(files(), std::vector<std::string>{id(again) + "_b.log"});
  EXPECT_EQ(read_bytes(folder / (id(again) + "_b.log")), "bytes");
  EXPECT_EQ(f.command(again).return_value, 3);

  // A command that asks for no file stores none; its result is recorded.
  const int64_t info = f.queue(d, "INFO");
  out = printed(result(info, "c.log") + "&Content=abc");
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  EXPECT_EQ(f.command(info).return_value, 3);
  EXPECT_EQ(files().size(), 1u);
}

// Once a file command has its result, a later different result changes
// nothing recorded: the return value, its time and the file stay, and the
// later result is refused alone with a console line. The first result sent
// again afterwards is still answered as the first time.
TEST(CommandResult, AFileCommandKeepsItsFirstResult) {
  struct Case {
    std::string name, content, later;
  } cases[] = {
      {"Return below 0", "GetFile /mnt/a.log", "&Return=-3&CMD=GetFile&FILENAME=a.log&Content=later"},
      {"Return 0", "GetFile /mnt/a.log", "&Return=0&CMD=GetFile&FILENAME=a.log&Content=later"},
      {"no Content", "GetFile /mnt/a.log", "&Return=4&CMD=GetFile&FILENAME=a.log"},
      {"FILENAME of two dots", "GetFile /mnt/a.log", "&Return=4&CMD=GetFile&FILENAME=..&Content=later"},
      {"another command word", "GetFile /mnt/a.log", "&Return=4&CMD=DATA&FILENAME=a.log&Content=later"},
      {"a firmware transfer's word", "GetFile /mnt/a.log", "&Return=200000&CMD=PutFile"},
      {"Shell command, Return below 0", "Shell cat /etc/version", "&Return=-3&CMD=Shell"},
  };
  CommandServer f;
  auto d = f.device("KEEP0001");
  const auto folder = upload_folder(f, "KEEP0001");
  auto printed = [&](const std::string& body) {
    return support::stdout_of([&] { EXPECT_EQ(f.post_result("KEEP0001", body).body, "OK"); });
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t cmd = f.queue(d, c.content);
    const std::string word = c.content.substr(0, c.content.find(' '));
    const std::string first = "ID=" + id(cmd) + "&Return=11&CMD=" + word + "&FILENAME=a.log&Content=first bytes";
    const auto file = folder / (id(cmd) + "_a.log");
    printed(first);
    ASSERT_EQ(f.command(cmd).return_value, 11);
    const auto first_time = f.command(cmd).return_time;
    const auto queued = f.commands_of(d).size();

    std::string out = printed("ID=" + id(cmd) + c.later);
    EXPECT_TRUE(refused(out, cmd)) << out;
    EXPECT_EQ(f.command(cmd).return_value, 11);
    EXPECT_EQ(f.command(cmd).return_time, first_time);
    EXPECT_EQ(read_bytes(file), "first bytes");
    EXPECT_EQ(f.commands_of(d).size(), queued);

    out = printed(first);
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    EXPECT_EQ(f.command(cmd).return_value, 11);
    EXPECT_EQ(read_bytes(file), "first bytes");
  }
}

// Whether a result brings its command's file is the command's to say: a
// GetFile or Shell command's first result stores its file whatever its CMD
// item holds, and a CR before a line end is part of the line end. Recorded
// without its file, the correct result sent after it would be refused and
// the file lost. {id}: the command.
TEST(CommandResult, AFileCommandsFirstResultStoresItsFileWhateverItsCmd) {
  struct Case {
    std::string name, content, first, file_name, bytes;
  } cases[] = {
      {"CR LF line ends", "GetFile /mnt/a.log", "ID={id}\r\nReturn=5\r\nCMD=GetFile\r\nFILENAME=a.log\r\nContent=b\r\nc",
       "a.log", "b\r\nc"},
      {"CR LF, one result per line", "Shell cat /etc/version",
       "ID={id}&Return=5&FILENAME=out.txt&CMD=Shell&Content=v1.2\r\n", "out.txt", "v1.2\r\n"},
      {"a lower-case word", "GetFile /mnt/a.log", "ID={id}&Return=5&CMD=getfile&FILENAME=a.log&Content=bytes", "a.log",
       "bytes"},
      {"a trailing blank", "GetFile /mnt/a.log", "ID={id}&Return=5&CMD=GetFile &FILENAME=a.log&Content=bytes", "a.log",
       "bytes"},
      {"another word", "Shell cat /etc/version", "ID={id}&Return=5&CMD=DATA&FILENAME=out.txt&Content=bytes",
       "out.txt", "bytes"},
      {"an empty CMD", "GetFile /mnt/a.log", "ID={id}&Return=5&CMD=&FILENAME=a.log&Content=bytes", "a.log", "bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f;
    auto d = f.device("WORD0001");
    const auto folder = upload_folder(f, "WORD0001");
    const int64_t cmd = f.queue(d, c.content);
    auto posted = [&](std::string body) {
      body.replace(body.find("{id}"), 4, id(cmd));
      return support::stdout_of([&] { EXPECT_EQ(f.post_result("WORD0001", body).body, "OK"); });
    };
    std::string out = posted(c.first);
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    EXPECT_EQ(f.command(cmd).return_value, 5);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{id(cmd) + "_" + c.file_name});
    EXPECT_EQ(read_bytes(folder / (id(cmd) + "_" + c.file_name)), c.bytes);

    // The result sent again in its plain form is the same result.
    const std::string word = c.content.substr(0, c.content.find(' '));
    out = posted("ID={id}&Return=5&CMD=" + word + "&FILENAME=" + c.file_name + "&Content=" + c.bytes);
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(folder / (id(cmd) + "_" + c.file_name)), c.bytes);
  }
}

// A file is its own result's bytes: from after its own Content item to the
// body's end, whatever "Content=" stands before it. Nothing after a file's
// start is read as a result: a result there stays unanswered and is
// delivered again. A byte-order mark that starts the body is no text; a
// result that answers no command (a NUL or a stray byte before its ID) is
// told at DEBUG 0. {a} and {c}: GetFile commands, {b}: a DATA command, all
// delivered before the post.
TEST(CommandResult, AFileIsItsOwnResultsBytesAndNothingInItIsAResult) {
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    std::optional<int64_t> language;
    std::string body;
    std::optional<int64_t> a, b, c;  // the return values recorded
    std::string file_name, bytes;    // {a}'s file, the only one stored; none when empty
    std::string refusal;             // why the console line refuses a result; none when empty
  } cases[] = {
      {"a fetched log holding a result line", std::nullopt,
       "ID={a}&Return=40&CMD=GetFile&FILENAME=day.log&Content=08:00 in\nID={b}&Return=0&CMD=DATA\r\n17:00 out\n", 40,
       std::nullopt, std::nullopt, "day.log", "08:00 in\nID={b}&Return=0&CMD=DATA\r\n17:00 out\n", ""},
      {"two file results in one post", std::nullopt,
       "ID={a}&Return=5&CMD=GetFile&FILENAME=a.log&Content=first\nID={c}&Return=6&CMD=GetFile&FILENAME=c.log&Content="
       "second",
       5, std::nullopt, std::nullopt, "a.log", "first\nID={c}&Return=6&CMD=GetFile&FILENAME=c.log&Content=second", ""},
      {"a file name holding the marker", std::nullopt,
       "ID={a}&Return=4&CMD=GetFile&FILENAME=Content=x.txt&Content=real", 4, std::nullopt, std::nullopt,
       "Content=x.txt", "real", ""},
      {"an earlier result with a Content item", std::nullopt,
       "ID={b}&Return=0&CMD=DATA&Content=note\nID={a}&Return=4&CMD=GetFile&FILENAME=a.log&Content=real\n", 4, 0,
       std::nullopt, "a.log", "real\n", ""},
      {"a byte-order mark before the first item", std::nullopt,
       "\xEF\xBB\xBFID={b}&Return=0&CMD=DATA\nID={a}&Return=4&CMD=GetFile&FILENAME=a.log&Content=real", 4, 0,
       std::nullopt, "a.log", "real", ""},
      {"a byte-order mark before one item per line", std::nullopt,
       "\xEF\xBB\xBFID={a}\nReturn=4\nCMD=GetFile\nFILENAME=a.log\nContent=r\xC3\xA9\xFF", 4, std::nullopt,
       std::nullopt, "a.log", "r\xC3\xA9\xFF", ""},
      {"a GB18030 byte-order mark", 83, "\x84\x31\x95\x33ID={b}&Return=0&CMD=DATA", std::nullopt, 0, std::nullopt, "",
       "", ""},
      {"a NUL before the first item", std::nullopt, nul + "ID={b}&Return=0&CMD=DATA", std::nullopt, std::nullopt,
       std::nullopt, "", "", "it has no ID"},
      {"a stray byte before the first item", std::nullopt, "\x81ID={b}&Return=0&CMD=DATA", std::nullopt, std::nullopt,
       std::nullopt, "", "", "it has no ID"},
      {"a stray byte before a file result", std::nullopt,
       "\x81ID={a}&Return=4&CMD=GetFile&FILENAME=a.log&Content=x\nID={b}&Return=0&CMD=DATA", std::nullopt,
       std::nullopt, std::nullopt, "", "", "it has no ID"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f("[comm]\ncommand_resend_delay = 0\n");
    auto d = f.device("OWNF0001", host::ATTENDANCE_TERMINAL, c.language);
    const int64_t a = f.queue(d, "GetFile /mnt/day.log"), b = f.queue(d, "DATA USER PIN=1"),
                  g = f.queue(d, "GetFile /mnt/c.log");
    f.poll("OWNF0001");
    for (int64_t cmd : {a, b, g}) ASSERT_TRUE(f.command(cmd).transfer_time) << cmd;

    support::HttpResponse r;
    const std::string out = support::stdout_of([&] { r = f.post_result("OWNF0001", with_ids(c.body, a, b, g)); });
    EXPECT_EQ(r.body, "OK");
    const auto folder = upload_folder(f, "OWNF0001");
    if (c.file_name.empty()) {
      EXPECT_TRUE(names_in(folder).empty());
    } else {
      EXPECT_EQ(names_in(folder), std::vector<std::string>{id(a) + "_" + c.file_name});
      EXPECT_EQ(read_bytes(folder / (id(a) + "_" + c.file_name)), with_ids(c.bytes, a, b, g));
    }
    if (c.refusal.empty())
      EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    else
      EXPECT_NE(out.find("[*]devpost= result skipped, " + c.refusal + ": "), std::string::npos) << out;

    // What stays unanswered goes out again.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string again = f.poll("OWNF0001").body;
    for (auto [cmd, value] : {std::pair{a, c.a}, std::pair{b, c.b}, std::pair{g, c.c}}) {
      EXPECT_EQ(f.command(cmd).return_value, value) << cmd;
      EXPECT_EQ(again.find("C:" + id(cmd) + ":") != std::string::npos, !value) << cmd << ": " << again;
    }
  }
}

// A file is never lost behind its result: a Content item that starts the
// line right after a file command's result is that result's file, and a
// result is an information result by its own CMD item only, never by that
// text in a file name or another item. The file is stored byte-exact, no
// line in it answers a command, and the result sent again is the ordinary
// resend. {a}: the file command, {b}: an INFO command, {c}: a DATA command,
// all delivered before the post.
TEST(CommandResult, AFileIsNeverLostBehindItsResult) {
  const std::string inside = "ID={b}&Return=0&CMD=INFO\r\n~DeviceName=Inside\nID={c}&Return=0&CMD=DATA\n";
  struct Case {
    std::string name, command, body;
    int64_t ret;
    std::string file_name, bytes;
  } cases[] = {
      {"Content on the next line, CR LF", "GetFile /mnt/day.log",
       "ID={a}&Return=24&CMD=GetFile&FILENAME=day.log\r\nContent=08:00 in\r\n" + inside, 24, "day.log",
       "08:00 in\r\n" + inside},
      {"Content on the next line, LF", "GetFile /mnt/day.log",
       "ID={a}&Return=24&CMD=GetFile&FILENAME=day.log\nContent=" + inside, 24, "day.log", inside},
      {"a Shell result, Content on the next line", "Shell cat /etc/version",
       "ID={a}&Return=5&CMD=Shell\r\nContent=v1.2\r\n", 5, "file", "v1.2\r\n"},
      {"a file name holding CMD=INFO", "GetFile /mnt/CMD=INFO.txt",
       "ID={a}&Return=9&CMD=GetFile&FILENAME=CMD=INFO.txt&Content=x\n" + inside, 9, "CMD=INFO.txt", "x\n" + inside},
      {"another item holding CMD=INFO", "GetFile /mnt/a.log",
       "ID={a}&Return=9&SN=XCMD=INFO&CMD=GetFile&FILENAME=a.log&Content=x\n" + inside, 9, "a.log", "x\n" + inside},
      {"a file whose first line holds the piece CMD=INFO", "GetFile /mnt/a.log",
       "ID={a}&Return=9&CMD=GetFile&FILENAME=a.log&Content=" + inside, 9, "a.log", inside},
      {"one item per line, a file name holding CMD=INFO", "GetFile /mnt/CMD=INFO.txt",
       "ID={a}\r\nReturn=9\r\nCMD=GetFile\r\nFILENAME=CMD=INFO.txt\r\nContent=" + inside, 9, "CMD=INFO.txt", inside},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f("[comm]\ncommand_resend_delay = 0\n");
    auto d = f.device("LOST0001");
    const int64_t a = f.queue(d, c.command), b = f.queue(d, "INFO"), g = f.queue(d, "DATA USER PIN=1");
    f.poll("LOST0001");
    for (int64_t cmd : {a, b, g}) ASSERT_TRUE(f.command(cmd).transfer_time) << cmd;
    const auto folder = upload_folder(f, "LOST0001");
    const std::string body = with_ids(c.body, a, b, g);

    for (int post = 0; post < 2; ++post) {
      SCOPED_TRACE(post == 0 ? "first post" : "sent again");
      support::HttpResponse r;
      const std::string out = support::stdout_of([&] { r = f.post_result("LOST0001", body); });
      EXPECT_EQ(r.body, "OK");
      EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
      EXPECT_EQ(f.command(a).return_value, c.ret);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{id(a) + "_" + c.file_name});
      EXPECT_EQ(read_bytes(folder / (id(a) + "_" + c.file_name)), with_ids(c.bytes, a, b, g));
    }
    // No line of the file answered a command: they go out again.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string again = f.poll("LOST0001").body;
    for (int64_t cmd : {b, g}) {
      EXPECT_FALSE(f.command(cmd).return_value) << cmd;
      EXPECT_NE(again.find("C:" + id(cmd) + ":"), std::string::npos) << cmd << ": " << again;
    }
    const auto cached = f.cached("LOST0001");
    ASSERT_TRUE(cached);
    EXPECT_NE(cached->terminal_name, "Inside");
  }
}

// A file's bytes are never read as text and take no part in reading the
// results before it: a UTF-8 file name keeps its characters when the file
// holds Latin-1 text (bytes that happen to be valid GB18030 as well), on a
// device of any language.
TEST(CommandResult, AFilesBytesTakeNoPartInReadingItsResult) {
  const std::string latin1 = "Gr\xfc\xdf" "e aus K\xf6ln, M\xfcller\nJ\xe4ger M\xfcller\n";
  for (const std::optional<int64_t> language : {std::optional<int64_t>(), std::optional<int64_t>(83)}) {
    SCOPED_TRACE(language ? "language 83" : "no language");
    CommandServer f;
    auto d = f.device("NAME0002", host::ATTENDANCE_TERMINAL, language);
    const int64_t get = f.queue(d, "GetFile /mnt/report.txt");
    const auto folder = upload_folder(f, "NAME0002");
    const std::string body = "ID=" + id(get) + "&Return=" + id(latin1.size()) +
                             "&CMD=GetFile&FILENAME=\u0141\u00f3d\u017a_raport.txt&Content=" + latin1;
    ASSERT_FALSE(host::is_utf8(body));
    EXPECT_EQ(f.post_result("NAME0002", body).body, "OK");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{id(get) + "_\u0141\u00f3d\u017a_raport.txt"});
    EXPECT_EQ(read_bytes(folder / (id(get) + "_\u0141\u00f3d\u017a_raport.txt")), latin1);
  }
}

// A file the server cannot write (a link planted where the file goes, or in
// place of the device's folder) records nothing of the post: the device
// hears 500 and sends it again, and once the link is gone the post sent
// again stores the file with its result, and the post's other results.
TEST(CommandResult, AFileTheServerCannotWriteIsStoredWhenSentAgain) {
  struct Case {
    std::string name;
    bool link_folder;
  } cases[] = {{"link in place of the file", false}, {"link in place of the device's folder", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f;
    auto d = f.device("LINK0001");
    const auto root = std::filesystem::path(host::text(f.host().settings.get("ADDITION_FILE_ROOT")));
    const auto folder = root / "upload" / "LINK0001";
    const int64_t data = f.queue(d, "DATA USER PIN=1"), get = f.queue(d, "GetFile /mnt/a.log");
    const auto file = folder / (id(get) + "_a.log");
    const auto elsewhere = root / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    if (c.link_folder) {
      std::filesystem::create_directories(folder.parent_path());
      std::filesystem::create_directory_symlink(elsewhere, folder);
    } else {
      std::filesystem::create_directories(folder);
      std::filesystem::create_symlink(elsewhere / "target", file);
    }
    const std::string body = "ID=" + id(data) + "&Return=0&CMD=DATA\nID=" + id(get) +
                             "&Return=18&CMD=GetFile&FILENAME=a.log&Content=eighteen bytes ok!";

    support::HttpResponse r;
    std::string out;
    {
      testing::internal::CaptureStderr();
      out = support::stdout_of([&] { r = f.post_result("LINK0001", body); });
      testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(out.find("command " + id(get) + " not stored"), std::string::npos) << out;
    EXPECT_FALSE(f.command(get).return_value);
    EXPECT_FALSE(f.command(data).return_value);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

    std::filesystem::remove(c.link_folder ? folder : file);
    out = support::stdout_of([&] { r = f.post_result("LINK0001", body); });
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(file), "eighteen bytes ok!");
    EXPECT_EQ(f.command(get).return_value, 18);
    EXPECT_EQ(f.command(data).return_value, 0);
  }
}

// A file whose result was not committed (the commit of its post failed, as
// a full disk fails it: here a deferred constraint checked at commit) does
// not stay: the post is answered 500 and leaves no file, so whatever the
// command records next, the command keeps one file, its recorded result's.
TEST(CommandResult, AFileWhoseResultWasNotCommittedIsRemoved) {
  struct Case {
    std::string name, next;  // the result recorded after the failed commit, if any
    std::optional<std::string> file;  // the command's file then
  } cases[] = {
      {"the same result sent again", "&Return=5&CMD=GetFile&FILENAME=a.log&Content=first", "a.log"},
      {"a result with another name", "&Return=5&CMD=GetFile&FILENAME=b.log&Content=other", "b.log"},
      {"a failure result", "&Return=-5&CMD=GetFile", std::nullopt},
      {"the same return value without a file", "&Return=5&CMD=GetFile", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServer f;
    auto d = f.device("GONE0001");
    auto files = [&] { return names_in(upload_folder(f, "GONE0001")); };
    const int64_t get = f.queue(d, "GetFile /mnt/a.log");
    const std::string first = "ID=" + id(get) + "&Return=5&CMD=GetFile&FILENAME=a.log&Content=first";
    f.conn().exec("CREATE TABLE trap_parent (id INTEGER PRIMARY KEY)");
    f.conn().exec("CREATE TABLE trap (parent INTEGER REFERENCES trap_parent (id) DEFERRABLE INITIALLY DEFERRED)");
    f.conn().exec(
        "CREATE TRIGGER trap_results AFTER UPDATE OF return_value ON vantic_terminalcommand "
        "BEGIN INSERT INTO trap VALUES (1); END");
    support::HttpResponse r;
    {
      Quiet quiet;
      r = f.post_result("GONE0001", first);
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(f.command(get).return_value);
    EXPECT_TRUE(files().empty());

    f.conn().exec("DROP TRIGGER trap_results");
    EXPECT_EQ(f.post_result("GONE0001", "ID=" + id(get) + c.next).body, "OK");
    EXPECT_EQ(files(), c.file ? std::vector<std::string>{id(get) + "_" + *c.file} : std::vector<std::string>{});
    // The first result sent again now is no longer the command's result.
    if (c.next != first.substr(first.find('&'))) {
      const std::string out = support::stdout_of([&] { EXPECT_EQ(f.post_result("GONE0001", first).body, "OK"); });
      EXPECT_TRUE(refused(out, get)) << out;
      EXPECT_EQ(files(), c.file ? std::vector<std::string>{id(get) + "_" + *c.file} : std::vector<std::string>{});
    }
  }
}

// Two posts at once with different files for one command: one is stored,
// and the result recorded is the one whose file it is.
TEST(CommandResult, TwoFileResultsAtOnceStoreOneFile) {
  CommandServer f;
  auto d = f.device("ONCE0002");
  const auto folder = upload_folder(f, "ONCE0002");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int64_t get = f.queue(d, "GetFile /mnt/a.log");
    std::vector<support::HttpResponse> answers(2);
    support::stdout_of([&] {
      std::vector<std::thread> posts;
      for (size_t i = 0; i < answers.size(); ++i)
        posts.emplace_back([&, i] {
          // Return: the file's length, which tells the two apart.
          const std::string bytes(3 + i, static_cast<char>('a' + i));
          answers[i] = support::HttpClient(f.port()).post(
              "/vantic/devicecmd", "SN=ONCE0002",
              "ID=" + id(get) + "&Return=" + id(bytes.size()) + "&CMD=GetFile&FILENAME=n" + id(i) +
                  ".log&Content=" + bytes);
        });
      for (auto& t : posts) t.join();
    });
    for (auto& answer : answers) EXPECT_EQ(answer.body, "OK");
    std::vector<std::string> stored;
    for (auto& name : names_in(folder))
      if (name.starts_with(id(get) + "_")) stored.push_back(name);
    ASSERT_EQ(stored.size(), 1u);
    const auto recorded = f.command(get).return_value;
    ASSERT_TRUE(recorded == 3 || recorded == 4) << recorded.value_or(0);
    const size_t i = static_cast<size_t>(*recorded - 3);
    EXPECT_EQ(stored.front(), id(get) + "_n" + id(i) + ".log");
    EXPECT_EQ(read_bytes(folder / stored.front()), std::string(3 + i, static_cast<char>('a' + i)));
  }
}

// A result posted twice, one post after the other or both at once, queues
// its follow-ups once: a firmware transfer's move and restart, a count
// check's re-upload.
TEST(CommandResult, FollowUpsOfAResultPostedTwiceAreQueuedOnce) {
  struct Case {
    std::string name, content, result;
    std::vector<std::string> follow_ups;
  } cases[] = {
      {"firmware transfer", "PutFile file/fw/main.gz.tmp\t/mnt/mtdblock",
       "&Return=" + std::to_string(Firmware::kSize) + "&CMD=PutFile",
       {"Shell mv main.gz.tmp /mnt/mtdblock/main.gz", "REBOOT"}},
      {"count check", "VERIFY SUM ATTLOG", "&Return=0&CMD=VERIFY SUM" + kWindow + "&AttlogSum=7",
       {"DATA QUERY ATTLOG StartTime=2024-03-01 00:00:00\tEndTime=2024-03-01 23:59:59"}},
  };
  for (auto& c : cases) {
    for (bool at_once : {false, true}) {
      SCOPED_TRACE(c.name + (at_once ? ", both at once" : ", one after the other"));
      Firmware f;
      auto d = f.device("TWICE001");
      const int64_t cmd = f.queue(d, c.content);
      const std::string body = "ID=" + id(cmd) + c.result;
      std::vector<support::HttpResponse> answers(2);
      if (at_once) {
        std::vector<std::thread> posts;
        for (auto& answer : answers)
          posts.emplace_back([&] { answer = support::HttpClient(f.port()).post("/vantic/devicecmd", "SN=TWICE001", body); });
        for (auto& t : posts) t.join();
      } else {
        for (auto& answer : answers) answer = f.post_result("TWICE001", body);
      }
      for (auto& answer : answers) EXPECT_EQ(answer.body, "OK");
      auto contents = f.contents_of(d);
      EXPECT_EQ(std::vector<std::string>(contents.begin() + 1, contents.end()), c.follow_ups);
      EXPECT_LE(host::objects<host::TransactionProofCmd>(f.conn()).count(), 1);
    }
  }
}
