// Writes the emoji search index: a gzip-compressed JSON array with one object per fully-qualified
// emoji of Unicode's emoji-test.txt, in that file's order:
//
//   {"c": the emoji, "n": its English keywords, "l": {language code: keywords, ...}}
//
// The keywords come from the CLDR annotations (annotations/ and annotationsDerived/, the latter
// for skin tones, flags, keycaps and other sequences): an annotation's "|"-separated keywords
// followed by its text-to-speech name, as space-separated words, each distinct word once (the
// search matches words, so repeats add nothing). Entries a locale lacks, marks as inherited
// ("↑↑↑") or has only as an unconfirmed or provisional draft come from its parent locale. Emoji
// newer than the CLDR data get the English name emoji-test.txt gives them as their "n".
//
// The file is a series of gzip members of about 256 KiB of text each, split between array
// elements (the first member opens the array, every later one begins with the comma before its
// first element, the last closes the array), and each member's header carries an extra subfield
// "QK" with the member's whole length in bytes (4 bytes, little-endian). Any gzip reader reads the
// file as one text; the service's reader uses the lengths to decompress members in parallel.
//
//   qiro-emoji-index --cldr DIR --emoji-test FILE --output FILE [--languages CODE,CODE...]
//
// DIR is CLDR's common/ directory. --languages limits "l" to the given keyboard language codes
// (all of the table below by default).

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The keyboard languages and the CLDR locales their keywords are read from, nearest first (a
// locale's own file, then its parents as CLDR's parentLocales give them). English ("EN") fills
// "n" and has no entry in "l". Keyboard languages CLDR has no annotations for (EO, TOK, ZGH) are
// left out; regional variants without their own CLDR locale take the language's (FR_CH, IT_CH,
// NL_BE, BN_*, TA_*); NB is CLDR's "no", IN is "id", TL is "fil", PT_BR is "pt"; SR_LATN's parent
// is the root locale, not "sr"; HI_LATN's is en_IN.
struct languageSource {
  std::string_view code;
  std::vector<std::string_view> locales;
};

const std::vector<languageSource>& languageSources() {
  static const std::vector<languageSource> sources = {
      {"EN", {"en"}},
      {"AF", {"af"}},
      {"AR", {"ar"}},
      {"AZ_AZ", {"az"}},
      {"BE_BY", {"be"}},
      {"BG", {"bg"}},
      {"BN_BD", {"bn"}},
      {"BN_IN", {"bn"}},
      {"CA", {"ca"}},
      {"CS", {"cs"}},
      {"DA", {"da"}},
      {"DE", {"de"}},
      {"DE_CH", {"de_CH", "de"}},
      {"EL", {"el"}},
      {"EN_GB", {"en_GB", "en_001", "en"}},
      {"EN_IN", {"en_IN", "en_001", "en"}},
      {"ES", {"es"}},
      {"ES_419", {"es_419", "es"}},
      {"ES_US", {"es_US", "es_419", "es"}},
      {"ET_EE", {"et"}},
      {"EU_ES", {"eu"}},
      {"FA", {"fa"}},
      {"FI", {"fi"}},
      {"FR", {"fr"}},
      {"FR_CA", {"fr_CA", "fr"}},
      {"FR_CH", {"fr"}},
      {"GL_ES", {"gl"}},
      {"HI", {"hi"}},
      {"HI_LATN", {"hi_Latn", "en_IN", "en_001", "en"}},
      {"HR", {"hr"}},
      {"HU", {"hu"}},
      {"HY_AM", {"hy"}},
      {"IN", {"id"}},
      {"IS", {"is"}},
      {"IT", {"it"}},
      {"IT_CH", {"it"}},
      {"KA_GE", {"ka"}},
      {"KAB", {"kab"}},
      {"KK", {"kk"}},
      {"KM_KH", {"km"}},
      {"KN_IN", {"kn"}},
      {"LT", {"lt"}},
      {"LV", {"lv"}},
      {"MK", {"mk"}},
      {"ML_IN", {"ml"}},
      {"MR_IN", {"mr"}},
      {"NB", {"no"}},
      {"NE_NP", {"ne"}},
      {"NL", {"nl"}},
      {"NL_BE", {"nl"}},
      {"PA_IN", {"pa"}},
      {"PL", {"pl"}},
      {"PT_BR", {"pt"}},
      {"PT_PT", {"pt_PT", "pt"}},
      {"RO", {"ro"}},
      {"RU", {"ru"}},
      {"SK", {"sk"}},
      {"SL", {"sl"}},
      {"SR", {"sr"}},
      {"SR_LATN", {"sr_Latn"}},
      {"SV", {"sv"}},
      {"TA_IN", {"ta"}},
      {"TA_LK", {"ta"}},
      {"TA_SG", {"ta"}},
      {"TE_IN", {"te"}},
      {"TH", {"th"}},
      {"TL", {"fil"}},
      {"TR", {"tr"}},
      {"UK", {"uk"}},
      {"UR", {"ur"}},
  };
  return sources;
}

struct failure {
  std::string message;
};

// One locale's annotations by code point sequence (without U+FE0F, as CLDR writes them).
struct annotation {
  std::optional<std::string> keywords;
  std::optional<std::string> tts;
};
using annotationMap = std::map<std::string, annotation>;

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw failure{"cannot read " + path.string()};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) throw failure{"cannot read " + path.string()};
  return text.str();
}

