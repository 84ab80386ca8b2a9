// An HTTP reply as korvane's HTTP clients hand it on: status, status line, headers and body.
#pragma once

#include <map>
#include <string>

namespace korvane {

struct HttpReply {
  long status = 0;
  std::string status_text;                     // "500 Internal Server Error", when kept
  std::map<std::string, std::string> headers;  // names in lower case, of the last reply, when kept
  std::string body;

  // The value of a header by its lower-case name; empty when there is none.
  std::string Header(const std::string& lower_name) const;
};

}  // namespace korvane
