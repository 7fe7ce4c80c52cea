/*
 * Maps a dictionary index file read-only and checks it completely before handing it out, so
 * lookups can read its records in place. open owns the sequence: it rejects files too small for
 * the header, maps the rest and lets validate fill the table views. validate goes from header to
 * checksum to section bounds to the records, and each stage relies on the earlier ones having
 * passed. The views and strings point into the mapping, so they are usable only while the index
 * object lives.
 */
#include "siblings/engine/dictionary_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "siblings/engine/word_text.h"

namespace qiro::engine {

namespace {

// Copies the bytes out, so the offset needs no particular alignment. There is no bounds check:
// open has already ensured that the 104 header bytes exist, and the last field, the checksum at
// 96, ends exactly there.
template <class T>
T readField(const std::byte* base, size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

// Skipping the header keeps the stored checksum out of its own input. It also means that changed
// header fields go unnoticed here and must be caught by validate's separate checks.
uint64_t indexChecksum(std::span<const std::byte> file) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = indexHeaderSize; i < file.size(); ++i) {
    h ^= static_cast<uint8_t>(file[i]);
    h *= 0x100000001b3ULL;
  }
  return h;
}

result<std::shared_ptr<const dictionaryIndex>> dictionaryIndex::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return fail("stat " + path + ": " + errnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + ": not a regular file");
  }
  // Must come before the mapping: mmap refuses a length of zero, and validate reads header fields
  // without checking the size again.
  if (static_cast<uint64_t>(st.st_size) < indexHeaderSize) {
    ::close(fd);
    return fail(path + ": truncated index (" + std::to_string(st.st_size) + " bytes)");
  }
  // The constructor is private, which rules out make_shared. From here on the destructor releases
  // the mapping on every return path.
  std::shared_ptr<dictionaryIndex> index(new dictionaryIndex());
  index->size_ = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, index->size_, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close for the same reason as above. The mapping itself stays valid once the
  // descriptor is closed.
  const int mapErr = errno;
  ::close(fd);
  if (map == MAP_FAILED) return fail("mmap " + path + ": " + errnoText(mapErr));
  // Set only after success, so the destructor never passes MAP_FAILED to munmap.
  index->map_ = map;
  if (auto ok = index->validate(); !ok) return wrapped(ok.error(), path);
  return std::shared_ptr<const dictionaryIndex>(std::move(index));
}

dictionaryIndex::~dictionaryIndex() {
  if (map_ != nullptr) munmap(map_, size_);
}