void appendUTF8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// XML character data with its five named entities and numeric references decoded.
std::string decodeEntities(std::string_view text, const std::string& where) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const size_t end = text.find(';', i);
    if (end == std::string_view::npos) throw failure{where + ": unterminated entity"};
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* rest = nullptr;
      const unsigned long cp = std::strtoul(digits.c_str(), &rest, hex ? 16 : 10);
      if (digits.empty() || *rest != '\0' || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        throw failure{where + ": bad character reference &" + std::string(name) + ";"};
      }
      appendUTF8(out, cp);
    } else {
      throw failure{where + ": unknown entity &" + std::string(name) + ";"};
    }
    i = end + 1;
  }
  return out;
}

// The attributes of a start tag's inside ("cp=\"x\" type=\"tts\"").
std::map<std::string, std::string> parseAttributes(std::string_view tag, const std::string& where) {
  std::map<std::string, std::string> attributes;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (;;) {
    while (i < tag.size() && space(tag[i])) ++i;
    if (i >= tag.size()) break;
    const size_t nameStart = i;
    while (i < tag.size() && tag[i] != '=' && !space(tag[i])) ++i;
    const std::string name(tag.substr(nameStart, i - nameStart));
    while (i < tag.size() && space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') throw failure{where + ": attribute " + name + " without a value"};
    ++i;
    while (i < tag.size() && space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) throw failure{where + ": unquoted attribute " + name};
    const char quote = tag[i++];
    const size_t end = tag.find(quote, i);
    if (end == std::string_view::npos) throw failure{where + ": unterminated attribute " + name};
    attributes[name] = decodeEntities(tag.substr(i, end - i), where);
    i = end + 1;
  }
  return attributes;
}

// Adds the <annotation> elements of one CLDR file to map; entries already there are kept
// (annotations/ is read before annotationsDerived/).
void readAnnotations(const std::filesystem::path& path, annotationMap& map) {
  const std::string text = readWholeFile(path);
  const std::string where = path.string();
  size_t i = 0;
  size_t count = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      const size_t end = text.find("-->", i + 4);
      if (end == std::string::npos) throw failure{where + ": unterminated comment"};
      i = end + 3;
      continue;
    }
    constexpr std::string_view open = "<annotation";
    const bool element = text.compare(i, open.size(), open) == 0 && i + open.size() < text.size() &&
                         (text[i + open.size()] == ' ' || text[i + open.size()] == '>');
    const size_t tagEnd = text.find('>', i);
    if (tagEnd == std::string::npos) throw failure{where + ": unterminated tag"};
    if (!element) {
      i = tagEnd + 1;
      continue;
    }
    if (text[tagEnd - 1] == '/') throw failure{where + ": empty annotation element"};
    const auto attributes = parseAttributes(std::string_view(text).substr(i + open.size(), tagEnd - i - open.size()), where);
    constexpr std::string_view close = "</annotation>";
    const size_t contentEnd = text.find(close, tagEnd + 1);
    if (contentEnd == std::string::npos) throw failure{where + ": unterminated annotation"};
    const std::string_view raw = std::string_view(text).substr(tagEnd + 1, contentEnd - tagEnd - 1);
    if (raw.find('<') != std::string_view::npos) throw failure{where + ": markup inside an annotation"};
    i = contentEnd + close.size();
    ++count;

    const auto cp = attributes.find("cp");
    if (cp == attributes.end() || cp->second.empty()) throw failure{where + ": annotation without cp"};
    const auto draft = attributes.find("draft");
    if (draft != attributes.end() && (draft->second == "unconfirmed" || draft->second == "provisional")) continue;
    std::string value = decodeEntities(raw, where);
    if (value == "↑↑↑") continue;
    const auto type = attributes.find("type");
    const bool tts = type != attributes.end() && type->second == "tts";
    if (type != attributes.end() && !tts) continue;
    annotation& entry = map[cp->second];
    std::optional<std::string>& slot = tts ? entry.tts : entry.keywords;
    if (!slot) slot = std::move(value);
  }
  if (count == 0) throw failure{where + ": no annotations"};
}

