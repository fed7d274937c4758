// kwpack manifest and kwpack patch: the client manifest of a client folder, and the patch
// manifest of the files that are new or changed since an older client manifest (in size, or in
// content since their xz copy was made).
// Exit status 0: written; 2: the arguments, the client folder or the old manifest cannot be
// used (nothing is written then); 1: writing the outputs failed.
//
// Index of this file:
// [SECTION] Arguments
// [SECTION] Addresses and amounts
// [SECTION] xz copies and hashes
// [SECTION] Writing the manifest
// [SECTION] Commands
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "args.hpp"
#include "client_tree.hpp"
#include "commands.hpp"
#include "delta_index.hpp"
#include "help.hpp"
#include "output_file.hpp"
#include "platform/platform.hpp"
#include "progress_bar.hpp"
#include "signing.hpp"
#include "updater/block_index.hpp"
#include "updater/file_hash.hpp"
#include "updater/manifest.hpp"
#include "updater/url.hpp"
#include "xz_copy.hpp"

namespace kw::kwpack {

namespace fs = std::filesystem;

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(100);

// [SECTION] Arguments

struct Pack {
  fs::path client;
  std::string base_url;  // without a trailing "/"
  std::string version;
  std::optional<std::string> out;
  std::optional<fs::path> xz_dir;          // the "xz" folder beside the output file, with --xz
  bool hashed = true;                      // without --no-hash
  std::optional<std::string> key;          // --key: the .minisig beside the output file
  std::optional<std::int64_t> expires_in;  // --expires-in, in seconds
  // The "delta" folder beside the output file, for a hashed manifest without --no-delta.
  std::optional<fs::path> delta_dir;
  std::vector<std::string> mirrors;  // --mirror, each without a trailing "/"
};

// Each --mirror serves the same folder as --base-url; players' launchers check every file from
// it against the manifest's digests, so a manifest without them names no mirrors.
Result<std::vector<std::string>> read_mirrors(const Args& args, const std::string& base_url,
                                              bool hashed) {
  std::vector<std::string> mirrors;
  for (std::string mirror : args.list("--mirror")) {
    if (!hashed)
      return Failure{"--mirror with --no-hash: a copy from a mirror could not be checked"};
    if (auto fault = mirror_fault(mirror, base_url))
      return Failure{"--mirror " + mirror + ": " + *fault};
    while (mirror.ends_with('/')) mirror.pop_back();
    if (mirror == base_url || std::find(mirrors.begin(), mirrors.end(), mirror) != mirrors.end())
      return Failure{"--mirror " + mirror + " given twice (or as --base-url)"};
    mirrors.push_back(std::move(mirror));
  }
  if (mirrors.size() > max_mirrors)
    return Failure{"at most " + std::to_string(max_mirrors) + " --mirror"};
  return mirrors;
}

Result<Pack> read_pack_args(const Args& args, const std::string& client_dir) {
  Pack pack{platform::path_from_utf8(client_dir),
            *args.option("--base-url"),
            *args.option("--version"),
            args.option("--out"),
            std::nullopt,
            !args.flag("--no-hash"),
            args.option("--key"),
            std::nullopt,
            std::nullopt,
            {}};
  // The launcher offers a release when a document's version differs from the one it recorded.
  if (pack.version.empty())
    return Failure{"--version must not be empty: players are offered a release by its version"};
  const Result<Url> base = parse_web_url(pack.base_url);
  if (!pack.base_url.starts_with("http://") && !pack.base_url.starts_with("https://"))
    return Failure{"--base-url must be an http:// or https:// address"};
  if (!base) return Failure{"--base-url " + pack.base_url + ": " + base.error()};
  if (base->query || base->fragment)
    return Failure{
        "--base-url must not hold a query (\"?\") or a fragment (\"#\"): the file paths go after "
        "it"};
  if (base->scheme == "http")
    platform::write_diagnostic(
        "kwpack: warning: --base-url is plain http: anyone on the way can change what players "
        "download; use https");
  while (pack.base_url.ends_with('/')) pack.base_url.pop_back();
  Result<std::vector<std::string>> mirrors = read_mirrors(args, pack.base_url, pack.hashed);
  if (!mirrors) return Failure{mirrors.error()};
  pack.mirrors = std::move(*mirrors);
  if (pack.key && !pack.hashed)
    return Failure{"--key with --no-hash: " + std::string(unhashed_signature_refused)};
  if (const auto expires = args.option("--expires-in")) {
    if (!pack.key) return Failure{"--expires-in needs --key: the expiry is part of the signature"};
    Result<std::int64_t> duration = expiry_duration(*expires);
    if (!duration) return Failure{duration.error()};
    pack.expires_in = *duration;
  }

  if (!pack.out) {
    if (args.flag("--xz"))
      return Failure{"--xz needs --out: the xz copies go beside the output file"};
    if (pack.key) return Failure{"--key needs --out: the signature goes beside the output file"};
    return pack;
  }
  std::error_code error;
  const fs::path client = fs::canonical(pack.client, error);
  if (error) return Failure{client_dir + ": " + error.message()};
  const fs::path out_dir =
      fs::weakly_canonical(fs::absolute(platform::path_from_utf8(*pack.out)), error).parent_path();
  if (error) return Failure{*pack.out + ": " + error.message()};
  // Otherwise the next run would list the outputs of this one as client files.
  if (out_dir == client || is_inside(client, out_dir))
    return Failure{"the output file must not lie inside the client folder"};
  if (args.flag("--xz")) pack.xz_dir = out_dir / "xz";
  if (pack.hashed && !args.flag("--no-delta")) pack.delta_dir = out_dir / "delta";
  return pack;
}

// [SECTION] Addresses and amounts

// The launcher hands addresses to a WHATWG URL parser, which percent-encodes what a path may
// not hold but takes "%" as an escape and "?" and "#" as the ends of the path.
std::string escape_url_path(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '%')
      escaped += "%25";
    else if (c == '?')
      escaped += "%3F";
    else if (c == '#')
      escaped += "%23";
    else
      escaped += c;
  }
  return escaped;
}

