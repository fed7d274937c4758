// Writing the block indexes. An index whose name exists already holds those very bytes (the name
// is their digest), so it is left as it is.
#include "delta_index.hpp"

#include <set>
#include <string>

#include "output_file.hpp"
#include "platform/platform.hpp"
#include "progress_bar.hpp"
#include "updater/block_index.hpp"

namespace kw::kwpack {

// Turns each large file of a release into a block index stored under its own digest, and later
// prices an update from two such indexes. write_delta_indexes adds up the sizes first, so a
// release without large files makes no folder, then handles file by file; a failure returns at
// once and leaves the indexes already written in place. Its map is keyed by the caller's pointers,
// which must stay valid while it is used. delta_cost gets both indexes back through read_index,
// which accepts only bytes that match their reference.
Result<DeltaRefs> write_delta_indexes(const std::filesystem::path& delta_dir,
                                      std::string_view base_url,
                                      const std::vector<const ClientFile*>& listed) {
  std::uint64_t total = 0;
  for (const ClientFile* file : listed)
    if (file->size >= delta_min_file_size) total += file->size;
  DeltaRefs refs;
  if (total == 0) return refs;
  if (Result<void> made = platform::create_directories(delta_dir); !made)
    return Failure{platform::path_to_utf8(delta_dir) + ": " + made.error()};
  ProgressBar bar("indexing", total);
  for (const ClientFile* file : listed) {
    if (file->size < delta_min_file_size) continue;
    bar.set_item(file->path);
    Result<BlockIndex> index = block_index_of_file(file->file);
    if (!index) return Failure{file->path + ": " + index.error()};
    // The file changed while it was read: its manifest entry would not match the index.
    if (index->file_size != file->size) return Failure{file->path + ": changed while it was read"};
    const std::string bytes = block_index_bytes(*index);
    platform::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    DeltaRef ref{"", bytes.size(), hash.finish()};
    const std::string name = sha256_hex(ref.sha256) + ".kwdx";
    const std::filesystem::path target = delta_dir / name;
    if (!platform::file_info(target)) {
      if (Result<void> written = write_file_replacing(target, bytes); !written)
        return Failure{platform::path_to_utf8(target) + ": " + written.error()};
    }
    // One slash is added here, so base_url must come without a final one.
    ref.url = std::string(base_url) + "/delta/" + name;
    refs[file] = std::move(ref);
    bar.advance(file->size);
  }
  return refs;
}

namespace {

// The index a reference names, in `dir` under the last part of its address, checked against
// the reference; of whatever file size its header names.
std::optional<BlockIndex> read_index(const std::filesystem::path& dir, const DeltaRef& ref) {
  const std::string_view url = ref.url;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole address is then the name.
  const std::string name(url.substr(url.rfind('/') + 1));
  if (name.empty()) return std::nullopt;
  Result<std::string> bytes = platform::read_file(dir / platform::path_from_utf8(name), ref.size);
  if (!bytes || bytes->size() != ref.size || bytes->size() < block_index_header_size)
    return std::nullopt;
  platform::Sha256 hash;
  hash.update(bytes->data(), bytes->size());
  if (hash.finish() != ref.sha256) return std::nullopt;
  // The file size is little-endian in bytes 16 to 23, so the loop starts at the highest: 00 00 10
  // and five more zeros give 0x100000, or 1048576.
  std::uint64_t file_size = 0;
  for (int i = 7; i >= 0; --i)
    file_size = file_size << 8 | static_cast<unsigned char>((*bytes)[16 + i]);
  Result<BlockIndex> index = parse_block_index(*bytes, file_size);
  if (!index) return std::nullopt;
  return std::move(*index);
}

}  // namespace

std::optional<std::uint64_t> delta_cost(const std::filesystem::path& old_delta_dir,
                                        const DeltaRef& old_ref,
                                        const std::filesystem::path& delta_dir,
                                        const DeltaRef& new_ref) {
  const std::optional<BlockIndex> old_index = read_index(old_delta_dir, old_ref);
  const std::optional<BlockIndex> new_index = read_index(delta_dir, new_ref);
  // Hashes of blocks of different sizes cover different stretches of a file and cannot be
  // compared.
  if (!old_index || !new_index || old_index->block_size != new_index->block_size)
    return std::nullopt;
  const std::set<std::uint64_t> held(old_index->strong.begin(), old_index->strong.end());
  // The new index itself is fetched too. With an index of 5000 bytes and new blocks of 1000, 1000
  // and 400 bytes, of which only the first is held, the cost is 5000 + 1000 + 400 = 6400.
  std::uint64_t cost = new_ref.size;
  for (std::size_t i = 0; i < new_index->block_count(); ++i)
    if (!held.contains(new_index->strong[i])) cost += new_index->block_length(i);
  return cost;
}

}  // namespace kw::kwpack
