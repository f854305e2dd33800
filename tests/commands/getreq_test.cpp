/*
 * Tests of the device poll route. Each test builds a fresh CommandServer, adds devices, queues
 * commands, polls, and then checks the answer body and Content-Length, the cached device and the
 * stored command rows. The tests cover refusal and idle answers, INFO figures, one-time transfer
 * stamping and resends, concurrent polls, batch limits by count, break point and characters, and
 * placeholder filling. They also cover hourly clock commands, CHECK stamp resets, answer encoding
 * by language, and failure.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <fstream>

#include "commands/commands.h"
#include "commands/fixture.h"
#include "host/base/codec.h"
#include "host/people/templates.h"

using cmdtest::CommandServer;
using cmdtest::line;
using host::Value;

namespace {

// A command the server closed without sending carries return value -1100 with both its transfer
// and return times set. All three are required here.
bool closed_unsent(const host::TerminalCommand& c) {
  return c.return_value == -1100 && c.transfer_time && c.return_time;
}

// Cache key of a device's clock stamp. The hourly-sync test reads, backdates and erases it to
// steer when a new clock command is queued.
std::string clock_key(const std::string& sn) { return "syn_device_time-" + sn; }

}  // namespace

TEST(CommandPoll, IdleRefusedAndFigures) {
  CommandServer f;
  f.device("POLL0001");

  auto refused = f.poll("NOPE0001");
  EXPECT_EQ(refused.body, "UNKNOWN Device");
  // "UNKNOWN Device" is 14 bytes, which is what the length header must state.
  EXPECT_EQ(refused.header("Content-Length"), "14");

  auto idle = f.poll("POLL0001", "MCDU=7");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, "OK");
  EXPECT_EQ(idle.header("Content-Length"), "2");
  // State and MCDU from the poll are checked on the cached device, not on the stored row.
  auto cached = f.cached("POLL0001");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->state, host::TERMINAL_NORMAL);
  EXPECT_EQ(cached->mcdu, "7");
  // An empty MCDU leaves the stored one.
  f.poll("POLL0001", "MCDU=");
  EXPECT_EQ(f.cached("POLL0001")->mcdu, "7");

  // Three values are no figures; four or more go to the device information.
  f.poll("POLL0001", "INFO=Ver+1.0,5,6");
  // Zero is the fresh device's count, so the three-value INFO changed nothing.
  EXPECT_EQ(f.cached("POLL0001")->user_count, 0);
  auto figures = f.poll("POLL0001", "INFO=Ver+2.0,12,34,56");
  EXPECT_EQ(figures.body, "OK");
  cached = f.cached("POLL0001");
  EXPECT_EQ(cached->fw_ver, "Ver 2.0");
  EXPECT_EQ(cached->user_count, 12);
  EXPECT_EQ(cached->fp_count, 34);
  EXPECT_EQ(cached->transaction_count, 56);
  // The server listens on loopback, so the recorded client address is 127.0.0.1.
  EXPECT_EQ(cached->real_ip, "127.0.0.1");
  // Values past the thirteenth are not read.
  f.poll("POLL0001", "INFO=Ver+2.0,12,34,56,192.0.2.8,10,7,0,0,1,1,2,9,14,15");
  cached = f.cached("POLL0001");
  // The value 9 is the thirteenth in the list, and it lands in the ATTPhotoCount option.
  EXPECT_EQ(cached->option("ATTPhotoCount"), "9");
  EXPECT_EQ(cached->user_count, 12);
}

// A figure beyond 64 bits is as unreadable as a word: the stored count
// stays, never wrapped around to the most negative integer.
TEST(CommandPoll, FigureBeyond64BitsIsUnreadable) {
  CommandServer f;
  f.device("POLL0002");
  f.poll("POLL0002", "INFO=Ver+2.0,12,34,56");
  // The cases are a double overflow either way, 2^63 (one past the largest int64), 1e19 and a
  // plain word.
  for (std::string figure : {"1e300", "-1e300", "9223372036854775808", "1e19", "many"}) {
    SCOPED_TRACE(figure);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.poll("POLL0002", "INFO=Ver+2.0," + figure + ",34,56").body, "OK");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.cached("POLL0002")->user_count, 12);
    // Both the cache and the stored row must keep 12, so the bad figure reaches neither.
    EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"sn", std::string("POLL0002")}}).user_count, 12);
  }
}

// The cost target: an idle poll of a served device reads one indexed query
// and writes nothing.
TEST(CommandPoll, IdlePollCostsOneQueryAndNoWrite) {
  CommandServer f;
  f.device("COST0001");
  auto request = support::GateFixture::request("SN=COST0001");
  EXPECT_EQ(commands::getreq(f.m(), request).body, "OK");  // first contact settles the device's rows
  // The connection's counters are read after the warm-up poll, so only the second poll's cost is
  // measured.
  const auto statements = f.conn().statements();
  const auto writes = f.conn().writes();
  EXPECT_EQ(commands::getreq(f.m(), request).body, "OK");
  EXPECT_EQ(f.conn().statements() - statements, 1u);
  EXPECT_EQ(f.conn().writes() - writes, 0u);
}

TEST(CommandPoll, LinesInIdOrderStampedOnce) {
  // Product types 1 and 9 end lines with "\n", while 5 and 25 end them with "\r\n\r\n".
  for (auto [type, end] : std::vector<std::pair<int64_t, std::string>>{{1, "\n"}, {9, "\n"}, {5, "\r\n\r\n"}, {25, "\r\n\r\n"}}) {
    SCOPED_TRACE(type);
    CommandServer f;
    auto d = f.device("LINE0001", type);
    const int64_t a = f.queue(d, "DATA USER PIN=1");
    const int64_t b = f.queue(d, "");
    const int64_t c = f.queue(d, "INFO");
    auto r = f.poll("LINE0001");
    EXPECT_EQ(r.body, line(a, "DATA USER PIN=1", end) + line(c, "INFO", end));
    // The header counts the body's bytes exactly.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The empty command sends no line but counts as transferred.
    for (auto id : {a, b, c}) EXPECT_TRUE(f.command(id).transfer_time) << id;
    const auto first = f.command(a).transfer_time;
    // Sent commands wait for their result: the next poll is idle.
    EXPECT_EQ(f.poll("LINE0001").body, "OK");
    // An unchanged transfer time shows the idle poll did not stamp the command again.
    EXPECT_EQ(f.command(a).transfer_time, first);
    // No result was posted, so the return value stays unset.
    EXPECT_FALSE(f.command(a).return_value);
  }
}

TEST(CommandPoll, ResentAfterTheDelayKeepingTheFirstTransferTime) {
  // With a zero resend delay, any later poll finds the unanswered command due again.
  CommandServer f("[comm]\ncommand_resend_delay = 0\n");
  auto d = f.device("RSND0001");
  const int64_t a = f.queue(d, "INFO");
  EXPECT_EQ(f.poll("RSND0001").body, line(a, "INFO"));
  const auto first = f.command(a).transfer_time;
  // The pause ensures a second stamp would differ from the first, so an overwritten transfer time
  // would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.poll("RSND0001").body, line(a, "INFO"));
  EXPECT_EQ(f.command(a).transfer_time, first);
}

// Two connections of one device polling at the same moment, round after
// round: each command goes out on exactly one of them.
TEST(CommandPoll, PollsAtTheSameMomentNeverShareACommand) {
  CommandServer f;
  auto d = f.device("TWIN0001");
  // Two clients hold two separate connections to the same server port.
  support::HttpClient first(f.port()), second(f.port());
  int doubled = 0, lost = 0;
  for (int round = 0; round < 50; ++round) {
    const int64_t id = f.queue(d, "INFO");
    std::string answers[2];
    // A fresh barrier each round releases both threads together, so the two polls race for the
    // same command.
    std::barrier start(2);
    auto poll = [&](support::HttpClient& client, std::string& answer) {
      start.arrive_and_wait();
      answer = client.get("/vantic/getrequest", "SN=TWIN0001").body;
    };
    std::thread a(poll, std::ref(first), std::ref(answers[0]));
    std::thread b(poll, std::ref(second), std::ref(answers[1]));
    a.join();
    b.join();
    // The count of answers carrying the line is 2 for a doubled command and 0 for a lost one.
    const int sent = (answers[0] == line(id, "INFO")) + (answers[1] == line(id, "INFO"));
    doubled += sent > 1;
    lost += sent == 0;
    // The device answers, as it would before its next poll.
    ASSERT_EQ(f.post_result("TWIN0001", "ID=" + std::to_string(id) + "&Return=0&CMD=INFO").body, "OK");
  }
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(lost, 0);
}

// An unanswered command goes out again once per resend delay, counted from
// its last send; between its sends the commands after it flow, also behind
// a command that ends a batch.
TEST(CommandPoll, ResendsAreSpacedByTheDelayFromTheLastSend) {
  // The one-second resend delay decides when REBOOT goes out again.
  CommandServer f("[comm]\ncommand_resend_delay = 1\n");
  auto d = f.device("SPCE0001");
  const int64_t reboot = f.queue(d, "REBOOT");
  EXPECT_EQ(f.poll("SPCE0001").body, line(reboot, "REBOOT"));
  const auto first_send = f.command(reboot).transfer_time;
  const int64_t info = f.queue(d, "INFO");
  // REBOOT was sent and not answered, and the delay has not passed, so this poll carries only
  // INFO.
  EXPECT_EQ(f.poll("SPCE0001").body, line(info, "INFO"));
  ASSERT_EQ(f.post_result("SPCE0001", "ID=" + std::to_string(info) + "&Return=0&CMD=INFO").body, "OK");

  // 1.1 seconds exceeds the one-second delay counted from REBOOT's only send so far.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(f.poll("SPCE0001").body, line(reboot, "REBOOT"));
  // Resent just now: the next polls carry the other commands, or nothing.
  const int64_t later = f.queue(d, "DATA QUERY USERINFO");
  EXPECT_EQ(f.poll("SPCE0001").body, line(later, "DATA QUERY USERINFO"));
  EXPECT_EQ(f.poll("SPCE0001").body, "OK");
  const auto sent = f.command(reboot);
  // The transfer time keeps the first send, while last_send_time moves to the resend.
  EXPECT_EQ(sent.transfer_time, first_send);
  ASSERT_TRUE(sent.last_send_time);
  EXPECT_GT(*sent.last_send_time, *first_send);
}

TEST(CommandPoll, BatchSizeAndBreakPoints) {
  CommandServer f;
  auto d = f.device("BTCH0001");
  std::vector<int64_t> ids;
  // The second poll expects ids 50 to 52, so this test relies on a batch size of 50 and queues
  // three more than one batch.
  for (int i = 0; i < host::MAX_CMD_BATCH_SIZE + 3; ++i) ids.push_back(f.queue(d, "DATA USER PIN=" + std::to_string(i)));
  auto first = f.poll("BTCH0001").body;
  // Each default-type line ends in one "\n", so the newline count equals the number of lines sent.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), host::MAX_CMD_BATCH_SIZE);
  EXPECT_EQ(f.poll("BTCH0001").body, line(ids[50], "DATA USER PIN=50") + line(ids[51], "DATA USER PIN=51") +
                                         line(ids[52], "DATA USER PIN=52"));

  for (std::string_view point : host::CMD_BREAKPOINTS) {
    SCOPED_TRACE(point);
    const int64_t a = f.queue(d, "INFO");
    const int64_t b = f.queue(d, point);
    const int64_t c = f.queue(d, "INFO");
    // The break point goes out as the last line of its batch, and c waits for the next poll.
    EXPECT_EQ(f.poll("BTCH0001").body, line(a, "INFO") + line(b, point));
    EXPECT_FALSE(f.command(c).transfer_time);
    EXPECT_EQ(f.poll("BTCH0001").body, line(c, "INFO"));
  }
  // A text that only starts like a break point is none.
  const int64_t a = f.queue(d, "REBOOT NOW");
  const int64_t b = f.queue(d, "INFO");
  EXPECT_EQ(f.poll("BTCH0001").body, line(a, "REBOOT NOW") + line(b, "INFO"));
}

TEST(CommandPoll, SizeLimitInCharacters) {
  CommandServer f;
  auto d = f.device("SIZE0001");
  // Lines of exactly 4096 characters (a non-ASCII character counts one):
  // four reach the limit without crossing it, the fifth crosses it and
  // ends the batch.
  auto text_for = [](int64_t id) {
    const std::string head = "C:" + std::to_string(id) + ":";
    return "é" + std::string(4096 - head.size() - 2, 'x');
  };
  std::vector<int64_t> ids;
  for (int i = 0; i < 7; ++i) {
    // The text depends on the id, so it is written only after queuing reveals the id.
    const int64_t id = f.queue(d, "");
    host::objects<host::TerminalCommand>(f.conn()).update({{"id", Value(id)}}, {{"content", Value(text_for(id))}});
    ids.push_back(id);
  }
  auto body = f.poll("SIZE0001").body;
  // The line that crosses the limit still goes out, so five of the seven lines form the first
  // batch and ids[5] waits.
  EXPECT_EQ(host::char_count(body), 5u * 4096);
  EXPECT_TRUE(f.command(ids[4]).transfer_time);
  EXPECT_FALSE(f.command(ids[5]).transfer_time);
  // The two remaining lines follow on the next poll.
  EXPECT_EQ(host::char_count(f.poll("SIZE0001").body), 2u * 4096);
}

TEST(CommandPoll, Placeholders) {
  CommandServer f;
  // d has time zone 8, while no_tz has none, which the clock case needs.
  auto d = f.device("FILL0001", host::ATTENDANCE_TERMINAL, std::nullopt, 8);
  auto no_tz = f.device("FILL0002");
  host::Employee e;
  e.emp_code = "12";
  host::objects<host::Employee>(f.conn()).insert(e);
  host::BioData fp;
  fp.employee_id = e.id;
  fp.bio_type = host::bioFinger;
  fp.bio_no = 3;
  fp.bio_tmp = "TMPé";
  host::objects<host::BioData>(f.conn()).insert(fp);
  char keys[32];
  // The keys are the bio row id, zero-padded to nine digits, then "_" and the three-digit finger
  // number. For example, id 42 gives "000000042_003".
  std::snprintf(keys, sizeof keys, "%09lld_003", static_cast<long long>(fp.id));
  const std::string placeholder = std::string("xq_bio_data_") + keys;
  // This names a bio row the test never inserts, so filling it fails.
  const std::string missing_placeholder = "xq_bio_data_999999999_003";
  // Photos are read from the directory named by the files.photos setting, under the device folder
  // and the employee code 12.
  auto photos = std::filesystem::path(f.host().settings.get_text_in("files", "photos", ""));
  std::filesystem::create_directories(photos / "biophoto" / "DEV1" / "12");
  std::ofstream(photos / "biophoto" / "DEV1" / "12" / "a.jpg") << "bio";
  std::filesystem::create_directories(photos / "userpic" / "DEV1" / "12");
  std::ofstream(photos / "userpic" / "DEV1" / "12" / "a.jpg") << "user";

  struct Case {
    std::string name, content;
    std::optional<std::string> sent;  // none: closed unsent
    const host::Terminal* device;
  } cases[] = {
      {"template and its size", "DATA UPDATE FINGERTMP PIN=12\tFID=3\tSize=xq_bio_size\tTMP=" + placeholder + "\tV=" + placeholder,
       "DATA UPDATE FINGERTMP PIN=12\tFID=3\tSize=4\tTMP=TMPé\tV=TMPé", &d},
      {"template missing", "DATA UPDATE FINGERTMP PIN=12\tTMP=" + missing_placeholder, std::nullopt, &d},
      {"template keys without _", "X xq_bio_data_0000000000000", std::nullopt, &d},
      {"only the first placeholder", "A " + placeholder + " " + missing_placeholder,
       "A TMPé " + missing_placeholder, &d},
      {"template marker at the start is none", placeholder, placeholder, &d},
      {"biometric photo", "DATA UPDATE BIOPHOTO XQ_BIO_PHOTO_PIN=12",
       "DATA UPDATE BIOPHOTO PIN=12\tType=9\tSize=4\tContent=" + host::b64encode("bio") + "\tFormat=0", &d},
      {"biometric photo missing", "DATA UPDATE BIOPHOTO XQ_BIO_PHOTO_PIN=13", std::nullopt, &d},
      {"photo marker without =", "DATA UPDATE BIOPHOTO XQ_BIO_PHOTO_PIN 12", std::nullopt, &d},
      {"personnel photo", "DATA UPDATE USERPIC XQ_PERSONNEL_PHOTO_PIN=12",
       "DATA UPDATE USERPIC PIN=12\tSize=8\tContent=" + host::b64encode("user"), &d},
      {"personnel photo missing", "DATA UPDATE USERPIC XQ_PERSONNEL_PHOTO_PIN=13", std::nullopt, &d},
      {"template wins over the clock", "SET OPTIONS DateTime=%s " + placeholder, "SET OPTIONS DateTime=%s TMPé", &d},
      {"clock without a time zone", std::string(commands::kClockTemplate), std::nullopt, &no_tz},
      {"clock with one slot", "SET OPTIONS DateTime=%s", std::nullopt, &d},
  };
  // Counts the cases whose console output reports a closed command.
  int fill_failures = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = f.queue(*c.device, c.content);
    const int64_t after = f.queue(*c.device, "INFO");
    // Stdout is captured so each case's report can be found and counted.
    testing::internal::CaptureStdout();
    auto body = f.poll(c.device->sn).body;
    const std::string console = testing::internal::GetCapturedStdout();
    // A command that cannot be filled is reported once, when it is closed.
    const size_t reported = console.find("closed unsent");
    if (reported != std::string::npos) {
      ++fill_failures;
      EXPECT_EQ(console.find("closed unsent", reported + 1), std::string::npos) << console;
    }
    if (c.sent) {
      EXPECT_EQ(body, line(id, *c.sent) + line(after, "INFO"));
      // A command that was filled and sent awaits its result, so no return value is set.
      EXPECT_FALSE(f.command(id).return_value);
    } else {
      // Closed, and the commands after it still go out.
      EXPECT_EQ(body, line(after, "INFO"));
      EXPECT_TRUE(closed_unsent(f.command(id)));
    }
  }
  EXPECT_EQ(fill_failures, 4);  // keys without "_", photo marker without "=", the two clock cases
}

TEST(CommandPoll, ClockCommandFilledWhenSent) {
  CommandServer f;
  // Type 25 with time zone 330 is expected to send MachineTZ=+0530.
  auto d = f.device("CLCK0001", 25, std::nullopt, 330);
  const int64_t id = f.queue(d, commands::kClockTemplate);
  // The encoded times before and after the poll bracket the time the command must carry.
  const int64_t before = host::OldEncodeTime(host::DateTime::utcnow());
  auto body = f.poll("CLCK0001").body;
  const int64_t after = host::OldEncodeTime(host::DateTime::utcnow());
  const std::string head = "C:" + std::to_string(id) + ":SET OPTIONS DateTime=";
  ASSERT_EQ(body.substr(0, head.size()), head);
  const size_t comma = body.find(',');
  // The number between the head and the first comma is the filled-in time.
  const int64_t sent = *host::parse_int(body.substr(head.size(), comma - head.size()));
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  EXPECT_EQ(body.substr(comma), ",MachineTZ=+0530\r\n\r\n");
}

TEST(CommandPoll, ClockSynchronisedHourlyOnIdlePolls) {
  CommandServer f;
  // Both devices have time zone -5, and only the type-25 panel is expected to receive clock
  // commands.
  auto panel = f.device("SYNC0001", 25, std::nullopt, -5);
  auto terminal = f.device("SYNC0002", 9, std::nullopt, -5);
  auto clock_commands = [&](const host::Terminal& d) {
    auto all = f.contents_of(d);
    return std::count(all.begin(), all.end(), std::string(commands::kClockTemplate));
  };

  // The panel's first idle poll queues one clock command and stores a datetime stamp in the cache.
  EXPECT_EQ(f.poll("SYNC0001").body, "OK");
  EXPECT_EQ(clock_commands(panel), 1);
  auto stamp = f.host().cache().get(clock_key("SYNC0001"));
  ASSERT_TRUE(stamp && stamp->is_datetime());
  // The queued command goes out on the next poll (not idle: no check).
  auto sent = f.poll("SYNC0001").body;
  EXPECT_NE(sent.find("MachineTZ=-0500\r\n\r\n"), std::string::npos);
  // Idle polls within the hour queue nothing.
  EXPECT_EQ(f.poll("SYNC0001").body, "OK");
  EXPECT_EQ(clock_commands(panel), 1);
  // A stamp 3590 seconds old is within the hour, so no new command is queued.
  f.host().cache().set(clock_key("SYNC0001"), Value(host::DateTime::now().plus_seconds(-3590)));
  f.poll("SYNC0001");
  EXPECT_EQ(clock_commands(panel), 1);
  // Past the hour, or once the entry is gone (options reloaded), again.
  f.host().cache().set(clock_key("SYNC0001"), Value(host::DateTime::now().plus_seconds(-3601)));
  EXPECT_EQ(f.poll("SYNC0001").body, "OK");
  EXPECT_EQ(clock_commands(panel), 2);
  f.poll("SYNC0001");  // delivers it
  f.host().cache().erase(clock_key("SYNC0001"));
  f.poll("SYNC0001");
  EXPECT_EQ(clock_commands(panel), 3);

  // The type-9 terminal gets neither a clock command nor a cache stamp.
  EXPECT_EQ(f.poll("SYNC0002").body, "OK");
  EXPECT_EQ(clock_commands(terminal), 0);
  EXPECT_FALSE(f.host().cache().get(clock_key("SYNC0002")));
}

TEST(CommandPoll, CheckFormsResetStamps) {
  struct Case {
    std::string content, sent, log, op, photo;
  } cases[] = {
      {"CHECK ALL", "CHECK", "0", "0", "0"},
      {"CHECK OP", "CHECK", "11", "0", "33"},
      {"CHECK LOG", "CHECK", "0", "22", "33"},
      {"CHECK", "CHECK", "11", "22", "33"},
      {"CHECK  ALL", "CHECK  ALL", "11", "22", "33"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.content);
    CommandServer f;
    auto d = f.device("STMP0001");
    d.log_stamp = "11";
    d.op_log_stamp = "22";
    d.capture_stamp = "33";
    // The stamps are saved before the poll, so only the CHECK command can reset them.
    host::objects<host::Terminal>(f.conn()).save(d);
    const int64_t id = f.queue(d, c.content);
    EXPECT_EQ(f.poll("STMP0001").body, line(id, c.sent));
    auto cached = f.cached("STMP0001");
    EXPECT_EQ(cached->log_stamp, c.log);
    EXPECT_EQ(cached->op_log_stamp, c.op);
    EXPECT_EQ(cached->capture_stamp, c.photo);
  }
}

// A language set by hand to a text is no language: the poll is served in UTF-8.
TEST(CommandPoll, LanguageThatIsNoNumberReadsAsNone) {
  CommandServer f;
  auto d = f.device("LANG0009");
  // Raw SQL stores a text in the numeric column, which the typed save would not allow.
  f.conn().exec("UPDATE vantic_terminal SET language = 'chinese' WHERE id = :p1", {Value(d.id)});
  const int64_t a = f.queue(d, "DATA USER PIN=1\tName=\xc3\xa9");
  EXPECT_EQ(f.poll("LANG0009").body, line(a, "DATA USER PIN=1\tName=\xc3\xa9"));
  // The command that was sent awaits its result, so the next poll is idle.
  EXPECT_EQ(f.poll("LANG0009").body, "OK");
}

TEST(CommandPoll, AnswerEncodingByLanguage) {
  CommandServer f;
  // Language 83 is answered in GB18030, and language 1 in UTF-8.
  auto zh = f.device("LANG0083", host::ATTENDANCE_TERMINAL, 83);
  auto en = f.device("LANG0001", host::ATTENDANCE_TERMINAL, 1);
  // Even encoded, the idle "OK" is two bytes.
  EXPECT_EQ(f.poll("LANG0083").header("Content-Length"), "2");
  const std::string text = "DATA USER PIN=1\tName=张三";
  const int64_t a = f.queue(zh, text);
  auto r = f.poll("LANG0083");
  EXPECT_EQ(r.body, host::encode_gb18030(line(a, text)));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(host::encode_gb18030(line(a, text)).size()));
  const int64_t b = f.queue(en, text);
  r = f.poll("LANG0001");
  EXPECT_EQ(r.body, line(b, text));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(line(b, text).size()));
  // A text GB18030 cannot carry fails the poll.
  f.queue(zh, "DATA USER PIN=2\tName=\xed\xa0\x80");
  // Stderr is captured around the failing poll and then dropped.
  testing::internal::CaptureStderr();
  r = f.poll("LANG0083");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.body, "ERROR");
}

TEST(CommandPoll, FailureAnswersErrorWithoutCaching) {
  CommandServer f;
  f.device("FAIL0001");
  // Dropping the command table makes the poll's command query fail.
  f.conn().exec("DROP TABLE vantic_terminalcommand");
  testing::internal::CaptureStderr();
  auto r = f.poll("FAIL0001", "MCDU=9");
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.body, "ERROR");
  EXPECT_EQ(r.header("Content-Length"), "5");
  // Nothing is cached, so the MCDU=9 sent with the failing poll is not kept.
  EXPECT_FALSE(f.cached("FAIL0001"));
  // The error written to stderr names getreq.
  EXPECT_NE(console.find("getreq"), std::string::npos);
}
