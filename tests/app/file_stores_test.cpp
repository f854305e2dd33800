// The file stores over the real server: user, biometric, access-event and
// attendance photos, files uploaded for a command and fingerprint images.
// A symbolic link planted below a store's folder is refused and nothing is
// written or made through it; part files a crash left are removed at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "host/base/codec.h"
#include "host/devices/commands.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/store/schema.h"
#include "support/console_capture.h"
#include "support/file_reads.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;
using support::ServerFixture;

namespace {

constexpr std::string_view kSn = "STORE0001";
const std::string kPhoto = std::string("\xff\xd8\xff\xe0 photo\0bytes", 16);

// Every entry below `p`, folders and links included, without following links.
std::vector<fs::path> entries_under(const fs::path& p) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return out;
  for (auto& e : fs::recursive_directory_iterator(p)) out.push_back(e.path());
  return out;
}

std::string tabledata(std::string_view table) {
  return "SN=" + std::string(kSn) + "&table=tabledata&tablename=" + std::string(table) + "&count=1";
}

class StoreServer : public ServerFixture {
 public:
  explicit StoreServer(std::string_view toml = "") : ServerFixture(toml) {
    add_device(std::string(kSn));
    host::Employee e;
    e.emp_code = "101";
    host::objects<host::Employee>(conn()).insert(e);
    host::add_employee_area(conn(), e.id, ordinary_area());
  }
  fs::path dir() { return test_host().dir(); }
  fs::path photos() { return dir() / "photos"; }
  fs::path upload() { return dir() / "files" / "upload"; }

  // One upload to a store: the answer and the console.
  std::pair<std::string, std::string> send(std::string_view store) {
    testing::internal::CaptureStdout();
    const std::string answer = send_quietly(store);
    return {answer, testing::internal::GetCapturedStdout()};
  }

 private:
  std::string send_quietly(std::string_view store) {
    const std::string content = host::b64encode(kPhoto);
    if (store == "userpic")
      return post("cdata", tabledata("userpic"), "userpic pin=101\tfilename=101.jpg\tsize=16\tcontent=" + content + "\n")
          .body;
    if (store == "biophoto")
      return post("cdata", tabledata("biophoto"), "biophoto pin=101\tfilename=face.jpg\tcontent=" + content + "\n")
          .body;
    if (store == "operlog")
      return post("cdata", "SN=" + std::string(kSn) + "&table=OPERLOG",
                  "USERPIC PIN=101\tFileName=101.jpg\tSize=16\tContent=" + content + "\n")
          .body;
    if (store == "operlog biophoto")
      return post("cdata", "SN=" + std::string(kSn) + "&table=OPERLOG",
                  "BIOPHOTO PIN=101\tFileName=9_1.jpg\tType=9\tSize=16\tContent=" + content + "\n")
          .body;
    if (store == "accphoto")
      return post("cdata", tabledata("ATTPHOTO"), "filename=door.jpg\tcontent=" + content + "\n").body;
    if (store == "attphoto")
      return post("cdata", "SN=" + std::string(kSn) + "&table=ATTPHOTO",
                  "PIN=20240315083000-101.jpg\nCMD=uploadphoto" + std::string(1, '\0') + kPhoto)
          .body;
    if (store == "fdata")
      return post("fdata", "SN=" + std::string(kSn),
                  "PIN=20240315083000-101.jpg\nCMD=uploadphoto" + std::string(1, '\0') + kPhoto)
          .body;
    if (store == "getfile") {
      const host::Terminal d = host::load_device(conn(), std::string(kSn));
      const int64_t id = host::saveCmd(conn(), d.id, "GetFile /mnt/abc.txt");
      return post("devicecmd", "SN=" + std::string(kSn),
                  "ID=" + std::to_string(id) + "&Return=3&CMD=GetFile&FILENAME=abc.txt&Content=abc")
          .body;
    }
    return post("cdata", "SN=" + std::string(kSn) + "&table=fingerimage&PIN=101&FID=1&FPImage=x_finger.bmp", kPhoto)
        .body;
  }
};

// Plants the part files `left` and the other files `kept`, and a link in
// `linking` to the test's "outside" folder; starts a host on `settings` and
// checks that exactly the part files went. What the start printed.
std::string sweep_at_start(StoreServer& f, const std::vector<fs::path>& left, const std::vector<fs::path>& kept,
                           const fs::path& linking, const host::Settings& settings) {
  for (auto& p : left) std::ofstream(p) << "cut off";
  for (auto& p : kept) {
    fs::create_directories(p.parent_path());
    if (!fs::exists(p)) std::ofstream(p) << "whole";
  }
  fs::create_directory_symlink(f.dir() / "outside", linking / "linked");
  const std::string console = support::stdout_of([&] { host::Host restarted(settings); });
  for (auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  return console;
}

}  // namespace

