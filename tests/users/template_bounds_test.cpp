// What one person's templates may make the server keep, through the real
// server on one SQLite file, on the operation-log path and the access-table
// path: templates no longer than [users] max_template_bytes, the fields kept
// beside them no longer than a device sends, at most [users]
// max_template_rows rows per biometric type. A record past a bound is
// skipped with a console line and answered as any refused record; what is
// stored stays and keeps taking changes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <barrier>
#include <memory>
#include <thread>

#include "access/fixture.h"
#include "host/base/codec.h"
#include "host/base/json.h"
#include "host/people/templates.h"
#include "support/process_status.h"
#include "users/template_rows.h"

using access_test::AccessFixture;
using access_test::Caller;
using access_test::console_of;
using host::Value;

namespace {

constexpr std::string_view kOperSn = "OPR0000001";

// A fixture whose uploads may change stored templates on both paths, with
// `users` as its [users] table.
class BoundsFixture : public AccessFixture {
 public:
  explicit BoundsFixture(std::string_view users = "")
      : AccessFixture(fmt::format("DISABLED_PINS = []\n[comm]\nenable_employee_upload = 1\n[users]\n{}", users)) {
    add_device(std::string(kOperSn));
    // A panel type whose finger-vein tables are kept.
    set_panel("product_type", Value(host::PROFESSIONAL_ACCESS_PUSH));
  }

  // Bodies of megabytes take a while in the checked builds: the client
  // waits for them.
  support::HttpResponse operlog(const std::string& body, std::string_view sn = kOperSn) {
    return patient_post("cdata", "SN=" + std::string(sn) + "&table=OPERLOG&OpStamp=1", body);
  }
  support::HttpResponse table(std::string_view name, const std::string& body, const std::string& count = "1",
                              Caller caller = Caller::cdata) {
    const std::string query = "SN=" + std::string(kSn) + "&tablename=" + std::string(name) + "&count=" + count;
    if (caller == Caller::cdata) return patient_post("cdata", query + "&table=tabledata", body);
    return patient_post("querydata", query + "&type=tabledata", body);
  }

  std::vector<host::TerminalUploadLog> refusal_rows() {
    return host::objects<host::TerminalUploadLog>(conn()).filter({{"event", Value("upload user")}}, "id");
  }

 private:
  support::HttpResponse patient_post(const std::string& endpoint, const std::string& query, const std::string& body) {
    if (!patient_) patient_ = std::make_unique<support::HttpClient>(port(), "127.0.0.1", std::chrono::seconds(120));
    return patient_->post("/vantic/" + endpoint, query, body);
  }

  std::unique_ptr<support::HttpClient> patient_;
};

std::string biodata_line(const std::string& pin, int64_t type, const std::string& no, const std::string& index,
                         const std::string& minor, const std::string& tmp) {
  return fmt::format(
      "BIODATA PIN={}\tNo={}\tIndex={}\tValid=1\tDuress=0\tType={}\tMajorVer=5\tMinorVer={}\tFormat=0\tTmp={}\n", pin,
      no, index, type, minor, tmp);
}
std::string biodata_record(const std::string& pin, int64_t type, const std::string& no, const std::string& index,
                           const std::string& minor, const std::string& tmp) {
  return fmt::format("biodata pin={}\tno={}\tindex={}\tvalid=1\ttype={}\tmajorver=5\tminorver={}\ttmp={}\n", pin, no,
                     index, type, minor, tmp);
}

// One record of one template on each path and record kind: its items
// before the template, the side fields among them that the row keeps (or
// that choose the row), and how it is sent.
struct Path {
  const char* what;
  std::string kind;
  std::vector<std::pair<std::string, std::string>> items;
  std::string tmp_key;
  std::vector<std::string> side_fields;
  std::function<support::HttpResponse(BoundsFixture&, const std::string& body)> send;
  std::string answer;
  // What a refused record prints.
  std::string console;