std::string amount(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1000000)
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  else
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string files_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

using XzSizes = std::map<const ClientFile*, std::uint64_t>;

// [SECTION] xz copies and hashes

// The xz copies of the listed files, with the progress bar; the sizes of those kept.
Result<XzSizes> write_xz_copies(const fs::path& xz_dir,
                                const std::vector<const ClientFile*>& listed, std::uint64_t total) {
  ProgressBar bar("compressing", total);
  XzSizes sizes;
  for (const ClientFile* file : listed) {
    bar.set_item(file->path);
    const fs::path target = *resolve_client_path(xz_dir, file->path + ".xz");
    if (Result<void> made = platform::create_directories(target.parent_path()); !made)
      return Failure{platform::path_to_utf8(target.parent_path()) + ": " + made.error()};
    auto copy = write_xz_copy(file->file, file->size, target,
                              [&](std::uint64_t bytes) { bar.advance(bytes); });
    if (!copy) return Failure{file->path + ": " + copy.error()};
    if (*copy) sizes[file] = **copy;
  }
  return sizes;
}

// The digests of the listed files, in their order, read on every core with the progress bar.
Result<std::vector<platform::Sha256Digest>> hash_files(const std::vector<const ClientFile*>& listed,
                                                       std::uint64_t total) {
  std::vector<platform::Sha256Digest> digests(listed.size());
  std::vector<std::optional<std::string>> errors(listed.size());
  std::atomic<std::uint64_t> read{0};
  ProgressBar bar("hashing", total);
  std::uint64_t shown = 0;
  run_in_parallel(
      listed.size(), std::max(1u, std::thread::hardware_concurrency()),
      [&](std::size_t i) {
        Result<platform::Sha256Digest> digest = sha256_file(listed[i]->file, read);
        if (digest)
          digests[i] = *digest;
        else
          errors[i] = listed[i]->path + ": " + digest.error();
      },
      progress_interval,
      [&] {
        const std::uint64_t now = read.load(std::memory_order_relaxed);
        bar.advance(now - shown);
        shown = now;
      });
  for (const auto& error : errors)
    if (error) return Failure{*error};
  return digests;
}

