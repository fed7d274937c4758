// The conditional request names the version in the form the record holds it: an ETag (always
// quoted) in If-None-Match, a Last-Modified date in If-Modified-Since. Only 304 confirms; any
// other answer is dropped at its head, and the attempt then fetches the file as it would anyway.
#include "updater/complete_part.hpp"

#include <vector>

#include "platform/platform.hpp"
#include "updater/file_hash.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

class StatusOnly final : public HttpBodyHandler {
 public:
  bool on_response(const HttpResponseHead& head) override {
    status_ = head.status;
    return false;
  }
  bool on_body(const char*, std::size_t) override { return false; }
  long status() const { return status_; }

 private:
  long status_ = 0;
};

bool server_still_has(const HttpAgent& agent, const std::string& url,
                      const std::string& validator) {
  if (validator.empty()) return false;  // a server that names no version cannot confirm one
  const bool etag = validator.starts_with('"');
  const std::vector<HttpHeader> headers = {
      {etag ? "If-None-Match" : "If-Modified-Since", validator}};
  StatusOnly answer;
  const HttpStreamResult result = http_get_stream(agent, url, headers, answer);
  return !result.error && answer.status() == 304;
}

}  // namespace

Result<platform::Sha256> hash_of_part_file(const fs::path& client_dir, const fs::path& part,
                                           std::uint64_t length) {
  platform::Sha256 hash;
  auto file = platform::File::open_below(client_dir, part, platform::File::Mode::read);
  if (!file) return Failure{file.error()};
  if (auto read = hash_file_prefix(*file, length, hash); !read) return Failure{read.error()};
  return hash;
}

bool part_needs_only_rename(const fs::path& client_dir, const HttpAgent& agent,
                            const DownloadJob& job, const PartRecord& expected,
                            const fs::path& part, const std::optional<platform::FileInfo>& info) {
  if (!info) return false;
  const auto on_disk = read_part_record(client_dir, part);
  if (!on_disk || on_disk->url != expected.url || on_disk->size != expected.size ||
      on_disk->xz != expected.xz)
    return false;
  if (job.size != 0 && info->length != job.size) return false;
  if (job.part_checked) return true;
  if (!job.sha256)
    return on_disk->complete && server_still_has(agent, expected.url, on_disk->validator);
  auto hash = hash_of_part_file(client_dir, part, info->length);
  if (!hash || hash->finish() != *job.sha256) return false;
  // Cut off in the flush, the bytes may not all be on the disk yet.
  auto file = platform::File::open_below(client_dir, part, platform::File::Mode::append);
  return file && file->sync() && file->close();
}

}  // namespace kw
