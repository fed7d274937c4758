/* gen_client: writes the benchmark's game client into a folder and lists it on stdout as
 * "path<TAB>size<TAB>kind" lines (kind: text or random).
 *
 * The layout is skewed like a real client: many small files (1-200 KB), some medium ones
 * (1-20 MB) and a few of 100-300 MB, about 1.2 GB in all. Every other file of each class is
 * text-like (words from a small vocabulary, so xz shrinks it about as much as real game text
 * and scripts), the rest is PRNG noise that no compressor can shrink. Everything comes from
 * fixed seeds, so two runs write the same bytes; a C program because it writes ~1 GB/s where
 * a script would take minutes.
 *
 * usage: gen_client DIR > listing.tsv
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum { BUF = 1 << 20, VOCAB = 2048 };

/* xoshiro256**: fast, good enough, and the same everywhere. */
typedef struct {
  uint64_t s[4];
} Rng;

static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static uint64_t next(Rng* r) {
  uint64_t* s = r->s;
  const uint64_t result = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

static Rng seeded(uint64_t seed) { /* splitmix64 spreads a small seed over the state */
  Rng r;
  for (int i = 0; i < 4; ++i) {
    uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    r.s[i] = z ^ (z >> 31);
  }
  return r;
}

static char vocab[VOCAB][12];
static unsigned char vocab_len[VOCAB];

static void make_vocab(void) {
  Rng r = seeded(7);
  for (int i = 0; i < VOCAB; ++i) {
    const int n = 2 + (int)(next(&r) % 9);
    for (int k = 0; k < n; ++k) vocab[i][k] = (char)('a' + next(&r) % 26);
    vocab_len[i] = (unsigned char)n;
  }
}

static void fill_random(Rng* r, char* buf, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = next(r);
    memcpy(buf + i, &v, 8);
  }
  for (size_t i = n & ~(size_t)7; i < n; ++i) buf[i] = (char)next(r);
}

/* Words with a skewed frequency (the smaller of two draws), lines of ~10 words. */
static void fill_text(Rng* r, char* buf, size_t n) {
  size_t i = 0;
  int words = 0;
  while (i < n) {
    const uint64_t v = next(r);
    const unsigned a = (unsigned)(v % VOCAB), b = (unsigned)((v >> 20) % VOCAB);
    const unsigned w = a < b ? a : b;
    for (unsigned k = 0; k < vocab_len[w] && i < n; ++k) buf[i++] = vocab[w][k];
    if (i < n) buf[i++] = (++words % 10 == 0) ? '\n' : ' ';
  }
}

static void make_parents(char* path) {
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      perror(path);
      exit(1);
    }
    *p = '/';
  }
}

static char buffer[BUF];

static void write_file(const char* dir, const char* rel, uint64_t size, int text, uint64_t seed) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, rel);
  make_parents(path);
  FILE* f = fopen(path, "wb");
  if (!f) {
    perror(path);
    exit(1);
  }
  Rng r = seeded(seed);
  for (uint64_t left = size; left > 0;) {
    const size_t n = left < BUF ? (size_t)left : BUF;
    if (text)
      fill_text(&r, buffer, n);
    else
      fill_random(&r, buffer, n);
    if (fwrite(buffer, 1, n, f) != n) {
      perror(path);
      exit(1);
    }
    left -= n;
  }
  if (fclose(f) != 0) {
    perror(path);
    exit(1);
  }
  chmod(path, 0644); /* nginx's workers run as nobody */
  printf("%s\t%llu\t%s\n", rel, (unsigned long long)size, text ? "text" : "random");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: gen_client DIR > listing.tsv\n", stderr);
    return 2;
  }
  make_vocab();
  static const char* folders[] = {"system",     "textures",     "sounds",
                                  "animations", "staticmeshes", "maps"};
  Rng sizes = seeded(42);
  char rel[256];
  int index = 0;

  /* 256 small files, 1-200 KB, log-uniform-ish so most are small. */
  for (int i = 0; i < 256; ++i, ++index) {
    const uint64_t kb = 1 + (next(&sizes) % 200) * (next(&sizes) % 200) / 200;
    snprintf(rel, sizeof rel, "%s/small_%03d.%s", folders[i % 5], i, i % 2 ? "ukx" : "int");
    write_file(argv[1], rel, kb * 1000 + next(&sizes) % 1000, i % 2 == 0, 1000 + index);
  }
  /* 40 medium files, 1-20 MB. */
  for (int i = 0; i < 40; ++i, ++index) {
    const uint64_t size = 1000000 + next(&sizes) % 19000000;
    snprintf(rel, sizeof rel, "%s/medium_%02d.%s", folders[1 + i % 5], i, i % 2 ? "utx" : "u");
    write_file(argv[1], rel, size, i % 2 == 0, 1000 + index);
  }
  /* 4 large archives, 100-300 MB: two text-like, two not. */
  static const uint64_t large[] = {110000000, 150000000, 210000000, 290000000};
  for (int i = 0; i < 4; ++i, ++index) {
    snprintf(rel, sizeof rel, "maps/large_%d.pak", i);
    write_file(argv[1], rel, large[i], i == 0 || i == 3, 1000 + index);
  }
  return 0;
}