  // The record holding `tmp`, with item `key` (when given) set to `value`.
  std::string record(const std::string& tmp, std::string_view key = "", std::string_view value = "") const {
    std::string line = kind + " ";
    for (const auto& [k, v] : items) line += k + "=" + std::string(k == key ? value : v) + "\t";
    return line + tmp_key + "=" + tmp + "\n";
  }
  support::HttpResponse upload(BoundsFixture& f, const std::string& tmp) const { return send(f, record(tmp)); }
  // Whether a refusal also writes an upload-log row (the operation log).
  bool logs_refusals() const { return answer.starts_with("OK:"); }
};

std::vector<Path> paths() {
  const std::string oper = "[*]{} line 1 of " + std::string(kOperSn) + " refused: ";
  auto acc = [](std::string_view table) { return fmt::format("saveAccTableData {} record 1 skipped: ", table); };
  auto operlog = [](BoundsFixture& f, const std::string& body) { return f.operlog(body); };
  auto table = [](std::string name, Caller caller = Caller::cdata) {
    return [name, caller](BoundsFixture& f, const std::string& body) { return f.table(name, body, "1", caller); };
  };
  const std::string palm = std::to_string(host::bioHand), finger = std::to_string(host::bioFinger),
                    face = std::to_string(host::bioFace);
  using Items = std::vector<std::pair<std::string, std::string>>;
  auto biodata = [](const std::string& type, const std::string& no) -> Items {
    return {{"PIN", "101"}, {"No", no},          {"Index", "0"},    {"Valid", "1"},  {"Duress", "0"},
            {"Type", type}, {"MajorVer", "5"},   {"MinorVer", "0"}, {"format", "0"}};
  };
  auto biodata_table = [](const std::string& type, const std::string& no) -> Items {
    return {{"pin", "101"}, {"no", no},          {"index", "0"},    {"valid", "1"},  {"Duress", "0"},
            {"type", type}, {"majorver", "5"},   {"minorver", "0"}, {"format", "0"}};
  };
  return {
      {"FP line", "FP", {{"PIN", "101"}, {"FID", "1"}}, "TMP", {"FID"}, operlog, "OK:1\n",
       fmt::format(fmt::runtime(oper), "FP")},
      {"FACE line", "FACE", {{"PIN", "101"}, {"FID", "0"}, {"VALID", "1"}}, "TMP", {"FID", "VALID"}, operlog,
       "OK:1\n", fmt::format(fmt::runtime(oper), "FACE")},
      {"FVEIN line", "FVEIN", {{"PIN", "101"}, {"FID", "1"}, {"Index", "0"}, {"Valid", "1"}}, "Tmp",
       {"FID", "Index", "Valid"}, operlog, "OK:1\n", fmt::format(fmt::runtime(oper), "FVEIN")},
      {"BIODATA palm line", "BIODATA", biodata(palm, "0"), "Tmp",
       {"No", "Index", "Valid", "Duress", "Type", "MajorVer", "MinorVer", "format"}, operlog, "OK:1\n",
       fmt::format(fmt::runtime(oper), "BIODATA")},
      // A fingerprint row keeps no index.
      {"BIODATA fingerprint line", "BIODATA", biodata(finger, "2"), "Tmp",
       {"No", "Valid", "Duress", "Type", "MajorVer", "MinorVer", "format"}, operlog, "OK:1\n",
       fmt::format(fmt::runtime(oper), "BIODATA")},
      {"templatev10 table", "templatev10", {{"pin", "101"}, {"fingerid", "1"}, {"valid", "1"}}, "template",
       {"fingerid"}, table("templatev10"), "templatev10=1", acc("templatev10")},
      {"fvtemplate table", "fvtemplate", {{"pin", "101"}, {"fingerid", "1"}, {"index", "0"}}, "template",
       {"fingerid", "index"}, table("fvtemplate"), "fvtemplate=1", acc("fvtemplate")},
      {"facev7 table through querydata", "facev7", {{"pin", "101"}, {"faceid", "0"}, {"valid", "1"}}, "face",
       {"faceid", "valid"}, table("facev7", Caller::querydata), "OK", acc("facev7")},
      {"biodata table, face", "biodata", biodata_table(face, "0"), "tmp",
       {"no", "index", "valid", "Duress", "type", "majorver", "minorver", "format"}, table("biodata"), "biodata=1",
       acc("biodata")},
      {"biodata table, fingerprint", "biodata", biodata_table(finger, "3"), "tmp",
       {"no", "valid", "Duress", "type", "majorver", "minorver", "format"}, table("biodata"), "biodata=1",
       acc("biodata")},
  };
}

// What a person's template rows hold, to see that nothing changed.
std::vector<std::string> snapshot(BoundsFixture& f, const host::Employee& emp) {
  std::vector<std::string> out;
  for (const auto& r : f.templates(emp))
    out.push_back(fmt::format("{} {} {} {} {} {} {} {} {} {} {}", r.id, r.bio_type, r.bio_no, r.bio_index,
                              r.major_ver, r.minor_ver, r.bio_format, r.valid, r.duress, r.sn,
                              r.bio_tmp));
  return out;
}

// The one template a row holds (the member of a multi-template row).
std::string stored_template(const host::BioData& row) {
  if (row.bio_type == host::bioFinger) return row.bio_tmp;
  const Value members = host::json_parse(row.bio_tmp);
  return host::text(members.as_map().begin()->second);
}
size_t stored_length(const host::BioData& row) { return stored_template(row).size(); }

}  // namespace

// A template of the most bytes is stored; one byte more is refused, with the
// path's answer and a console line, on every path, while the next record of
// the same upload is stored.
TEST(TemplateBounds, ATemplateLongerThanTheSettingIsRefusedOnEveryPath) {
  for (const Path& p : paths()) {
    SCOPED_TRACE(p.what);
    BoundsFixture f("max_template_bytes = 64\n");
    auto emp = f.add_employee("101");
    std::string console = console_of([&] { EXPECT_EQ(p.upload(f, std::string(65, 'B')).body, p.answer); });
    EXPECT_TRUE(f.templates(emp).empty());
    EXPECT_NE(console.find(p.console + "template of 65 bytes is longer than [users] max_template_bytes (64)"),
              std::string::npos)
        << console;

    console = console_of([&] { EXPECT_EQ(p.upload(f, std::string(64, 'A')).body, p.answer); });
    const auto rows = f.templates(emp);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(stored_length(rows[0]), 64u);
    EXPECT_EQ(console.find("refused"), std::string::npos) << console;
    EXPECT_EQ(console.find("skipped"), std::string::npos) << console;
  }
}

