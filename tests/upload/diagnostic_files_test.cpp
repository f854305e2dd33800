// Diagnostic files stay bounded: each line cut to its first 1 KB with a
// marker, each file stopped at [files] max_log_file_bytes; a link planted
// in place of one is not followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/base/datetime.h"
#include "host/base/text.h"
#include "host/files/files.h"
#include "support/server_fixture.h"
#include "support/console_capture.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string printed_by(const std::function<void()>& f) {
  return support::stdout_of(f);
}

}  // namespace

TEST(DiagnosticFiles, LinesAreCutToTheirFirstKilobyte) {
  const std::string kilo(1024, 'k'), marker(host::kCutMarker);
  // U+00E9 is two bytes in UTF-8; one straddling the cut goes whole.
  const std::string straddling = std::string(1023, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    const char* what;
    std::string text, stored;
  } cases[] = {
      {"short line", "one line", "one line"},
      {"exactly 1 KB", kilo, kilo},
      {"longer line", kilo + "more", kilo + marker},
      {"each line of a text", kilo + "x\nshort\n" + kilo + "y", kilo + marker + "\nshort\n" + kilo + marker},
      {"no character split", straddling, std::string(1023, 'a') + marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::temp_directory_path() / ("tg-diag-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    host::Files files(dir.string());
    files.tempFile("logs_exception_D1.txt", c.text);
    EXPECT_EQ(read(dir / "logs_exception_D1.txt"), c.stored);
    fs::remove_all(dir);
  }
}

// A device keeps sending an unreadable attendance line, each time 300 KB:
// the exception file stops at its bound, and the console says so once.
TEST(DiagnosticFiles, FilesStopGrowingAtTheirBound) {
  support::ServerFixture f("[files]\nmax_log_file_bytes = 8192\n");
  f.add_device("DIAGFILE01");
  const std::string junk(300 * 1024, 'j');
  const std::string out = printed_by([&] {
    for (int upload = 0; upload < 10; ++upload) f.post("cdata", "SN=DIAGFILE01&table=ATTLOG", junk + "\n");
  });
  const fs::path file = fs::path(f.host().files.folder()) / "logs_exception_DIAGFILE01.txt";
  const std::string stored = read(file);
  EXPECT_LE(stored.size(), 8192u);
  // Every upload's entry fits in 1 KB and its marker, so seven fit.
  EXPECT_GE(stored.size(), 7 * 1024u);
  EXPECT_EQ(stored.find(std::string(1100, 'j')), std::string::npos);
  const std::string told = "[*]Diagnostic file logs_exception_DIAGFILE01.txt reached its bound of 8192 bytes";
  ASSERT_NE(out.find(told), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.find(told, out.find(told) + 1), std::string::npos) << "told more than once";

  // Another file of the same device still takes lines.
  const std::string invalid = "123\t2024-03-05 07:00:01\t0\t3\t123\t255";
  f.post("cdata", "SN=DIAGFILE01&table=ATTLOG", invalid + "\n");
  bool found = false;
  for (auto& entry : fs::directory_iterator(f.host().files.folder()))
    if (entry.path().filename().string().starts_with("logs_invalid_DIAGFILE01_"))
      found = read(entry.path()) == invalid;
  EXPECT_TRUE(found);
}

// A link planted in place of a diagnostic file, or of the punch archive's
// folder or file, is not followed: the text is dropped with a console line
// and the upload goes on as without it.
TEST(DiagnosticFiles, PlantedLinksAreNotFollowed) {
  const std::string sn = "DIAGLINK01";
  const std::string month = host::strftime(host::DateTime::now(), "%Y%m");
  const std::string invalid = "123\t2024-03-05 07:00:01\t0\t3\t123\t255\n";
  const std::string punch = "123\t2024-03-05 07:00:02\t0\t1\n";
  struct Case {
    const char* what;
    fs::path link;  // below the test folder, pointing outside
    bool to_file;   // the link stands for the file itself
    std::string body;
  } cases[] = {
      {"ignored-line file", "logs/logs_invalid_" + sn + "_" + month + ".txt", true, invalid + punch},
      {"parse-failure file", "logs/logs_exception_" + sn + ".txt", true, "not a punch\n"},
      {"punch archive folder", "files/transactions", false, punch},
      {"punch archive file", "files/transactions/" + sn + ".txt", true, punch},
  };
  const fs::path config = fs::temp_directory_path() / ("tg-diag-links-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(config) << "[SYS]\nSAVE_PUNCH = 1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the upload answers with nothing planted.
    std::string expected;
    {
      support::ServerFixture clean("CONFIG_FILE = \"" + config.string() + "\"\n");
      clean.add_device(sn);
      expected = clean.post("cdata", "SN=" + sn + "&table=ATTLOG", c.body).body;
    }
    support::ServerFixture f("CONFIG_FILE = \"" + config.string() + "\"\n");
    f.add_device(sn);
    const fs::path dir = f.test_host().dir();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "keep";
    const fs::path link = dir / c.link;
    fs::create_directories(link.parent_path());
    fs::remove_all(link);
    if (c.to_file)
      fs::create_symlink(outside / "victim", link);
    else
      fs::create_directory_symlink(outside, link);

    std::string answer;
    const std::string out = printed_by([&] { answer = f.post("cdata", "SN=" + sn + "&table=ATTLOG", c.body).body; });
    EXPECT_EQ(answer, expected);
    EXPECT_NE(out.find("refused link in a file store: " + link.string()), std::string::npos) << out;
    EXPECT_EQ(read(outside / "victim"), "keep");
    std::vector<fs::path> under_outside;
    for (auto& entry : fs::directory_iterator(outside)) under_outside.push_back(entry.path());
    EXPECT_EQ(under_outside, std::vector<fs::path>{outside / "victim"});
    EXPECT_TRUE(fs::is_symlink(link));
  }
  fs::remove(config);
}