// Space-separated words of an annotation, each once, keywords first.
std::string keywordText(const annotation& a) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  auto add = [&](std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '|' || text[i] == '\t' || text[i] == '\n')) ++i;
      const size_t start = i;
      while (i < text.size() && !(text[i] == ' ' || text[i] == '|' || text[i] == '\t' || text[i] == '\n')) ++i;
      if (i > start) {
        std::string word(text.substr(start, i - start));
        if (seen.insert(word).second) words.push_back(std::move(word));
      }
    }
  };
  if (a.keywords) add(*a.keywords);
  if (a.tts) add(*a.tts);
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The annotation of cp through a language's locale chain: keywords and name each from the
// nearest locale that has them.
annotation lookup(const std::vector<const annotationMap*>& chain, const std::string& cp) {
  annotation found;
  for (const annotationMap* map : chain) {
    const auto it = map->find(cp);
    if (it == map->end()) continue;
    if (!found.keywords && it->second.keywords) found.keywords = it->second.keywords;
    if (!found.tts && it->second.tts) found.tts = it->second.tts;
  }
  return found;
}

// A fully-qualified emoji of emoji-test.txt and the name its comment gives.
struct listedEmoji {
  std::string code;
  std::string name;
};

// The name in a line's comment, "# 🫨 E15.0 shaking face": what follows the emoji and version.
std::string commentName(std::string_view comment) {
  std::istringstream words{std::string(comment)};
  std::string word, name;
  int index = 0;
  while (words >> word) {
    if (index++ < 2) continue;
    if (!name.empty()) name += ' ';
    name += word;
  }
  return name;
}

// The fully-qualified emoji of emoji-test.txt, in order.
std::vector<listedEmoji> readEmojiList(const std::filesystem::path& path) {
  std::istringstream in(readWholeFile(path));
  std::vector<listedEmoji> emoji;
  std::string line;
  while (std::getline(in, line)) {
    const size_t semicolon = line.find(';');
    if (line.empty() || line[0] == '#' || semicolon == std::string::npos) continue;
    const size_t hash = line.find('#', semicolon);
    std::string status = line.substr(semicolon + 1, hash == std::string::npos ? std::string::npos : hash - semicolon - 1);
    status.erase(0, status.find_first_not_of(' '));
    status.erase(status.find_last_not_of(' ') + 1);
    if (status != "fully-qualified") continue;
    std::istringstream points(line.substr(0, semicolon));
    std::string hex;
    std::string code;
    while (points >> hex) {
      char* rest = nullptr;
      const unsigned long cp = std::strtoul(hex.c_str(), &rest, 16);
      if (*rest != '\0' || cp == 0 || cp > 0x10FFFF) throw failure{path.string() + ": bad code point " + hex};
      appendUTF8(code, cp);
    }
    if (code.empty()) throw failure{path.string() + ": empty entry"};
    emoji.push_back({std::move(code), hash == std::string::npos ? "" : commentName(line.substr(hash + 1))});
  }
  if (emoji.empty()) throw failure{path.string() + ": no fully-qualified emoji"};
  return emoji;
}

