// A new access panel's conversation with the server, end to end.
#include "access/fixture.h"

using host::Value;

TEST(AccConversation, NewPanelRegistersIsApprovedAndUploadsOnce) {
  // Employee upload is enabled, so the panel's user lines create employees.
  support::ServerFixture f("[comm]\nenable_employee_upload = 1\n");
  const std::string sn = "PANEL00001";

  // A serial without an approved row is refused on its first poll.
  EXPECT_EQ(f.get("cdata", "SN=" + sn + "&options=all&pushver=2.4.1").body, "Not Authorized");
  // Waiting, it is refused as its polls are: it keeps its records until approved.
  EXPECT_EQ(f.post("cdata", "SN=" + sn + "&table=tabledata&tablename=user&count=1", "user pin=1\n").body,
            "UNKNOWN Device");
  // The operator approves the panel, as an access panel, with one update.
  f.conn().exec("UPDATE vantic_terminal SET area_id = " + host::placeholder(1) + ", product_type = 5 WHERE sn = " +
                    host::placeholder(2),
                {Value(f.ordinary_area()), Value(sn)});
  // Dropping the cached record makes the next request read the updated row instead of the record
  // cached before the update.
  f.host().devices().erase(sn);

  std::string users, fingers, faces, events;
  // Three people, PINs 11 to 13, each with one user line, one fingerprint template and one face
  // template.
  for (int pin = 11; pin <= 13; ++pin) {
    const std::string p = std::to_string(pin);
    users += "user pin=" + p + "\tname=Person " + p + "\tpassword=\tcardno=\tgroup=1\tprivilege=0\tverify=0\n";
    fingers += "templatev10 pin=" + p + "\tfingerid=1\tsize=8\tvalid=1\ttemplate=QUFBQUFBQUE=\n";
    faces += "facev7 pin=" + p + "\tfaceid=0\tvalid=1\tsize=8\tface=RkFDRUZBQ0U=\n";
  }
  // Twenty events that cycle over PINs 11, 12 and 13; the minute is padded to two digits, so i = 5
  // gives "08:05:00". Each line ends with "\r\n".
  for (int i = 0; i < 20; ++i)
    events += "transaction pin=" + std::to_string(11 + i % 3) + "\ttime=2024-03-15 08:" + (i < 10 ? "0" : "") +
              std::to_string(i) + ":00\tevent=0\tverifytype=1\tinoutstatus=0\r\n";

  auto table = [&](const std::string& name, const std::string& body, int count) {
    return f.post("cdata", "SN=" + sn + "&table=tabledata&tablename=" + name + "&count=" + std::to_string(count), body)
        .body;
  };
  // The second round resends the same bodies. The counts stay the same, so nothing is stored
  // twice, and no PIN is recorded as unregistered.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first upload" : "same bodies again");
    EXPECT_EQ(table("user", users, 3), "user=3");
    EXPECT_EQ(table("templatev10", fingers, 3), "templatev10=3");
    // The facev7 table is answered with "OK", not with its count.
    EXPECT_EQ(table("facev7", faces, 3), "OK");
    EXPECT_EQ(table("transaction", events, 20), "transaction=20");
    EXPECT_EQ(host::objects<host::Employee>(f.conn()).count(), 3);
    EXPECT_EQ(host::objects<host::BioData>(f.conn()).count({{"bio_type", Value(host::bioFinger)}}), 3);
    EXPECT_EQ(host::objects<host::BioData>(f.conn()).count({{"bio_type", Value(host::bioFace)}}), 3);
    EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), 20);
    EXPECT_EQ(host::objects<host::Unregister>(f.conn()).count(), 0);
  }
  for (int pin = 11; pin <= 13; ++pin)
    EXPECT_EQ(host::objects<host::Employee>(f.conn()).get({{"emp_code", Value(std::to_string(pin))}}).first_name,
              "Person " + std::to_string(pin));
  // The template tables set the panel's algorithm versions from their names: templatev10 gives
  // "10", and facev7 gives "7" and turns the face function on.
  auto panel = *f.cached(sn);
  EXPECT_EQ(panel.fp_alg_ver, "10");
  EXPECT_EQ(panel.face_alg_ver, "7");
  EXPECT_EQ(panel.face_func_on, 1);
}