// The fields a row keeps beside its template (index, template number,
// versions, flags) are numbers of a few digits: one of 16 bytes is stored,
// one of 17 is refused on every path as a template past its bound is, and
// the row it names stays as it was (a field of megabytes would be kept, and
// rewritten with every later change of the row).
TEST(TemplateBounds, AFieldBesideTheTemplateLongerThanADeviceSendsIsRefusedOnEveryPath) {
  const size_t bound = host::width_of(host::BioData::meta(), "major_ver");
  // The path's own value with leading zeros: the same number to a reader
  // of integers, another text to a reader of texts.
  auto padded = [](const std::string& v, size_t bytes) { return std::string(bytes - v.size(), '0') + v; };
  for (const Path& p : paths()) {
    SCOPED_TRACE(p.what);
    BoundsFixture f;
    auto emp = f.add_employee("101");
    EXPECT_EQ(p.upload(f, "FIRST").body, p.answer);
    ASSERT_EQ(f.templates(emp).size(), 1u);
    size_t logged = 0;
    for (const std::string& key : p.side_fields) {
      SCOPED_TRACE(key);
      const std::string& sent =
          std::find_if(p.items.begin(), p.items.end(), [&](auto& i) { return i.first == key; })->second;
      const auto before = snapshot(f, emp);
      std::string console = console_of([&] {
        EXPECT_EQ(p.send(f, p.record("CHANGED", key, padded(sent, bound + 1))).body, p.answer);
      });
      EXPECT_EQ(snapshot(f, emp), before);
      EXPECT_NE(console.find(p.console), std::string::npos) << console;
      EXPECT_NE(console.find(fmt::format("of {} bytes is longer than the {} a device sends", bound + 1, bound)),
                std::string::npos)
          << console;
      if (p.logs_refusals()) {
        EXPECT_EQ(f.refusal_rows().size(), ++logged);
      }

      console = console_of([&] { EXPECT_EQ(p.send(f, p.record("CHANGED", key, padded(sent, bound))).body, p.answer); });
      EXPECT_NE(snapshot(f, emp), before);
      EXPECT_EQ(console.find("refused"), std::string::npos) << console;
      EXPECT_EQ(console.find("skipped"), std::string::npos) << console;
      // Back to the first template, for the next field's change.
      p.upload(f, "FIRST");
    }
  }
}

// A version the device record holds goes onto the rows too: a face line from
// a device reporting one longer than a device's version is refused.
TEST(TemplateBounds, ADeviceVersionLongerThanADeviceSendsRefusesItsTemplates) {
  BoundsFixture f;
  auto emp = f.add_employee("101");
  f.set_panel("face_alg_ver", Value(std::string(17, '7')), kOperSn);
  const std::string console =
      console_of([&] { EXPECT_EQ(f.operlog("FACE PIN=101\tFID=0\tVALID=1\tTMP=T\n").body, "OK:1\n"); });
  EXPECT_TRUE(f.templates(emp).empty());
  EXPECT_NE(console.find("[*]FACE line 1 of OPR0000001 refused: major version of 17 bytes is longer than the 16"),
            std::string::npos)
      << console;
}