using OldEntries = std::map<std::string, const FileEntry*>;  // by path key

// [SECTION] Writing the manifest

// The block indexes of a patch and of the manifest it is based on, and their folders.
struct DeltaIndexes {
  const DeltaRefs& refs;
  std::optional<fs::path> dir, old_dir;
};

// What a patch costs: each listed file with its size, what a returning player downloads (a file
// whose size changed or that is new, its xz copy when it has one, or only its changed blocks and
// index where those cost less) and what that saves against downloading the whole client.
void print_patch_cost(const ClientTree& tree, const std::vector<const ClientFile*>& listed,
                      const XzSizes& xz_sizes, const OldEntries& old, const DeltaIndexes& delta) {
  const std::set<const ClientFile*> in_patch(listed.begin(), listed.end());
  std::uint64_t returning = 0, whole = 0;
  std::size_t fetched_files = 0;
  for (const ClientFile& file : tree.files) {
    const auto old_entry = old.find(path_key(file.path));
    if (!in_patch.contains(&file)) {
      // Not listed: the old manifest has it, with this size.
      whole += transfer_form(*old_entry->second).size;
      continue;
    }
    const auto xz = xz_sizes.find(&file);
    const std::uint64_t transfer = xz != xz_sizes.end() ? xz->second : file.size;
    whole += transfer;
    std::string line = file.path + ": " + amount(file.size);
    if (xz != xz_sizes.end()) line += ", xz copy " + amount(xz->second);
    if (old_entry != old.end() && old_entry->second->size == file.size) {
      line += " (same size: only new players fetch it)";
    } else {
      // A returning player with the old file fetches its changed blocks where they cost less.
      std::uint64_t cost = transfer;
      const auto ref = delta.refs.find(&file);
      if (old_entry != old.end() && old_entry->second->delta && ref != delta.refs.end() &&
          delta.dir && delta.old_dir) {
        const auto blocks =
            delta_cost(*delta.old_dir, *old_entry->second->delta, *delta.dir, ref->second);
        if (blocks && *blocks < cost) {
          cost = *blocks;
          line += ", a returning player at most " + amount(cost) + " (changed blocks and index)";
        }
      }
      returning += cost;
      ++fetched_files;
    }
    platform::write_diagnostic("kwpack:   " + line);
  }
  std::string line = "a returning player downloads " + amount(returning) + " of " +
                     files_count(fetched_files) + ", a new player " + amount(whole);
  if (whole > 0) {
    line += ": the patch saves " + amount(whole - returning) + " (" +
            std::to_string(static_cast<int>(static_cast<double>(whole - returning) * 100 /
                                            static_cast<double>(whole))) +
            " %)";
  }
  platform::write_diagnostic("kwpack: " + line);
}

