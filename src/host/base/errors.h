#pragma once
// The failures the host raises. Each carries a short kind name so a console
// report can say what went wrong without a stack trace.
#include <stdexcept>
#include <string>

namespace host {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "Error"; }
};

// A lookup that expected one row (or one record) found none.
class ObjectDoesNotExist : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ObjectDoesNotExist"; }
};

// A lookup that expected one row found several.
class MultipleObjectsReturned : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "MultipleObjectsReturned"; }
};

// A value that cannot be read as the type asked for (integer, number, date-time).
class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

// A value past a bound on what a device may make the server keep (a
// column's width, a template's size): its record is refused for its
// content, and nothing stored changes.
class PastBound : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "PastBound"; }
};

// A missing entry: a setting read without default, a dictionary key.
class KeyError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "KeyError"; }
};

// Bytes that are not valid in the encoding asked for.
class EncodingError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "EncodingError"; }
};

// The database refused a statement. The text is the database's own message,
// never the bound values.
class DatabaseError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "DatabaseError"; }
};

// A file or folder operation failed, or a name was refused by the file-name guard.
class FileError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "FileError"; }
};

// A stop signal came while the server was starting: it ends there, after
// the work that was under way (an upgrade's step) was committed.
class StopRequested : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "StopRequested"; }
};

// The kind name of any exception, for console reports.
inline const char* error_kind(const std::exception& e) {
  if (auto* h = dynamic_cast<const Error*>(&e)) return h->kind();
  return "Exception";
}

}  // namespace host