// One template of 8 MiB, sent again and again into the same row, is refused
// every time without the server holding more than a few copies of the body
// (storing it grew the row, and what each request read and rewrote, by
// 8 MiB a request).
TEST(TemplateBounds, EightMegabyteTemplatesAreRefusedWithinBoundedMemory) {
  BoundsFixture f;
  auto emp = f.add_employee("101");
  const size_t body_limit = host::ServerConfig{}.max_body_bytes;
  struct Case {
    const char* what;
    std::function<support::HttpResponse(int round, const std::string& tmp)> upload;
    std::string answer;
  } cases[] = {
      {"operation log",
       [&](int round, const std::string& tmp) {
         return f.operlog(biodata_line("101", host::bioFace, "0", std::to_string(round), "0", tmp));
       },
       "OK:1\n"},
      {"access table",
       [&](int round, const std::string& tmp) {
         return f.table("biodata", biodata_record("101", host::bioFace, "0", std::to_string(round), "1", tmp));
       },
       "biodata=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tmp(body_limit - 200, 'Q');
    const long before = support::resident_kib();
    const bool peak_known = support::reset_peak_resident();
    for (int round = 0; round < 4; ++round) {
      const std::string console = console_of([&] { EXPECT_EQ(c.upload(round, tmp).body, c.answer); });
      EXPECT_NE(console.find(fmt::format("is longer than [users] max_template_bytes ({})",
                                         host::max_template_bytes(host::Settings()))),
                std::string::npos)
          << console.substr(0, 400);
    }
    EXPECT_TRUE(f.templates(emp).empty());
    if (support::kResidentSetCounts && peak_known) {
      const long rise = support::peak_resident_kib() - before;
      EXPECT_LT(rise, 100 * 1024) << "peak rose by " << rise << " KiB";
    }
  }
}

// A multi-template row takes its most members of the largest size allowed,
// delivered over several requests on either path; one member more is refused
// with a console line (DEBUG 0) while the members held still change.
TEST(TemplateBounds, ARowOfTheMostMembersOfTheLargestSizeIsStored) {
  const int64_t largest_bytes = host::max_template_bytes(host::Settings());
  const std::string largest(static_cast<size_t>(largest_bytes), 'M');
  const size_t members = users::kMaxTemplateMembers;
  struct Case {
    const char* what;
    std::function<std::string(size_t index, const std::string& tmp)> record;
    std::function<support::HttpResponse(BoundsFixture&, const std::string& body, size_t records)> upload;
    std::string refused;
  } cases[] = {
      {"operation log",
       [](size_t i, const std::string& tmp) {
         return biodata_line("101", host::bioFace, "0", std::to_string(i), "0", tmp);
       },
       [](BoundsFixture& f, const std::string& body, size_t records) {
         auto r = f.operlog(body);
         EXPECT_EQ(r.body, fmt::format("OK:{}\n", records));
         return r;
       },
       "[*]BIODATA line 2 of OPR0000001 refused: the template row holds 32 templates"},
      {"access table",
       [](size_t i, const std::string& tmp) {
         return biodata_record("101", host::bioFace, "0", std::to_string(i), "0", tmp);
       },
       [](BoundsFixture& f, const std::string& body, size_t records) {
         auto r = f.table("biodata", body, std::to_string(records));
         EXPECT_EQ(r.body, fmt::format("biodata={}", records));
         return r;
       },
       "saveAccTableData biodata record 2 skipped: the template row holds 32 templates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundsFixture f(fmt::format("max_template_bytes = {}\n", largest_bytes));
    auto emp = f.add_employee("101");
    // Eight members a request keeps each body within the body limit.
    for (size_t first = 0; first < members; first += 8) {
      std::string body;
      for (size_t i = first; i < first + 8; ++i) body += c.record(i, largest);
      c.upload(f, body, 8);
    }
    auto rows = f.templates(emp);
    ASSERT_EQ(rows.size(), 1u);
    Value stored = host::json_parse(rows[0].bio_tmp);
    ASSERT_EQ(stored.as_map().size(), members);
    for (auto& [index, tmp] : stored.as_map()) EXPECT_EQ(host::text(tmp).size(), largest.size()) << index;

    std::string changed = largest;
    changed.back() = 'N';
    const std::string console =
        console_of([&] { c.upload(f, c.record(5, changed) + c.record(members, "X"), 2); });
    EXPECT_NE(console.find(c.refused), std::string::npos) << console.substr(0, 400);
    stored = host::json_parse(f.templates(emp)[0].bio_tmp);
    EXPECT_EQ(stored.as_map().size(), members);
    EXPECT_EQ(host::text(*stored.as_map().find("5")), changed);
  }
}

// A person keeps at most max_template_rows rows per biometric type: records
// for new rows past it are refused (each with a console line, the
// operation log with one upload-log row per request), rows kept go on
// changing, and other types and other people are not held back. Rows stored
// before the bound stay.
TEST(TemplateBounds, APersonsRowsStopAtTheBoundWhileKeptRowsChange) {
  struct Case {
    const char* what;
    // The record of row `n` (a new row for each n) holding `tmp`.
    std::function<std::string(const std::string& pin, int n, const std::string& tmp)> record;
    std::function<support::HttpResponse(BoundsFixture&, const std::string& body, int records)> upload;
    int64_t type;
    std::string refused;  // the console line of refused record {} (5 to 7)
    bool upload_log;
  } cases[] = {
      {"BIODATA lines by minor version",
       [](const std::string& pin, int n, const std::string& tmp) {
         return biodata_line(pin, host::bioVein, "1", "0", std::to_string(n), tmp);
       },
       [](BoundsFixture& f, const std::string& body, int) { return f.operlog(body); }, host::bioVein,
       "[*]BIODATA line {} of OPR0000001 refused: the person has 4 template rows of type 7", true},
      {"FP lines by finger",
       [](const std::string& pin, int n, const std::string& tmp) {
         return "FP PIN=" + pin + "\tFID=" + std::to_string(n) + "\tTMP=" + tmp + "\n";
       },
       [](BoundsFixture& f, const std::string& body, int) { return f.operlog(body); }, host::bioFinger,
       "[*]FP line {} of OPR0000001 refused: the person has 4 template rows of type 1", true},
      {"biodata records by minor version",
       [](const std::string& pin, int n, const std::string& tmp) {
         return biodata_record(pin, host::bioFace, "0", "0", std::to_string(n), tmp);
       },
       [](BoundsFixture& f, const std::string& body, int records) {
         return f.table("biodata", body, std::to_string(records));
       },
       host::bioFace, "saveAccTableData biodata record {} skipped: the person has 4 template rows of type 2", false},
      {"templatev10 records by finger",
       [](const std::string& pin, int n, const std::string& tmp) {
         return "templatev10 pin=" + pin + "\tfingerid=" + std::to_string(n) + "\ttemplate=" + tmp + "\n";
       },
       [](BoundsFixture& f, const std::string& body, int records) {
         return f.table("templatev10", body, std::to_string(records));
       },
       host::bioFinger, "saveAccTableData templatev10 record {} skipped: the person has 4 template rows of type 1",
       false},
      {"fvtemplate records by finger",
       [](const std::string& pin, int n, const std::string& tmp) {
         return "fvtemplate pin=" + pin + "\tfingerid=" + std::to_string(n) + "\tindex=0\ttemplate=" + tmp + "\n";
       },
       [](BoundsFixture& f, const std::string& body, int records) {
         return f.table("fvtemplate", body, std::to_string(records));
       },
       host::bioVein, "saveAccTableData fvtemplate record {} skipped: the person has 4 template rows of type 7",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundsFixture f("max_template_rows = 4\n");
    auto ann = f.add_employee("101");
    auto bo = f.add_employee("102");
    auto rows_of = [&](const host::Employee& e, int64_t type) {
      std::vector<host::BioData> out;
      for (auto& r : f.templates(e))
        if (r.bio_type == type) out.push_back(r);
      return out;
    };

    std::string body;
    for (int n = 0; n < 7; ++n) body += c.record("101", n, "T" + std::to_string(n));
    body += c.record("102", 0, "B0");
    std::string console = console_of([&] {
      const auto r = c.upload(f, body, 8);
      EXPECT_EQ(r.status, 200);
    });
    EXPECT_EQ(rows_of(ann, c.type).size(), 4u);
    EXPECT_EQ(rows_of(bo, c.type).size(), 1u);
    for (int n : {5, 6, 7})
      EXPECT_NE(console.find(fmt::format(fmt::runtime(c.refused), n)), std::string::npos) << n << console;
    if (c.upload_log) {
      // The three refused lines make one upload-log row.
      const auto logged = f.refusal_rows();
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].upload_count, 3);
      EXPECT_EQ(logged[0].error_count, 3);
      EXPECT_NE(logged[0].content.find("3 lines refused: the person has 4 template rows"),
                std::string::npos)
          << logged[0].content;
    }

    // Kept rows change; a new row is still refused, another type is not.
    f.mark_templates_old();
    console = console_of([&] { c.upload(f, c.record("101", 2, "CHANGED") + c.record("101", 9, "NEW"), 2); });
    const auto kept = rows_of(ann, c.type);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](auto& r) { return r.sn != "OLD"; }), 1) << console;
    EXPECT_NE(console.find("the person has 4 template rows"), std::string::npos) << console;
    const int64_t other = c.type == host::bioFinger ? host::bioFace : host::bioFinger;
    f.operlog(biodata_line("101", other, "0", "0", "0", "O"));
    EXPECT_EQ(rows_of(ann, other).size(), 1u);
  }
}

