// Digests of whole files, many files at once: kwpack's hashed manifests and the launcher's
// repair check read client files here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/platform.hpp"
#include "platform/result.hpp"

namespace kw {

// SHA-256 of a file's content. `progress` grows by the bytes read, as they are read. Fails with
// the file's error text.
Result<platform::Sha256Digest> sha256_file(const std::filesystem::path& file,
                                           std::atomic<std::uint64_t>& progress);

// Feeds the first `length` bytes of an open file to `hash`, through a buffer of its own; fails
// when the file is shorter.
Result<void> hash_file_prefix(platform::File& file, std::uint64_t length, platform::Sha256& hash,
                              std::atomic<std::uint64_t>* progress = nullptr);

// Runs task(i) once for every i below `count` on up to `threads` threads, which take indexes
// by atomic counter. The calling thread meanwhile calls tick() every `interval`, and once more
// after every task has ended.
void run_in_parallel(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& task,
                     std::chrono::milliseconds interval, const std::function<void()>& tick);

}  // namespace kw
