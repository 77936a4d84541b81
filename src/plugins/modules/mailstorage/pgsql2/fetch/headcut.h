// The fields a HEADER.FIELDS or HEADER.FIELDS.NOT section names, cut out of
// a stored header section in one pass over its bytes, written straight into
// the caller's buffer.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

class FieldCut {
 public:
  // upper: the names asked for, in upper case; inverse: keep the fields
  // not named instead (HEADER.FIELDS.NOT).
  FieldCut(std::vector<std::string> upper, bool inverse);

  // Appends to out the kept fields of the header section at the start of
  // header, in their stored order, joined by CR LF (no line end after the
  // last); answers whether any was kept. A field runs on over the lines
  // that start with a space or a tab and ends before the next line that
  // does not; the section ends at a line of blanks that starts with CR or
  // LF, or at the end of the text. A field is written as its name and value
  // trimmed of blanks, "name:" and, for a value, " value", a bare LF inside
  // either as CR LF. Lines before the first field and fields without a
  // colon are left out; names compare in ASCII case.
  bool Append(std::string_view header, std::string& out) const;

 private:
  bool Named(std::string_view name) const;
  void Put(std::string_view field, std::string& out, bool& any) const;

  std::vector<std::string> upper_;
  bool inverse_;
  // Without inverse: the bytes a named field's line may start with (both
  // cases), so that the other fields are passed by at their first byte.
  std::array<bool, 256> first_{};
  bool filter_ = false;
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