std::string withoutVariationSelector(std::string_view code) {
  constexpr std::string_view fe0f = "\xEF\xB8\x8F";
  std::string out;
  for (size_t i = 0; i < code.size();) {
    if (code.compare(i, fe0f.size(), fe0f) == 0) {
      i += fe0f.size();
    } else {
      out += code[i++];
    }
  }
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// One gzip member holding text, with the "QK" subfield giving its length.
std::string gzipMember(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw failure{"cannot start compression"};
  }
  constexpr size_t headerSize = 20;
  std::string member(headerSize + deflateBound(&stream, text.size()) + 8, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(member.data() + headerSize);
  stream.avail_out = static_cast<uInt>(member.size() - headerSize);
  const int rc = deflate(&stream, Z_FINISH);
  const size_t deflated = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw failure{"compression failed"};
  member.resize(headerSize + deflated + 8);

  auto put32 = [&member](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) member[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  // ID1 ID2, deflate, FEXTRA, no time, best compression, Unix; XLEN 8; subfield "QK" of 4 bytes.
  const unsigned char header[16] = {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 2, 3, 8, 0, 'Q', 'K', 4, 0};
  std::memcpy(member.data(), header, sizeof header);
  put32(16, static_cast<uint32_t>(member.size()));
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  put32(headerSize + deflated, static_cast<uint32_t>(crc));
  put32(headerSize + deflated + 4, static_cast<uint32_t>(text.size()));
  return member;
}

// Compresses the JSON array into a gzip file of members split before the commas at the given
// offsets, written beside the output and renamed over it.
void writeGzip(const std::filesystem::path& output, std::string_view json, const std::vector<size_t>& commas) {
  constexpr size_t memberText = 256 * 1024;
  std::string compressed;
  size_t start = 0;
  for (size_t comma : commas) {
    if (comma - start >= memberText) {
      compressed += gzipMember(json.substr(start, comma - start));
      start = comma;
    }
  }
  compressed += gzipMember(json.substr(start));

  std::filesystem::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
    out.close();
    if (!out) throw failure{"cannot write " + temporary.string()};
  }
  std::filesystem::rename(temporary, output);
}

std::vector<std::string> splitCodes(std::string_view list) {
  std::vector<std::string> codes;
  size_t i = 0;
  while (i <= list.size()) {
    const size_t comma = std::min(list.find(',', i), list.size());
    if (comma > i) codes.emplace_back(list.substr(i, comma - i));
    i = comma + 1;
  }
  return codes;
}

int run(int argc, char** argv) {
  std::filesystem::path cldr, emojiTest, output;
  std::optional<std::vector<std::string>> only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) throw failure{"missing value for " + std::string(arg)};
    const char* value = argv[++i];
    if (arg == "--cldr") {
      cldr = value;
    } else if (arg == "--emoji-test") {
      emojiTest = value;
    } else if (arg == "--output") {
      output = value;
    } else if (arg == "--languages") {
      only = splitCodes(value);
    } else {
      throw failure{"unknown option " + std::string(arg)};
    }
  }
  if (cldr.empty() || emojiTest.empty() || output.empty()) {
    throw failure{"usage: qiro-emoji-index --cldr DIR --emoji-test FILE --output FILE [--languages CODE,...]"};
  }

  std::vector<const languageSource*> languages;
  for (const languageSource& source : languageSources()) {
    if (source.code == "EN" || !only || std::find(only->begin(), only->end(), source.code) != only->end()) {
      languages.push_back(&source);
    }
  }
  if (only) {
    for (const std::string& code : *only) {
      bool known = false;
      for (const languageSource& source : languageSources()) known = known || source.code == code;
      if (!known) throw failure{"no CLDR source for language " + code};
    }
  }

  std::map<std::string, annotationMap, std::less<>> locales;
  std::vector<std::vector<const annotationMap*>> chains;
  for (const languageSource* source : languages) {
    std::vector<const annotationMap*> chain;
    for (std::string_view locale : source->locales) {
      auto [it, added] = locales.try_emplace(std::string(locale));
      if (added) {
        const std::string file = std::string(locale) + ".xml";
        readAnnotations(cldr / "annotations" / file, it->second);
        readAnnotations(cldr / "annotationsDerived" / file, it->second);
      }
      chain.push_back(&it->second);
    }
    chains.push_back(std::move(chain));
  }

  const std::vector<listedEmoji> emoji = readEmojiList(emojiTest);
  std::string json = "[";
  std::vector<size_t> commas;  // before every element but the first
  size_t withoutNames = 0;
  for (size_t e = 0; e < emoji.size(); ++e) {
    const std::string cp = withoutVariationSelector(emoji[e].code);
    annotation english = lookup(chains[0], cp);
    if (!english.keywords && !english.tts) {
      // Emoji newer than the CLDR data: the list's own English name.
      ++withoutNames;
      english.tts = emoji[e].name;
    }
    const std::string names = keywordText(english);
    if (e > 0) {
      commas.push_back(json.size());
      json += ',';
    }
    json += "{\"c\":";
    appendJSONString(json, emoji[e].code);
    json += ",\"n\":";
    appendJSONString(json, names);
    json += ",\"l\":{";
    bool first = true;
    for (size_t l = 1; l < languages.size(); ++l) {
      const std::string text = keywordText(lookup(chains[l], cp));
      // "EN_GB" is searched in "n" as well, with a higher score: the same words add nothing.
      if (text.empty() || (languages[l]->code == "EN_GB" && text == names)) continue;
      if (!first) json += ',';
      first = false;
      appendJSONString(json, languages[l]->code);
      json += ':';
      appendJSONString(json, text);
    }
    json += "}}";
  }
  json += "]";
  writeGzip(output, json, commas);
  std::fprintf(stderr, "qiro-emoji-index: %zu emoji (%zu named from the emoji list only), %zu languages, %zu bytes of JSON\n",
               emoji.size(), withoutNames, languages.size(), json.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const failure& f) {
    std::fprintf(stderr, "qiro-emoji-index: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qiro-emoji-index: %s\n", e.what());
  }
  return 1;
}
