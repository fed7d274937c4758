// Writing the block indexes. An index whose name exists already holds those very bytes (the name
// is their digest), so it is left as it is.
#include "delta_index.hpp"

#include "output_file.hpp"
#include "platform/platform.hpp"
#include "progress_bar.hpp"
#include "updater/block_index.hpp"

namespace kw::kwpack {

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
    ref.url = std::string(base_url) + "/delta/" + name;
    refs[file] = std::move(ref);
    bar.advance(file->size);
  }
  return refs;
}

}  // namespace kw::kwpack