// Rows stored before the bound are kept and keep changing; only new rows
// are refused.
TEST(TemplateBounds, RowsStoredPastTheBoundStayAndChange) {
  BoundsFixture f("max_template_rows = 2\n");
  auto emp = f.add_employee("101");
  for (int minor = 0; minor < 4; ++minor)
    f.add_template(emp, host::bioHand, 0, "5", R"({"0": "OLD"})", std::to_string(minor));
  const std::string body = biodata_line("101", host::bioHand, "0", "1", "3", "NEW") +
                           biodata_line("101", host::bioHand, "0", "0", "7", "NEW");
  const std::string console = console_of([&] { EXPECT_EQ(f.operlog(body).body, "OK:2\n"); });
  const auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].bio_tmp, R"({"0": "OLD", "1": "NEW"})");
  EXPECT_NE(console.find("[*]BIODATA line 2 of OPR0000001 refused: the person has 4 template rows of type 8"),
            std::string::npos)
      << console;
}

// Refused template lines print through the request's cap of skipped-record
// lines whatever DEBUG says, and each request writes one upload-log row for
// them, however many lines it refused.
TEST(TemplateBounds, RefusedLinesPrintUnderTheCapAndLogOnceARequest) {
  BoundsFixture f("max_template_bytes = 8\n");
  f.add_employee("101");
  std::string body;
  for (int i = 0; i < 30; ++i) body += "FACE PIN=101\tFID=" + std::to_string(i) + "\tVALID=1\tTMP=TOO-LONG-X\n";
  for (int send = 1; send <= 2; ++send) {
    const std::string console = console_of([&] { EXPECT_EQ(f.operlog(body).body, "OK:30\n"); });
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 11) << console;
    EXPECT_NE(console.find("[*]20 more skipped-record lines of this request not printed"), std::string::npos)
        << console;
    EXPECT_EQ(f.refusal_rows().size(), static_cast<size_t>(send));
  }
}

namespace {

// Six devices that each send, at once, 20 new fingerprint rows (plain
// rows, by minor version) and 20 new finger-vein rows (multi-template rows,
// by template number) of person 101, each answered in full.
void new_rows_at_once(BoundsFixture& f, const std::string& finger_tmp, const std::string& vein_tmp) {
  constexpr int kDevices = 6, kLines = 20;
  std::vector<std::string> sns, bodies;
  for (int d = 0; d < kDevices; ++d) {
    sns.push_back(fmt::format("RACE{:06}", d));
    f.add_device(sns.back());
    std::string body;
    for (int i = 0; i < kLines; ++i) {
      body += biodata_line("101", host::bioFinger, "1", "0", std::to_string(d * kLines + i), finger_tmp);
      body += "FVEIN PIN=101\tFID=" + std::to_string(d * kLines + i) + "\tIndex=0\tValid=1\tTmp=" + vein_tmp + "\n";
    }
    bodies.push_back(body);
  }
  std::vector<std::string> answers(kDevices);
  std::barrier start(kDevices);
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d)
    devices.emplace_back([&, d] {
      support::HttpClient client(f.port(), "127.0.0.1", std::chrono::seconds(60));
      start.arrive_and_wait();
      answers[d] = client.post("/vantic/cdata", "SN=" + sns[d] + "&table=OPERLOG&OpStamp=1", bodies[d]).body;
    });
  console_of([&] {
    for (auto& d : devices) d.join();
  });
  for (auto& a : answers) EXPECT_EQ(a, fmt::format("OK:{}\n", 2 * kLines));
}

}  // namespace

// Devices storing new rows of the same person at once never pass the bound
// together: the count and the insert share one write transaction.
TEST(TemplateBounds, DevicesAtOnceNeverPassTheRowBound) {
  BoundsFixture f("max_template_rows = 32\n");
  auto emp = f.add_employee("101");
  new_rows_at_once(f, "F", "V");
  auto count = [&](int64_t type) {
    return host::objects<host::BioData>(f.conn()).count({{"employee_id", emp.id}, {"bio_type", type}});
  };
  EXPECT_EQ(count(host::bioFinger), 32);
  EXPECT_EQ(count(host::bioVein), 32);
}

// All of a person's template rows together keep at most [users]
// max_person_template_chars of text, on every path: a record that would give
// the person more is refused with the path's answer and a console line, and
// its row stays as it was (the row bounds alone let one person keep 100 MB,
// which every download of that person read and sent whole). A person stored
// past the bound before it existed keeps taking changes that add nothing.
TEST(TemplateBounds, APersonsTemplateTextStopsAtTheBoundOnEveryPath) {
  for (const Path& p : paths()) {
    SCOPED_TRACE(p.what);
    BoundsFixture f("max_person_template_chars = 200\n");
    auto emp = f.add_employee("101");
    // A row of a type no path writes, holding most of what the person may keep.
    const auto other = f.add_template(emp, host::bioFaceVL, 0, "5", std::string(120, 'V'));
    size_t logged = 0;
    auto send = [&](const std::string& tmp, bool refused) {
      SCOPED_TRACE(tmp.substr(0, 1));
      const std::string console = console_of([&] { EXPECT_EQ(p.upload(f, tmp).body, p.answer); });
      EXPECT_EQ(console.find(p.console + "the person's templates would hold ") != std::string::npos, refused)
          << console;
      if (refused && p.logs_refusals()) {
        EXPECT_EQ(f.refusal_rows().size(), ++logged);
      }
    };
    auto path_template = [&] {
      for (const auto& r : f.templates(emp))
        if (r.id != other.id) return stored_template(r);
      return std::string("(no row)");
    };

    send(std::string(64, 'A'), false);
    send(std::string(100, 'B'), true);
    EXPECT_EQ(path_template(), std::string(64, 'A'));

    f.conn().exec("UPDATE vantic_biodata SET bio_tmp = :p1 WHERE id = :p2",
                  {Value(std::string(500, 'V')), Value(other.id)});
    send(std::string(64, 'C'), false);
    send(std::string(65, 'D'), true);
    EXPECT_EQ(path_template(), std::string(64, 'C'));
  }
}

