// The block indexes of kwpack manifest and kwpack patch: one for every large file, written into
// the folder "delta" beside the manifest and named by its own SHA-256, so that publishing a
// release never replaces an index that the manifest still online names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "client_tree.hpp"
#include "platform/result.hpp"
#include "updater/manifest.hpp"

namespace kw::kwpack {

using DeltaRefs = std::map<const ClientFile*, DeltaRef>;

// The indexes of the listed files of at least delta_min_file_size bytes, with the progress bar;
// their addresses are under base_url + "/delta/".
Result<DeltaRefs> write_delta_indexes(const std::filesystem::path& delta_dir,
                                      std::string_view base_url,
                                      const std::vector<const ClientFile*>& listed);

// What a returning player fetches of a changed file by its block index, at most: the new index,
// and the new file's blocks that no block of the old file's index holds (the launcher also finds
// blocks that moved by less than a block, which the two indexes cannot show). None without both
// indexes, read from their folders and checked against their references.
std::optional<std::uint64_t> delta_cost(const std::filesystem::path& old_delta_dir,
                                        const DeltaRef& old_ref,
                                        const std::filesystem::path& delta_dir,
                                        const DeltaRef& new_ref);

}  // namespace kw::kwpack
