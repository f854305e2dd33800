/*
 * Tests of the device command queue and the data commands carry, each against a GateFixture
 * database built from the TOML it is given. deviceCmd lists a device's pending commands in id
 * order, resending those sent longer ago than the resend delay; claim_pending_commands marks a set
 * of them as sent only when all of them are still pending. Further cases check that the pending
 * lookup is one indexed query, that upload paths stay below the additional files folder, and how
 * templates and photos become command text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/base/codec.h"
#include "host/base/errors.h"
#include "host/devices/command_data.h"
#include "host/devices/commands.h"
#include "host/files/upload_area.h"
#include "host/people/templates.h"
#include "support/gate_fixture.h"

using host::Value;
using support::GateFixture;

namespace {

// Inserts one command for the device; insert assigns the id returned. A set return_value marks the
// command answered or closed.
int64_t queue(GateFixture& f, const host::Terminal& d, std::string content,
              std::optional<host::DateTime> transfer_time = {}, std::optional<int64_t> return_value = {}) {
  host::TerminalCommand c;
  c.terminal_id = d.id;
  c.content = std::move(content);
  c.transfer_time = transfer_time;
  c.return_value = return_value;
  host::objects<host::TerminalCommand>(f.conn()).insert(c);
  return c.id;
}

std::vector<int64_t> ids(const std::vector<host::PendingCommand>& cmds) {
  std::vector<int64_t> out;
  for (auto& c : cmds) out.push_back(c.id);
  return out;
}

// Makes the parent folders, then writes the bytes in binary mode so "\x89PNG" and the like are
// kept as given.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(HostCommands, PendingInIdOrderWithResendDelay) {
  // A resend delay of 120: a command whose last send is older than that is due again.
  GateFixture f("[comm]\ncommand_resend_delay = 120\n");
  auto dev = f.add_device("CMDQ0001");
  auto other = f.add_device("CMDQ0002");
  const auto now = host::DateTime::now();
  const int64_t fresh = queue(f, dev, "A");
  queue(f, other, "not mine");
  // Commands with a return value, 0 or -1100, are out of the list whatever their transfer time.
  queue(f, dev, "answered", now.plus_seconds(-500), 0);
  queue(f, dev, "closed", std::nullopt, -1100);
  // Sent 60 ago, within the 120 delay: not due, so absent below; 121 ago is just past it and is
  // resent.
  const int64_t recent = queue(f, dev, "sent a minute ago", now.plus_seconds(-60));
  const int64_t old = queue(f, dev, "sent long ago", now.plus_seconds(-121));
  const int64_t fresh2 = queue(f, dev, "B");
  (void)recent;

  auto pending = host::deviceCmd(f.host(), dev, 50);
  // Id order, not send order; only the resent command has transfer set. A limit of 2 cuts the list
  // after old.
  EXPECT_EQ(ids(pending), (std::vector<int64_t>{fresh, old, fresh2}));
  EXPECT_FALSE(pending[0].transfer);
  EXPECT_TRUE(pending[1].transfer);
  EXPECT_EQ(pending[1].content, "sent long ago");
  EXPECT_EQ(ids(host::deviceCmd(f.host(), dev, 2)), (std::vector<int64_t>{fresh, old}));
  // Without the setting the delay is 600.
  EXPECT_EQ(host::command_resend_delay(host::Settings()), 600);
}

// A poll claims the commands it read without the lock only if every one of
// them is still pending: when another poll took one meanwhile, or one was
// answered, none is marked.
TEST(HostCommands, AClaimMarksAllItsCommandsOrNone) {
  GateFixture f("[comm]\ncommand_resend_delay = 120\n");
  auto dev = f.add_device("CMDQ0004");
  auto other = f.add_device("CMDQ0005");
  const auto now = host::DateTime::now();
  const int64_t fresh = queue(f, dev, "A");
  const int64_t old = queue(f, dev, "sent long ago", now.plus_seconds(-121));
  const int64_t recent = queue(f, dev, "sent a minute ago", now.plus_seconds(-60));
  const int64_t answered = queue(f, dev, "answered", std::nullopt, 0);
  const int64_t elsewhere = queue(f, other, "another device's");
  // The cut-off from the settings' resend delay; a sent command is due only when its last send is
  // before it.
  const auto before = host::resend_before(f.host().settings);
  const auto sends = [&] {
    return f.conn().query("SELECT id, transfer_time, last_send_time FROM vantic_terminalcommand ORDER BY id");
  };
  // Snapshot of every row's send times, to show that a refused claim writes nothing at all.
  const auto untouched = sends();
  // Each claim holds one id that is not pending for dev: recent is not due yet, answered has a
  // value, elsewhere belongs to other, 999999 does not exist.
  const std::vector<std::vector<int64_t>> refused = {
      {fresh, recent}, {fresh, answered}, {old, elsewhere}, {fresh, 999999}};
  for (const auto& claim : refused) {
    EXPECT_FALSE(host::claim_pending_commands(f.conn(), dev.id, claim, before, host::Durability::on_disk))
        << claim[1];
    EXPECT_EQ(sends(), untouched) << claim[1];
  }
  // fresh and old are both pending, so this claim marks them.
  EXPECT_TRUE(host::claim_pending_commands(f.conn(), dev.id, {fresh, old}, before, host::Durability::on_disk));
  // Now taken: a second poll with the same view marks nothing.
  EXPECT_FALSE(host::claim_pending_commands(f.conn(), dev.id, {fresh, old}, before, host::Durability::committed));
  // Both were just marked sent, recent is still within the delay and answered has a value, so
  // nothing is pending.
  EXPECT_TRUE(host::deviceCmd(f.host(), dev, 50).empty());
  const auto row = f.conn().query_one("SELECT transfer_time, last_send_time FROM vantic_terminalcommand WHERE id = :p1",
                                      {host::Value(old)});
  // The first send stays the transfer time; the last send is now.
  EXPECT_LT(row->at("transfer_time").as_datetime().epoch_seconds(), now.epoch_seconds() - 100);
  EXPECT_GE(row->at("last_send_time").as_datetime().epoch_seconds(), now.epoch_seconds());
}

TEST(HostCommands, PendingLookupIsOneIndexedQuery) {
  GateFixture f;
  auto dev = f.add_device("CMDQ0003");
  // The statement counter shows the lookup costs exactly one query.
  auto before = f.conn().statements();
  EXPECT_TRUE(host::deviceCmd(f.host(), dev, 50).empty());
  EXPECT_EQ(f.conn().statements() - before, 1u);
  // The plan seeks the pending index and needs no sort for the id order.
  std::string plan;
  // SQLite's plan for a query of the same shape must name the pending index and no TEMP B-TREE,
  // which would mean a separate sort for ORDER BY id.
  for (auto& row : f.conn().query(
           "EXPLAIN QUERY PLAN SELECT id, content, transfer_time FROM vantic_terminalcommand WHERE terminal_id = 1 "
           "AND return_value IS NULL AND (transfer_time IS NULL OR COALESCE(last_send_time, transfer_time) < "
           "'2024-01-01') ORDER BY id LIMIT 50"))
    plan += host::text(row.at("detail")) + "\n";
  EXPECT_NE(plan.find("vantic_terminalcommand_pending"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST(HostUploadArea, PathBelowTheAdditionalFilesFolder) {
  GateFixture f;
  auto root = std::filesystem::path(host::text(f.host().settings.get("ADDITION_FILE_ROOT")));
  auto path = host::getUploadFileName(f.host().settings, "UPL0001", "42", "log.txt");
  // Layout: root/upload/<sn>/<id>_<name>.
  EXPECT_EQ(path.path(), root / "upload" / "UPL0001" / "42_log.txt");
  // Folders are made by the write, which walks them without links.
  EXPECT_FALSE(std::filesystem::exists(root / "upload"));
  // Each case has a part that climbs (".."), holds a separator, is empty or starts with a dot;
  // each is refused with FileError.
  for (auto [sn, id, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"..", "1", "a"}, {"UPL0001", "../1", "a"}, {"UPL0001", "1", "a/b"}, {"UPL0001", "1", ""},
           {"UPL0001", "1", ".hidden"}, {"UPL0001", "1", "a\\b"}}) {
    SCOPED_TRACE(sn + " " + id + " " + name);
    EXPECT_THROW(host::getUploadFileName(f.host().settings, sn, id, name), host::FileError);
  }
}

TEST(HostCommandData, TemplatesFromCacheThenRows) {
  GateFixture f;
  host::Employee e;
  e.emp_code = "7";
  host::objects<host::Employee>(f.conn()).insert(e);
  host::BioData fp;
  fp.employee_id = e.id;
  fp.bio_type = host::bioFinger;
  fp.bio_no = 5;
  // The stored finger template ends in CR LF, which the expected data below lacks.
  fp.bio_tmp = "FPTEMPLATE\r\n";
  host::objects<host::BioData>(f.conn()).insert(fp);
  host::BioData face;
  face.employee_id = e.id;
  face.bio_type = host::bioFaceVL;
  // A face row holds one template per index in a JSON object.
  face.bio_tmp = R"({"0": "FACE0", "1": "FACE1"})";
  host::objects<host::BioData>(f.conn()).insert(face);
  auto id = [](const host::BioData& b) { return std::to_string(b.id); };

  struct Case {
    std::string row, index;
    std::optional<std::string> data;
  } cases[] = {
      {id(fp), "5", "FPTEMPLATE"},
      {"000" + id(fp), "005", "FPTEMPLATE"},  // keys padded to the placeholder's width
      {id(fp), "6", std::nullopt},            // another finger of the row
      {id(face), "1", "FACE1"},
      {id(face), "01", "FACE1"},
      {id(face), "2", std::nullopt},
      {"999999", "0", std::nullopt},
      {"x1", "0", std::nullopt},
  };
  // Leading zeros on the row id and the index still find the template; an index the row lacks, an
  // unknown row and a non-numeric row give nothing.
  for (auto& c : cases) {
    SCOPED_TRACE(c.row + "_" + c.index);
    EXPECT_EQ(host::getCacheBioData(f.host(), c.row, c.index), c.data);
  }
  // A changed template in the cache comes first.
  host::cache_template(f.host(), fp.id, "5", "NEWER\r\n");
  EXPECT_EQ(host::getCacheBioData(f.host(), id(fp), "05"), "NEWER");
}

TEST(HostCommandData, PhotoCommandsFromThePhotoStore) {
  GateFixture f;
  auto photos = std::filesystem::path(f.host().settings.get_text_in("files", "photos", ""));
  EXPECT_EQ(host::getBiophoto(f.host(), "12"), std::nullopt);
  EXPECT_EQ(host::get_personnel_photo(f.host(), "12"), std::nullopt);

  write_file(photos / "biophoto" / "DEVA0001" / "12" / "face.jpg", "old");
  write_file(photos / "biophoto" / "DEVB0001" / "12" / "face.jpg", "new");
  // DEVA's copy is made an hour older, so the command takes DEVB's newer file; the ".part1-0" file
  // beside it is not taken.
  std::filesystem::last_write_time(photos / "biophoto" / "DEVA0001" / "12" / "face.jpg",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(photos / "biophoto" / "DEVA0001" / "12" / "face.jpg.part1-0", "half");
  write_file(photos / "userpic" / "DEVA0001" / "12" / "me.png", "\x89PNG");

  // Size is the length of the base64 text, not of the raw bytes.
  const std::string b64_new = host::b64encode("new");
  EXPECT_EQ(host::getBiophoto(f.host(), "12"),
            "DATA UPDATE BIOPHOTO PIN=12\tType=9\tSize=" + std::to_string(b64_new.size()) + "\tContent=" + b64_new +
                "\tFormat=0");
  const std::string b64_png = host::b64encode("\x89PNG");
  // The PIN " 12 " is trimmed; "13", "../12" and an empty PIN give nothing.
  EXPECT_EQ(host::get_personnel_photo(f.host(), " 12 "),
            "DATA UPDATE USERPIC PIN=12\tSize=" + std::to_string(b64_png.size()) + "\tContent=" + b64_png);
  EXPECT_EQ(host::get_personnel_photo(f.host(), "13"), std::nullopt);
  EXPECT_EQ(host::get_personnel_photo(f.host(), "../12"), std::nullopt);
  EXPECT_EQ(host::get_personnel_photo(f.host(), ""), std::nullopt);
}