// `old`: the entries of the manifest a patch is based on; none for a client manifest.
int write_manifest(const Pack& pack, const ClientTree& tree,
                   const std::vector<const ClientFile*>& listed, const std::string& summary,
                   const OldEntries* old = nullptr,
                   const std::optional<fs::path>& old_delta_dir = std::nullopt) {
  for (const std::string& line : tree.skipped)
    platform::write_diagnostic("kwpack: skipped " + line);
  for (const std::string& line : tree.warnings)
    platform::write_diagnostic("kwpack: warning: " + line);

  std::uint64_t total = 0, xz_total = 0;
  for (const ClientFile* file : listed) total += file->size;
  std::vector<platform::Sha256Digest> digests;
  if (pack.hashed) {
    Result<std::vector<platform::Sha256Digest>> hashed = hash_files(listed, total);
    if (!hashed) {
      platform::write_diagnostic("kwpack: " + hashed.error());
      return 1;
    }
    digests = std::move(*hashed);
  }
  XzSizes xz_sizes;
  if (pack.xz_dir) {
    Result<XzSizes> copies = write_xz_copies(*pack.xz_dir, listed, total);
    if (!copies) {
      platform::write_diagnostic("kwpack: " + copies.error());
      return 1;
    }
    xz_sizes = std::move(*copies);
    for (const auto& [file, size] : xz_sizes) xz_total += size;
  }

  DeltaRefs delta_refs;
  if (pack.delta_dir) {
    Result<DeltaRefs> written = write_delta_indexes(*pack.delta_dir, pack.base_url, listed);
    if (!written) {
      platform::write_diagnostic("kwpack: " + written.error());
      return 1;
    }
    delta_refs = std::move(*written);
  }

  Manifest manifest;
  manifest.version = pack.version;
  manifest.base_url = pack.base_url;
  manifest.hashed = pack.hashed;
  manifest.mirrors = pack.mirrors;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const ClientFile* file = listed[i];
    FileEntry& entry = manifest.files.emplace_back();
    entry.path = file->path;
    entry.size = file->size;
    const std::string url_path = escape_url_path(file->path);
    if (url_path != file->path) entry.url = pack.base_url + "/" + url_path;
    if (const auto xz = xz_sizes.find(file); xz != xz_sizes.end()) {
      entry.xz_url = pack.base_url + "/xz/" + url_path + ".xz";
      entry.xz_size = xz->second;
    }
    if (pack.hashed) entry.sha256 = digests[i];
    if (const auto delta = delta_refs.find(file); delta != delta_refs.end())
      entry.delta = delta->second;
  }
  Result<std::string> text = manifest_text(manifest);
  if (!text) {
    platform::write_diagnostic("kwpack: " + text.error());
    return 1;
  }
  std::optional<std::string> signature;
  if (pack.key) {
    Result<std::string> made =
        manifest_signature(platform::path_from_utf8(*pack.key), *text,
                           platform::path_to_utf8(platform::path_from_utf8(*pack.out).filename()),
                           pack.version, pack.expires_in);
    if (!made) {
      platform::write_diagnostic("kwpack: " + made.error());
      return 2;
    }
    signature = std::move(*made);
  }
  if (Result<void> written = write_output(pack.out, *text); !written) {
    platform::write_diagnostic("kwpack: " + written.error());
    return 1;
  }
  if (signature) {
    if (Result<void> written = write_output(*pack.out + ".minisig", *signature); !written) {
      platform::write_diagnostic("kwpack: " + written.error());
      return 1;
    }
  }
  std::string line = summary + ", " + amount(total);
  if (pack.xz_dir)
    line += "; xz copies of " + files_count(xz_sizes.size()) + ", " + amount(xz_total);
  if (!delta_refs.empty()) line += "; block indexes of " + files_count(delta_refs.size());
  platform::write_diagnostic("kwpack: " + pack.out.value_or("stdout") + ": " + line);
  if (old)
    print_patch_cost(tree, listed, xz_sizes, *old, {delta_refs, pack.delta_dir, old_delta_dir});
  return 0;
}

// Reads the arguments and the client folder; prints the fault and gives exit status 2 on failure.
std::optional<std::pair<Pack, ClientTree>> prepare(const Args& args,
                                                   const std::string& client_dir) {
  Result<Pack> pack = read_pack_args(args, client_dir);
  if (!pack) {
    platform::write_diagnostic("kwpack: " + pack.error());
    return std::nullopt;
  }
  Result<ClientTree> tree = scan_client(pack->client);
  if (!tree) {
    platform::write_diagnostic("kwpack: " + tree.error());
    return std::nullopt;
  }
  if (pack->xz_dir) {
    // The copies live under base_url/xz/, where a client folder of that name would be served.
    for (const ClientFile& file : tree->files) {
      if (path_key(file.path).starts_with("xz/")) {
        platform::write_diagnostic(
            "kwpack: " + file.path +
            ": a client folder named \"xz\" would collide with the xz copies");
        return std::nullopt;
      }
    }
  }
  if (pack->delta_dir) {
    for (const ClientFile& file : tree->files) {
      if (path_key(file.path).starts_with("delta/") && file.size >= delta_min_file_size) {
        platform::write_diagnostic(
            "kwpack: " + file.path +
            ": a client folder named \"delta\" would collide with the block indexes (--no-delta "
            "leaves them out)");
        return std::nullopt;
      }
    }
  }
  return std::pair{std::move(*pack), std::move(*tree)};
}

}  // namespace

