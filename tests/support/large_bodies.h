#pragma once
// The bodies that the large-body test and benchmark both send, and the
// probe device that measures what another device waits meanwhile.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/base/datetime.h"
#include "support/http_client.h"

namespace support::large_bodies {

inline constexpr int kPeople = 200;

inline std::string pin(int person) { return std::to_string(1001 + person); }

// Lines made by `line(i)` for i = 0, 1, ... as many as fit in `bytes`.
inline std::string lines_up_to(size_t bytes, const std::function<std::string(int)>& line) {
  std::string body;
  body.reserve(bytes);
  for (int i = 0;; ++i) {
    std::string next = line(i);
    if (body.size() + next.size() > bytes) return body;
    body += next;
  }
}

// Attendance lines of kPeople employees, one second apart from `first`,
// as many as fit in `bytes`.
inline std::string attendance_body(size_t bytes, const host::DateTime& first) {
  return lines_up_to(bytes, [&](int i) {
    return fmt::format("{}\t{}\t0\t1\t0\t0\n", pin(i % kPeople), host::strftime(first.plus_seconds(i)));
  });
}

// Operation-log USER lines, PINs counting up from `first_pin`, as many as
// fit in `bytes`, each person named "<name> <PIN>": each line makes an
// employee, or renames one the server knows under another name.
inline std::string user_lines(size_t bytes, int64_t first_pin, std::string_view name = "Person") {
  return lines_up_to(bytes, [&](int i) {
    const int64_t p = first_pin + i;
    return fmt::format("USER PIN={}\tName={} {}\tPri=0\tPasswd=\tCard={}\tGrp=1\tTZ=0000000000000000\tVerify=0\n",
                       p, name, p, 700000 + p);
  });
}

// Operation-log template lines of one kind ("FP", "FACE", "FVEIN" or
// "BIODATA") for people with PINs from `first_pin` on, as many as fit in
// `bytes`: each person gets the slots a device of that kind fills (ten
// fingers, twelve face slots, ten veins, one multi-biometric face), with
// templates of about the size a device sends.
inline std::string template_lines(size_t bytes, std::string_view kind, int64_t first_pin) {
  static const std::string fp(1200, 'F'), face(1600, 'A'), vein(1100, 'V'), bio(1200, 'B');
  return lines_up_to(bytes, [&](int i) -> std::string {
    if (kind == "FP")
      return fmt::format("FP PIN={}\tFID={}\tSize={}\tValid=1\tTMP={}\n", first_pin + i / 10, i % 10, fp.size(), fp);
    if (kind == "FACE")
      return fmt::format("FACE PIN={}\tFID={}\tSIZE={}\tVALID=1\tTMP={}\n", first_pin + i / 12, i % 12, face.size(),
                         face);
    if (kind == "FVEIN")
      return fmt::format("FVEIN PIN={}\tFID={}\tIndex=0\tValid=1\tSize={}\tTmp={}\n", first_pin + i / 10, i % 10,
                         vein.size(), vein);
    return fmt::format(
        "BIODATA PIN={}\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=5\tMinorVer=8\tFormat=0\tTmp={}\n",
        first_pin + i, bio);
  });
}

// One-line ATTLOG uploads of one device at a steady pace on a kept-alive
// connection, each a new punch of `who`: what another device waits while a
// large body is stored.
class Probe {
 public:
  Probe(unsigned short port, std::string sn, std::string who, std::chrono::milliseconds interval)
      : port_(port), sn_(std::move(sn)), who_(std::move(who)), interval_(interval) {}

  // Latencies in milliseconds of the uploads made while `busy()` held.
  std::vector<double> run(const std::function<bool()>& busy) {
    using Clock = std::chrono::steady_clock;
    HttpClient client(port_, "127.0.0.1", std::chrono::seconds(60));
    std::vector<double> ms;
    auto next = Clock::now();
    while (busy()) {
      const auto t = host::DateTime::make(2020, 1, 1).plus_seconds(++seconds_);
      const auto started = Clock::now();
      auto r = client.post("/vantic/cdata", fmt::format("SN={}&table=ATTLOG&Stamp=1", sn_),
                           fmt::format("{}\t{}\t0\t1\t0\t0\n", who_, host::strftime(t)));
      const auto took = Clock::now() - started;
      if (r.body != "OK:1\n") ++failures_;
      ms.push_back(std::chrono::duration<double, std::milli>(took).count());
      next = std::max(next + interval_, Clock::now());
      std::this_thread::sleep_until(next);
    }
    return ms;
  }
  // Uploads not answered "OK:1".
  int64_t failures() const { return failures_; }

 private:
  unsigned short port_;
  std::string sn_, who_;
  std::chrono::milliseconds interval_;
  int64_t seconds_ = 0;
  int64_t failures_ = 0;
};

}  // namespace support::large_bodies