// The members one upload brings to a row are held to the person's bound one
// by one, as if each came alone, on the path that stores them line by line
// and on the one that merges them into their row: the text may reach the
// bound exactly, the member that would pass it is refused while the others
// are stored, and a later member of the same upload takes the room a change
// freed.
TEST(TemplateBounds, MembersOfOneUploadReachThePersonsBoundExactly) {
  const std::string t0(50, 'A'), t1(60, 'B');
  host::Map full;
  full.set("0", Value(t0));
  full.set("1", Value(t1));
  const size_t bound = host::json_dump(Value(full)).size();
  struct Case {
    const char* what;
    std::function<std::string(const std::string& index, const std::string& tmp)> record;
    std::function<support::HttpResponse(BoundsFixture&, const std::string& body, int records)> upload;
    std::string refused;
  } cases[] = {
      {"operation log",
       [](const std::string& index, const std::string& tmp) {
         return biodata_line("101", host::bioFace, "0", index, "0", tmp);
       },
       [](BoundsFixture& f, const std::string& body, int) { return f.operlog(body); },
       "[*]BIODATA line 3 of OPR0000001 refused: the person's templates would hold"},
      {"access table",
       [](const std::string& index, const std::string& tmp) {
         return biodata_record("101", host::bioFace, "0", index, "0", tmp);
       },
       [](BoundsFixture& f, const std::string& body, int records) {
         return f.table("biodata", body, std::to_string(records));
       },
       "saveAccTableData biodata record 3 skipped: the person's templates would hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundsFixture f(fmt::format("max_person_template_chars = {}\n", bound));
    auto emp = f.add_employee("101");
    std::string console =
        console_of([&] { c.upload(f, c.record("0", t0) + c.record("1", t1) + c.record("2", "X"), 3); });
    EXPECT_NE(console.find(c.refused), std::string::npos) << console;
    auto rows = f.templates(emp);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bio_tmp.size(), bound);
    EXPECT_EQ(rows[0].bio_tmp, host::json_dump(Value(full)));

    console = console_of([&] { c.upload(f, c.record("0", "short") + c.record("2", "X"), 2); });
    EXPECT_EQ(console.find("refused"), std::string::npos) << console;
    EXPECT_EQ(console.find("skipped"), std::string::npos) << console;
    EXPECT_EQ(f.templates(emp)[0].bio_tmp, "{\"0\": \"short\", \"1\": \"" + t1 + "\", \"2\": \"X\"}");
  }
}

// Devices storing the same person's templates at once never pass the bound
// together: the person's text is counted in the write transaction of each
// row written.
TEST(TemplateBounds, DevicesAtOnceNeverPassThePersonsBound) {
  constexpr int64_t kBound = 3000;
  BoundsFixture f(fmt::format("max_person_template_chars = {}\nmax_template_rows = 1000\n", kBound));
  auto emp = f.add_employee("101");
  const std::string tmp(100, 'T');
  new_rows_at_once(f, tmp, tmp);
  size_t chars = 0;
  for (const auto& r : f.templates(emp)) chars += r.bio_tmp.size();
  EXPECT_LE(chars, static_cast<size_t>(kBound));
  // Full: not even the smaller kind of row (a fingerprint) fits any more.
  EXPECT_GT(chars + tmp.size(), static_cast<size_t>(kBound));
}

namespace {

// One device's download of a person (GET cdata with PIN), as text.
std::string download(BoundsFixture& f, const std::string& pin) {
  const auto r = f.get("cdata", "SN=" + std::string(kOperSn) + "&PIN=" + pin);
  EXPECT_EQ(r.status, 200);
  return host::decode_gb18030(r.body);
}

std::string face_row(size_t members, const std::string& tmp) {
  host::Map m;
  for (size_t i = 0; i < members; ++i) m.set(std::to_string(i), Value(tmp));
  return host::json_dump(Value(std::move(m)));
}

}  // namespace

// A download sends at most max_person_template_chars of a person's
// templates: one stored past it (before the bound) is sent in the order its
// rows were stored up to the row whose stored text is longer than what is
// left of the bound, with a console line; one within it is sent whole.
TEST(TemplateBounds, ADownloadSendsAtMostTheBoundOfAPersonsTemplates) {
  // The rows below hold 10, 98 and 49 characters; 80 of the face row's are
  // its templates'.
  BoundsFixture f("max_person_template_chars = 117\n");
  auto emp = f.add_employee("101");
  f.set_panel("fp_func_on", Value(1), kOperSn);
  f.set_panel("face_func_on", Value(1), kOperSn);
  const std::string a(40, 'A'), b(40, 'B'), c(40, 'C');
  f.add_template(emp, host::bioFinger, 1, "10", std::string(10, 'F'));
  f.add_template(emp, host::bioFace, 0, "5", "{\"0\": \"" + a + "\", \"1\": \"" + b + "\"}");
  const auto last = f.add_template(emp, host::bioFace, 1, "5", "{\"0\": \"" + c + "\"}");
  const std::string sent = "DATA USER PIN=101\tName=\tPasswd=\tGrp=1\tCard=\tTZ=0000000000000000\tPri=0\n"
                           "DATA FP PIN=101\tFID=1\tTMP=FFFFFFFFFF\n"
                           "DATA UPDATE FACE PIN=101\tFID=0\tSIZE=40\tValid=1\tTMP=" + a + "\n"
                           "DATA UPDATE FACE PIN=101\tFID=1\tSIZE=40\tValid=1\tTMP=" + b + "\n";
  std::string answer;
  std::string console = console_of([&] { answer = download(f, "101"); });
  EXPECT_EQ(answer, sent);
  EXPECT_NE(console.find(fmt::format("[*]Templates of PIN 101 for {} cut at template row {}: the templates from "
                                     "there on pass [users] max_person_template_chars (117)",
                                     kOperSn, last.id)),
            std::string::npos)
      << console;

  // A last row exactly as long as what is left: all of it.
  f.conn().exec("UPDATE vantic_biodata SET bio_tmp = :p1 WHERE id = :p2",
                {Value("{\"0\": \"" + std::string(18, 'C') + "\"}"), Value(last.id)});
  console = console_of([&] { answer = download(f, "101"); });
  EXPECT_EQ(answer, sent + "DATA UPDATE FACE PIN=101\tFID=0\tSIZE=18\tValid=1\tTMP=" + std::string(18, 'C') + "\n");
  EXPECT_EQ(console.find("cut at"), std::string::npos) << console;
}