result<void> dictionaryIndex::validate() {
  const auto* base = static_cast<const std::byte*>(map_);
  const std::span<const std::byte> file(base, size_);
  if (std::memcmp(base, indexMagic, sizeof indexMagic) != 0) return fail("not a dictionary index");
  const auto version = readField<uint32_t>(base, headerField::version);
  if (version != indexVersion) return fail("unsupported index version " + std::to_string(version));
  if (readField<uint32_t>(base, headerField::headerSize) != indexHeaderSize) {
    return fail("unexpected header size");
  }
  // The sizes must be equal, so a file with extra bytes at the end is refused as well as a short
  // one.
  if (readField<uint64_t>(base, headerField::fileSize) != size_) {
    return fail("truncated index: header says " +
                std::to_string(readField<uint64_t>(base, headerField::fileSize)) + " bytes, file has " +
                std::to_string(size_));
  }
  if (readField<uint64_t>(base, headerField::checksum) != indexChecksum(file)) {
    return fail("index checksum mismatch");
  }

  const auto wordCount = readField<uint32_t>(base, headerField::wordCount);
  const auto nodeCount = readField<uint32_t>(base, headerField::nodeCount);
  const auto bigramCount = readField<uint32_t>(base, headerField::bigramCount);
  const auto joinedCount = readField<uint32_t>(base, headerField::joinedCount);
  stringBytes_ = readField<uint32_t>(base, headerField::stringBytes);

  // Each section must be 4-byte aligned, after the header and inside the file.
  auto section = [&](size_t field, uint64_t count, uint64_t recordSize,
                     const char* name) -> result<const std::byte*> {
    const auto offset = readField<uint64_t>(base, field);
    const uint64_t bytes = count * recordSize;  // counts are 32-bit: no overflow
    // Testing offset > size_ first keeps the subtraction from wrapping. With a 1000-byte file, six
    // 20-byte words at offset 900 need 120 bytes where 100 remain, so they are refused.
    if (offset % 4 != 0 || offset < indexHeaderSize || offset > size_ || bytes > size_ - offset) {
      return fail(std::string(name) + " section out of bounds");
    }
    return base + offset;
  };
  auto words = section(headerField::wordsOffset, wordCount, sizeof(wordRecord), "word");
  if (!words) return fail(words.error());
  auto ranks = section(headerField::ranksOffset, wordCount, sizeof(uint32_t), "rank");
  if (!ranks) return fail(ranks.error());
  auto nodes = section(headerField::nodesOffset, nodeCount, sizeof(nodeRecord), "trie");
  if (!nodes) return fail(nodes.error());
  auto bigrams = section(headerField::bigramsOffset, bigramCount, sizeof(bigramRecord), "bigram");
  if (!bigrams) return fail(bigrams.error());
  auto joined = section(headerField::joinedOffset, joinedCount, sizeof(joinedRecord), "joined");
  if (!joined) return fail(joined.error());
  auto strings = section(headerField::stringsOffset, stringBytes_, 1, "string");
  if (!strings) return fail(strings.error());

  // The casts rely on the 4-byte alignment checked above and on the page-aligned mapping, as the
  // records consist of uint32_t fields.
  words_ = {reinterpret_cast<const wordRecord*>(*words), wordCount};
  ranks_ = {reinterpret_cast<const uint32_t*>(*ranks), wordCount};
  nodes_ = {reinterpret_cast<const nodeRecord*>(*nodes), nodeCount};
  bigrams_ = {reinterpret_cast<const bigramRecord*>(*bigrams), bigramCount};
  joined_ = {reinterpret_cast<const joinedRecord*>(*joined), joinedCount};
  strings_ = reinterpret_cast<const char*>(*strings);

  auto inPool = [&](uint32_t offset, uint32_t length) {
    // Adds in 64 bits: offset 10 with length 0xFFFFFFFF would wrap to 9 in 32 bits and pass.
    return static_cast<uint64_t>(offset) + length <= stringBytes_;
  };
  std::vector<char32_t> cps;
  for (uint32_t i = 0; i < wordCount; ++i) {
    const wordRecord& w = words_[i];
    // Has to precede key(i) and spelling(i), which do no checking of their own.
    if (!inPool(w.keyOffset, w.keyLength) || !inPool(w.spellingOffset, w.spellingLength)) {
      return fail("word " + std::to_string(i) + " out of bounds");
    }
    if (w.keyLength == 0 || w.spellingLength == 0) return fail("empty word " + std::to_string(i));
    if (!decodeUtf8(key(i), cps) || cps.size() > maxWordCodePoints || !validUtf8(spelling(i))) {
      return fail("invalid word " + std::to_string(i));
    }
    // Equal neighbours are allowed, since two spellings such as "Paris" and "paris" share one key.
    if (i > 0 && key(i - 1) > key(i)) return fail("word table is not sorted");
  }
  // With exactly wordCount entries, all in range and none repeated, the rank table must name each
  // word once.
  std::vector<bool> seen(wordCount, false);
  for (uint32_t id : ranks_) {
    if (id >= wordCount || seen[id]) return fail("invalid rank table");
    seen[id] = true;
  }
  if (nodeCount == 0 || nodes_[0].wordBegin != 0 || nodes_[0].wordEnd != wordCount) {
    return fail("invalid trie root");
  }
  for (uint32_t i = 0; i < nodeCount; ++i) {
    const nodeRecord& n = nodes_[i];
    // Children must lie after their parent, so a walk down the trie always moves forward and
    // cannot loop. For a node without children, firstChild is not looked at.
    if (n.childCount > 0 &&
        (n.firstChild <= i || n.firstChild > nodeCount || n.childCount > nodeCount - n.firstChild)) {
      return fail("trie node " + std::to_string(i) + " out of bounds");
    }
    // wordBegin <= wordEnd is tested first so that the difference compared with exactCount cannot
    // wrap.
    if (n.wordBegin > n.wordEnd || n.wordEnd > wordCount || n.exactCount > n.wordEnd - n.wordBegin ||
        n.codePoint > 0x10FFFF) {
      return fail("invalid trie node " + std::to_string(i));
    }
    for (uint32_t c = 1; c < n.childCount; ++c) {
      // Strictly ascending, so two children with the same code point are refused too.
      if (nodes_[n.firstChild + c - 1].codePoint >= nodes_[n.firstChild + c].codePoint) {
        return fail("trie node " + std::to_string(i) + " children not sorted");
      }
    }
  }
  for (size_t i = 0; i < bigrams_.size(); ++i) {
    const bigramRecord& b = bigrams_[i];
    if (b.firstWord >= wordCount || b.secondWord >= wordCount) return fail("bigram out of bounds");
    // Keeps all pairs of one first word next to each other; their order within that group is not
    // checked.
    if (i > 0 && bigrams_[i - 1].firstWord > b.firstWord) return fail("bigram table is not sorted");
  }
  for (size_t i = 0; i < joined_.size(); ++i) {
    const joinedRecord& j = joined_[i];
    if (!inPool(j.keyOffset, j.keyLength) || !inPool(j.textOffset, j.textLength)) {
      return fail("joined entry out of bounds");
    }
    // The previous entry's key was bounds-checked in the round before, so both keys can be read
    // here.
    if (i > 0 && joinedKey(joined_[i - 1]) > joinedKey(j)) return fail("joined table is not sorted");
  }
  return {};
}

}  // namespace qiro::engine
