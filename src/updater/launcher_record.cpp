// The launcher version record, version numbers and the signature of a published build.
#include "updater/launcher_record.hpp"

#include <kw/version.hpp>

#include <limits>

#include "updater/json_reader.hpp"

namespace kw {

namespace {

// Spelled out instead of std::isspace, whose answer depends on the locale and which must not be
// given a negative char.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The record's signature, checked over the build by `verify`, must name the record's version;
// `newer`: and one newer than this build's own.
template <class Verify>
Result<void> check_signature(const minisign::PublicKey& key, const Info& info, bool newer,
                             const Verify& verify) {
  // read_info accepts a record without a signature and leaves the field empty, so an unsigned
  // record is refused only here.
  if (info.signature.empty()) return Failure{"no signature in the version record"};
  auto signature = minisign::parse_signature(info.signature);
  if (!signature) return Failure{signature.error()};
  // The trusted comment is consulted only after this succeeds, so no version is taken from a
  // signature that failed to verify.
  if (Result<void> verified = verify(key, *signature); !verified) return verified;
  const std::optional<std::string_view> signed_version =
      minisign::trusted_comment_field(signature->trusted_comment, "version");
  if (!signed_version) return Failure{"the signature names no version"};
  // The names are compared as text: "v1.2.0" and "1.2.0" do not match here, though both parse to
  // 1, 2, 0.
  if (*signed_version != info.version || (newer && !is_newer_launcher_version(*signed_version)))
    return Failure{"the signature is for version " + std::string(*signed_version) +
                   ", the record says " + info.version};
  return {};
}

}  // namespace

Result<Info> read_info(std::string_view text) {
  Info info;
  Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_object(root, "launcher version record", [&](json::ObjectReader& r) {
      r.require("version", info.version);
      r.field("url", info.url);
      r.field("signature", info.signature);
      r.field("size", info.size);
    });
  });
  if (!read) return Failure{read.error()};
  return info;
}

Result<void> check_launcher_signature(const minisign::PublicKey& key, const Info& info,
                                      const std::filesystem::path& file) {
  // With `newer` set, a build of the running version is refused just like an older one.
  return check_signature(key, info, true,
                         [&](const minisign::PublicKey& k, const minisign::Signature& s) {
                           return minisign::verify_file(k, s, file);
                         });
}

Result<void> check_published_launcher(const minisign::PublicKey& key, const Info& info,
                                      std::string_view bytes) {
  return check_signature(key, info, false,
                         [&](const minisign::PublicKey& k, const minisign::Signature& s) {
                           return minisign::verify_data(k, s, bytes);
                         });
}

// Spaces go before the "v", so " v1.2" gives 1, 2, 0, while in "v 1.2" the space left behind makes
// the first part 0.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  // Runs once more than there are dots: empty text still gives a part, and "1..2" gives 1, 0, 2.
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t number = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, as unsigned overflow would wrap silently. At
      // 1844674407370955161 a next digit 5 just fits, giving the 64-bit maximum; a 6 lowers the
      // bound to 1844674407370955160 and is rejected.
      if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        number = 0;  // too big for 64 bits counts as no number
        break;
      }
      number = number * 10 + digit;
    }
    parts.push_back(number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  while (parts.size() < 3) parts.push_back(0);
  return parts;
}

bool is_newer_launcher_version(std::string_view published) {
  // Element by element; on an equal beginning the longer list is greater.
  return parse_version_parts(published) > parse_version_parts(launcher_version);
}

}  // namespace kw
