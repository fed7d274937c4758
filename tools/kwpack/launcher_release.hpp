// kwpack check of the launcher's own release: the version record launchers read at every start
// (version.json) and the build it names, judged as their self-update judges them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/http.hpp"
#include "updater/minisign.hpp"

namespace kw::kwpack {

struct LauncherFindings {
  std::vector<std::string> problems;
  std::vector<std::string> notes;  // what was checked, and what could not be
  std::vector<std::string> urls;   // the addresses asked
  std::uint64_t bytes_read = 0;
};

// The record at `record_url`: readable, its build at an https address (the record's url, else the
// build's default launcher_url), of the size the record gives, an executable, and signed by one
// of `keys` for the record's version (not checked when `keys` is empty).
LauncherFindings check_launcher_release(const HttpAgent& agent, const std::string& record_url,
                                        const std::vector<minisign::PublicKey>& keys);

}  // namespace kw::kwpack