// Four devices downloading at once a person stored past the bound (before
// the operator lowered it, or by an earlier build) raise the server's peak
// by little: a row's length is read before the row, and a row of more than
// four bytes for each character left of the bound is never read; the rows
// before it are sent.
// Rows of the most the row bounds allow (32 templates of 16 KiB kept as \u
// escapes, 3.1 MB a row), and one face row of 32 MiB: each download read
// each row whole (four at once of that one: 265 MiB), and sent nothing of it.
TEST(TemplateBounds, DownloadsAtOnceOfAPersonStoredPastTheBoundHoldLittle) {
  if (!support::kResidentSetCounts) GTEST_SKIP() << "the resident set says nothing under a sanitizer";
  const std::string small = face_row(2, std::string(1000, 'S'));
  struct Case {
    std::string what;
    int64_t bound;
    std::vector<std::string> rows;  // face rows in the order stored
    size_t sent;                    // face templates each download sends
  } cases[] = {
      {"rows the row bounds allow", 65536,
       {small, face_row(users::kMaxTemplateMembers, std::string(host::max_template_bytes(host::Settings()), '\x01'))}, 2},
      {"one row of 32 MiB", host::max_person_template_chars(host::Settings()), {small, face_row(1, std::string(32 << 20, 'T'))},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundsFixture f(fmt::format("max_person_template_chars = {}\n", c.bound));
    auto emp = f.add_employee("101");
    f.set_panel("face_func_on", Value(1), kOperSn);
    int64_t no = 0;
    for (const auto& row : c.rows) f.add_template(emp, host::bioFace, no++, "5", row);
    // A dozen of the rows the row bounds allow.
    if (c.rows.back().size() < (8u << 20))
      while (no < 13) f.add_template(emp, host::bioFace, no++, "5", c.rows.back());
    // Every loop has answered a request before the figure is taken.
    for (int i = 0; i < 8; ++i) download(f, "none");
    const long before = support::resident_kib();
    ASSERT_TRUE(support::reset_peak_resident());
    std::vector<std::thread> devices;
    std::vector<size_t> lines(4);
    const std::string console = console_of([&] {
      for (size_t d = 0; d < lines.size(); ++d)
        devices.emplace_back([&, d] {
          support::HttpClient client(f.port(), "127.0.0.1", std::chrono::seconds(120));
          const auto r = client.get("/vantic/cdata", "SN=" + std::string(kOperSn) + "&PIN=101");
          for (size_t at = r.body.find("DATA UPDATE FACE"); at != std::string::npos;
               at = r.body.find("DATA UPDATE FACE", at + 1))
            ++lines[d];
        });
      for (auto& d : devices) d.join();
    });
    const long rise = support::peak_resident_kib() - before;
    for (size_t n : lines) EXPECT_EQ(n, c.sent);
    EXPECT_NE(console.find("cut at template row"), std::string::npos) << console;
    EXPECT_LT(rise, 16 * 1024) << "peak rose by " << rise / 1024 << " MiB";
  }
}

namespace {

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string fp_line(const std::string& pin, size_t finger, const std::string& tmp) {
  return fmt::format("FP PIN={}\tFID={}\tSize={}\tValid=1\tTMP={}\n", pin, finger, tmp.size(), tmp);
}

}  // namespace

// A download holds a person to the bound in characters, the unit the
// uploads stored them by: a person within it in characters but past it in
// bytes (templates of two-byte characters) is sent whole; one past it in
// characters, stored before the bound, is sent up to the row that passes
// it, with the console line, whether that row had to be read to tell or
// its bytes alone told.
TEST(TemplateBounds, ADownloadHoldsAPersonToTheBoundInCharacters) {
  const std::string e60 = repeated("é", 60), u40 = repeated("ü", 40);
  struct Case {
    const char* what;
    std::vector<std::string> rows;  // fingerprint templates, in the order stored
    bool uploaded;                  // stored by FP lines, each accepted; seeded otherwise
    size_t sent;                    // rows sent before the cut, all when none
  } cases[] = {
      {"one row of 60 characters in 120 bytes", {e60}, true, 1},
      {"rows of 100 characters in 200 bytes, the bound exactly", {e60, u40}, true, 2},
      {"a last row one character past what is left", {e60, u40 + "x"}, false, 1},
      {"a last row of more than four bytes a character left", {e60, std::string(161, 'b')}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundsFixture f("max_person_template_chars = 100\n");
    auto emp = f.add_employee("101");
    f.set_panel("fp_func_on", Value(1), kOperSn);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      if (c.uploaded) {
        EXPECT_EQ(f.operlog(fp_line("101", i, c.rows[i])).body, "OK:1\n");
      } else {
        f.add_template(emp, host::bioFinger, static_cast<int64_t>(i), "10", c.rows[i]);
      }
    }
    const auto rows = f.templates(emp);
    ASSERT_EQ(rows.size(), c.rows.size());

    std::string expected = "DATA USER PIN=101\tName=\tPasswd=\tGrp=1\tCard=\tTZ=0000000000000000\tPri=0\n";
    for (size_t i = 0; i < c.sent; ++i) expected += fmt::format("DATA FP PIN=101\tFID={}\tTMP={}\n", i, c.rows[i]);
    std::string answer;
    const std::string console = console_of([&] { answer = download(f, "101"); });
    EXPECT_EQ(answer, expected);
    if (c.sent == c.rows.size()) {
      EXPECT_EQ(console.find("cut at"), std::string::npos) << console;
    } else {
      EXPECT_NE(console.find(fmt::format("[*]Templates of PIN 101 for {} cut at template row {}: the templates from "
                                         "there on pass [users] max_person_template_chars (100)",
                                         kOperSn, rows[c.sent].id)),
                std::string::npos)
          << console;
    }
  }
}

// With employee upload on, a record whose template alone passes the bound
// of the person it creates leaves nothing behind, on every record kind of
// multi-template rows and every route (the access tables through cdata and
// through querydata, where the members are merged into their rows once the
// body is read; the operation log, line by line): no person, no area
// membership, no template row, and a download of its PIN sends nothing;
// the good record after it in the same body is stored, with its person.
TEST(TemplateBounds, ARecordPastThePersonsBoundCreatesNoPerson) {
  struct Kind {
    const char* what;
    std::string table;   // none: operation-log lines
    std::string record;  // a format of {pin} and {tmp}
    std::string answer;  // to a body of two records
  } kinds[] = {
      {"facev7", "facev7", "facev7 pin={pin}\tfaceid=0\tvalid=1\tface={tmp}\n", "OK"},
      {"fvtemplate", "fvtemplate", "fvtemplate pin={pin}\tfingerid=1\tindex=0\ttemplate={tmp}\n", "fvtemplate=2"},
      {"biodata face", "biodata", "biodata pin={pin}\tno=0\tindex=0\tvalid=1\ttype=2\tmajorver=5\tminorver=0\ttmp={tmp}\n",
       "biodata=2"},
      {"biodata palm", "biodata", "biodata pin={pin}\tno=0\tindex=0\tvalid=1\ttype=8\tmajorver=5\tminorver=0\ttmp={tmp}\n",
       "biodata=2"},
      {"FACE line", "", "FACE PIN={pin}\tFID=0\tVALID=1\tTMP={tmp}\n", "OK:2\n"},
      {"FVEIN line", "", "FVEIN PIN={pin}\tFID=1\tIndex=0\tValid=1\tTmp={tmp}\n", "OK:2\n"},
      {"BIODATA line", "", "BIODATA PIN={pin}\tNo=0\tIndex=0\tValid=1\tType=2\tMajorVer=5\tMinorVer=0\tTmp={tmp}\n",
       "OK:2\n"},
  };
  BoundsFixture f("max_person_template_chars = 100\n");
  const std::string past(120, 'R'), within(20, 'G');
  auto memberships = [&] { return host::objects<host::EmployeeArea>(f.conn()).count(); };
  auto template_rows = [&] { return host::objects<host::BioData>(f.conn()).count(); };
  int pin = 7000;
  for (const Kind& k : kinds) {
    for (Caller caller : {Caller::cdata, Caller::querydata}) {
      if (k.table.empty() && caller == Caller::querydata) continue;
      SCOPED_TRACE(fmt::format("{} through {}", k.what, k.table.empty() ? "the operation log" : caller_name(caller)));
      const std::string refused = std::to_string(++pin), taken = std::to_string(++pin);
      const int64_t people = f.employees(), members = memberships(), rows = template_rows();
      auto record = [&](const std::string& p, const std::string& tmp) {
        return fmt::format(fmt::runtime(k.record), fmt::arg("pin", p), fmt::arg("tmp", tmp));
      };
      const std::string body = record(refused, past) + record(taken, within);
      const std::string console = console_of([&] {
        const auto r = k.table.empty() ? f.operlog(body) : f.table(k.table, body, "2", caller);
        EXPECT_EQ(r.body, k.answer);
      });
      const std::string line = k.table.empty()
                                   ? fmt::format("line 1 of {} refused: ", kOperSn)
                                   : fmt::format("saveAccTableData {} record 1 skipped: ", k.table);
      EXPECT_NE(console.find(line + "the person's templates would hold"), std::string::npos) << console;

      EXPECT_FALSE(f.employee(refused)) << console;
      const auto person = f.employee(taken);
      ASSERT_TRUE(person) << console;
      EXPECT_EQ(f.templates(*person).size(), 1u);
      EXPECT_EQ(f.employees(), people + 1);
      EXPECT_EQ(memberships(), members + 1);
      EXPECT_EQ(template_rows(), rows + 1);
      EXPECT_EQ(download(f, refused), "");
      EXPECT_TRUE(download(f, taken).starts_with("DATA USER PIN=" + taken + "\t"));
    }
  }
}

// The panel's face flags come from face records taken: one refused for the
// person's bound sets neither.
TEST(TemplateBounds, AFaceRecordRefusedSetsNoFaceFlag) {
  BoundsFixture f("max_person_template_chars = 100\n");
  f.set_panel("face_func_on", Value(int64_t{0}));
  f.set_panel("face_alg_ver", Value(""));
  const auto r = f.table("facev7", "facev7 pin=7101\tfaceid=0\tvalid=1\tface=" + std::string(120, 'R') + "\n");
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(f.panel().face_func_on, 0);
  EXPECT_EQ(f.panel().face_alg_ver, "");
  f.table("facev7", "facev7 pin=7101\tfaceid=0\tvalid=1\tface=" + std::string(20, 'G') + "\n");
  EXPECT_EQ(f.panel().face_func_on, 1);
  EXPECT_EQ(f.panel().face_alg_ver, "7");
}