// [SECTION] Commands

int run_manifest(std::span<const std::string> args) {
  Result<Args> parsed =
      parse_args(args, 1, {"--base-url", "--version", "--out", "--key", "--expires-in"},
                 {"--xz", "--no-hash", "--no-delta"}, {"--base-url", "--version"}, {"--mirror"});
  if (!parsed) return usage_error(parsed.error(), manifest_help.usage);
  const auto prepared = prepare(*parsed, parsed->positional[0]);
  if (!prepared) return 2;
  const auto& [pack, tree] = *prepared;

  std::vector<const ClientFile*> listed;
  for (const ClientFile& file : tree.files) listed.push_back(&file);
  return write_manifest(pack, tree, listed, files_count(listed.size()));
}

int run_patch(std::span<const std::string> args) {
  Result<Args> parsed =
      parse_args(args, 2, {"--base-url", "--version", "--out", "--key", "--expires-in"},
                 {"--xz", "--no-hash", "--no-delta"}, {"--base-url", "--version"}, {"--mirror"});
  if (!parsed) return usage_error(parsed.error(), patch_help.usage);
  const std::string& old_name = parsed->positional[0];
  const fs::path old_path = platform::path_from_utf8(old_name);
  Result<std::string> old_text = platform::read_file(old_path);
  if (!old_text) {
    platform::write_diagnostic("kwpack: " + old_name + ": " + old_text.error());
    return 2;
  }
  Result<Manifest> old = parse_manifest(*old_text);
  if (!old) {
    platform::write_diagnostic("kwpack: " + old_name + ": " + old.error());
    return 2;
  }
  const auto prepared = prepare(*parsed, parsed->positional[1]);
  if (!prepared) return 2;
  const auto& [pack, tree] = *prepared;
  if (old->version == pack.version) {
    platform::write_diagnostic("kwpack: --version " + pack.version + " is the version of " +
                               old_name +
                               ": players who have that release would never be offered this patch");
    return 2;
  }

  // The launcher keeps a present file whose size matches, so a size change is what it sees.
  OldEntries old_entries;
  for (const FileEntry& entry : old->files) old_entries.emplace(path_key(entry.path), &entry);
  // The xz copies the old manifest names lie in the "xz" folder beside it. A file changed in
  // place with its size kept still has its old copy there, which new players would download:
  // such a file goes into the patch, which names a new copy or none.
  const fs::path old_xz_dir = fs::absolute(old_path).parent_path() / "xz";
  std::vector<const ClientFile*> listed;
  std::size_t copies_missing = 0;
  for (const ClientFile& file : tree.files) {
    const auto found = old_entries.find(path_key(file.path));
    if (found == old_entries.end() || found->second->size != file.size) {
      listed.push_back(&file);
      continue;
    }
    if (!transfer_form(*found->second).xz_url) continue;
    const std::optional<fs::path> copy =
        resolve_client_path(old_xz_dir, found->second->path + ".xz");
    if (!copy || !platform::file_info(*copy)) {
      ++copies_missing;
      continue;
    }
    Result<bool> current = xz_copy_is_current(file.file, *copy);
    if (!current) {
      platform::write_diagnostic("kwpack: " + current.error());
      return 2;
    }
    if (!*current) {
      platform::write_diagnostic("kwpack: " + file.path + ": not the content its xz copy " +
                                 platform::path_to_utf8(*copy) + " was made from; listed");
      listed.push_back(&file);
    }
  }
  if (copies_missing > 0)
    platform::write_diagnostic("kwpack: warning: " + std::to_string(copies_missing) +
                               " xz copies that " + old_name + " names are not in " +
                               platform::path_to_utf8(old_xz_dir) +
                               ": a file changed in place since then is not noticed");
  return write_manifest(
      pack, tree, listed,
      std::to_string(listed.size()) + " of " + files_count(tree.files.size()) + " new or changed",
      &old_entries, fs::absolute(old_path).parent_path() / "delta");
}

}  // namespace kw::kwpack