TEST(FileStores, PlantedLinksAreRefused) {
  const std::string sn(kSn);
  struct Case {
    std::string store;
    fs::path link;  // below the test folder, pointing outside
    bool to_file;   // the link stands for the target file itself
    std::string answer;
  } cases[] = {
      {"userpic", "photos/userpic", false, "userpic=1"},
      {"userpic", "photos/userpic/" + sn + "/101", false, "userpic=1"},
      {"userpic", "photos/userpic/" + sn + "/101/101.jpg", true, "userpic=1"},
      {"operlog", "photos/userpic/" + sn, false, "OK:1\n"},
      {"biophoto", "photos/biophoto/" + sn, false, "biophoto=1"},
      {"biophoto", "photos/biophoto/" + sn + "/101/face.jpg", true, "biophoto=1"},
      {"accphoto", "photos/accphoto/" + sn, false, "ATTPHOTO=1"},
      {"accphoto", "photos/accphoto/" + sn + "/door.jpg", true, "ATTPHOTO=1"},
      {"attphoto", "photos/attphoto/" + sn + "/202403", false, "OK\n"},
      {"attphoto", "photos/attphoto/" + sn + "/202403/20240315083000-101.jpg", true, "OK\n"},
      // A file result is answered as a failure of the server: the device
      // sends it again, and it is stored once the link is gone.
      {"getfile", "files/upload", false, "Server Error"},
      {"getfile", "files/upload/" + sn, false, "Server Error"},
      {"getfile", "files/upload/" + sn + "/{id}_abc.txt", true, "Server Error"},
      {"fpimage", "files/upload/" + sn + "/fpimage", false, "ERROR\n"},
      {"fpimage", "files/upload/" + sn + "/fpimage/101-1/finger.bmp", true, "ERROR\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.store + " " + c.link.string());
    StoreServer f;
    const fs::path outside = f.dir() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "keep";
    fs::path link = f.dir() / c.link;
    if (link.filename().string().starts_with("{id}_"))
      link.replace_filename(std::to_string(host::saveCmd(f.conn(), host::load_device(f.conn(), sn).id, "INFO") + 1) +
                            "_abc.txt");
    fs::create_directories(link.parent_path());
    if (c.to_file)
      fs::create_symlink(outside / "victim", link);
    else
      fs::create_directory_symlink(outside, link);

    auto [answer, console] = f.send(c.store);
    EXPECT_EQ(answer, c.answer);
    EXPECT_NE(console.find("refused link in a file store"), std::string::npos) << console;
    EXPECT_EQ(entries_under(outside), std::vector<fs::path>{outside / "victim"});
    EXPECT_EQ(support::read_bytes(outside / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A photo past [files] max_photo_bytes is refused for its content on every
// path that stores one, acknowledged, and named on the console at DEBUG 0,
// as a template past its bound is: the operator learns why photos are
// missing without turning on the debug lines.
TEST(FileStores, PhotosPastTheSizeBoundAreNamedOnTheConsole) {
  StoreServer f("[files]\nmax_photo_bytes = 15\n");  // the photo is 16 bytes
  const std::pair<std::string, std::string> cases[] = {
      {"userpic", "userpic=1"},      {"biophoto", "biophoto=1"}, {"operlog", "OK:1\n"}, {"operlog biophoto", "OK:1\n"},
      {"accphoto", "ATTPHOTO=1"},    {"attphoto", "OK\n"},        {"fdata", "OK\n"},
  };
  for (auto& [store, expected] : cases) {
    SCOPED_TRACE(store);
    auto [answer, console] = f.send(store);
    EXPECT_EQ(answer, expected);
    EXPECT_NE(console.find("photo larger than [files] max_photo_bytes (15)"), std::string::npos) << console;
  }
  EXPECT_TRUE(support::regular_files(f.photos()).empty());
}

TEST(FileStores, PartFilesLeftByACrashGoAtStart) {
  StoreServer f;
  const std::string sn(kSn);
  // Each store writes once, so its folders exist as a crash leaves them.
  for (auto store : {"userpic", "biophoto", "accphoto", "attphoto", "getfile", "fpimage"})
    EXPECT_TRUE(f.send(store).second.find("refused") == std::string::npos) << store;
  const std::vector<fs::path> left = {
      f.photos() / "userpic" / sn / "101" / ".101.jpg.part140234-7",
      f.photos() / "userpic" / sn / "101" / "101.jpg.part140234-8",  // as earlier builds named them
      f.photos() / "biophoto" / sn / "101" / ".face.jpg.part1-2",
      f.photos() / "accphoto" / sn / ".door.jpg.part1-3",
      f.photos() / "attphoto" / sn / "202403" / ".20240315083000-101.jpg.part9-9",
      f.upload() / sn / ".1_abc.txt.part5-1",
      f.upload() / sn / "fpimage" / "101-1" / ".finger.bmp.part5-2",
  };
  const std::vector<fs::path> kept = {
      f.photos() / "userpic" / sn / "101" / "101.jpg",
      f.upload() / sn / "fpimage" / "101-1" / "finger.bmp",
      f.upload() / sn / "7_report.part1-2",       // a device's own file name
      f.photos() / "userpic" / sn / "notes.part1-2",  // no photo name before ".part"
      f.dir() / "logs" / ".x.txt.part1-2",            // not a store's folder
      f.dir() / "outside" / ".a.jpg.part1-2",         // reached only through a link
  };
  const std::string console = sweep_at_start(f, left, kept, f.photos() / "biophoto" / sn, f.host().settings);
  EXPECT_NE(console.find("removed 7 part files"), std::string::npos) << console;
}

// Builds of an earlier schema named part files "<name>.part<n>-<n>". In the
// upload area a device's own file may carry such a name, so that form goes
// on the start that upgrades a database of those builds, with the current
// form, and nothing else does.
TEST(FileStores, PartFilesOfEarlierBuildsGoWhenTheirDatabaseIsUpgraded) {
  StoreServer f;
  const std::string sn(kSn);
  for (auto store : {"getfile", "fpimage", "userpic"})
    EXPECT_TRUE(f.send(store).second.find("refused") == std::string::npos) << store;
  const std::vector<fs::path> left = {
      f.upload() / sn / ".1_abc.txt.part5-1",
      f.upload() / sn / "1_abc.txt.part140234-9",
      f.upload() / sn / "fpimage" / "101-1" / "finger.bmp.part5-2",
      f.upload() / sn / "fpimage" / "101-1" / ".finger.bmp.part5-3",
      f.photos() / "userpic" / sn / "101" / "101.jpg.part140234-8",
  };
  const std::vector<fs::path> kept = {
      f.upload() / sn / "fpimage" / "101-1" / "finger.bmp",
      f.upload() / sn / "7_report.part12",
      f.upload() / sn / "7_report.part-2",
      f.upload() / sn / "7_report.part1-",
      f.upload() / sn / "7_report.partx-2",
      f.upload() / sn / ".part1-2",
      f.upload() / sn / "7_report.part1-2.txt",
      f.dir() / "logs" / "x.txt.part1-2",     // not a store's folder
      f.dir() / "outside" / "a.txt.part1-2",  // reached only through a link
  };
  host::Database::Config earlier;
  earlier.path = (f.dir() / "earlier.db").string();
  {
    host::Database db(earlier);
    host::migrate(db.conn(), 5);
  }
  host::Settings settings = f.host().settings;
  settings.set_in("database", "path", host::Value(earlier.path));
  const std::string console = sweep_at_start(f, left, kept, f.upload() / sn, settings);
  EXPECT_NE(console.find("removed 5 part files"), std::string::npos) << console;
}

// A person's changed biometric photo replaces the stored one, also where
// the upload may not create people.
TEST(FileStores, ChangedBiometricPhotoReplacesTheStoredOne) {
  StoreServer f;
  const fs::path stored = f.photos() / "biophoto" / std::string(kSn) / "101" / "face.jpg";
  for (std::string photo : {"first photo", "second photo", "second photo"}) {
    SCOPED_TRACE(photo);
    auto r = f.post("cdata", tabledata("biophoto"),
                    "biophoto pin=101\tfilename=face.jpg\tcontent=" + host::b64encode(photo) + "\n");
    EXPECT_EQ(r.body, "biophoto=1");
    EXPECT_EQ(support::read_bytes(stored), photo);
  }
  EXPECT_EQ(support::regular_files(f.photos()).size(), 1u);
}
