/*
 * Holds the language table and the rules around it: cleaning and looking up codes, listing the
 * table as JSON, scoring a word by letters typical of a language, and checking whether text is a
 * word at all. normalizeLanguage turns free text into the table's exact upper-case spelling, which
 * the scoring expects, since it compares codes as they are. Scoring and checking walk the text by
 * code point, not by byte. The tables are constant, so calls share no changing state.
 */
#include "helper/typing/languages.h"

#include <algorithm>
#include <array>
#include <unicode/uscript.h>

#include <nlohmann/json.hpp>

#include "helper/base/json_writer.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

// Row order is part of the behaviour: the first row is the fallback of normalizeLanguages, and the
// JSON lists rows as they stand. Codes must be unique and upper-case, since findLanguage returns
// the first exact match. The array size has to equal the number of rows; with too few rows, the
// tail would hold empty codes that match empty input.
constexpr std::array<languageInfo, 73> languageTable{{
    {"EN", "en_US.qksidx", "English (US)"},
    {"AF", "af.qksidx", "Afrikaans"},
    {"AR", "ar.qksidx", "العربية"},
    {"AZ_AZ", "az.qksidx", "Azərbaycan dili"},
    {"BE_BY", "be.qksidx", "Беларуская"},
    {"BG", "bg.qksidx", "Български"},
    {"BN_BD", "bn.qksidx", "বাংলা (বাংলাদেশ)"},
    {"BN_IN", "bn.qksidx", "বাংলা (ভারত)"},
    {"CA", "ca.qksidx", "Català"},
    {"CS", "cs.qksidx", "Čeština"},
    {"DA", "da.qksidx", "Dansk"},
    {"DE", "de.qksidx", "Deutsch"},
    {"DE_CH", "de.qksidx", "Deutsch (Schweiz)"},
    {"EL", "el.qksidx", "Ελληνικά"},
    {"EN_GB", "en_GB.qksidx", "English (UK)"},
    {"EN_IN", "en_GB.qksidx", "English (India)"},
    {"EO", "eo.qksidx", "Esperanto"},
    {"ES", "es.qksidx", "Español"},
    {"ES_419", "es.qksidx", "Español (Latinoamérica)"},
    {"ES_US", "es.qksidx", "Español (Estados Unidos)"},
    {"ET_EE", "et.qksidx", "Eesti"},
    {"EU_ES", "eu.qksidx", "Euskara"},
    {"FA", "fa.qksidx", "فارسی"},
    {"FI", "fi.qksidx", "Suomi"},
    {"FR", "fr.qksidx", "Français"},
    {"FR_CA", "fr.qksidx", "Français (Canada)"},
    {"FR_CH", "fr.qksidx", "Français (Suisse)"},
    {"GL_ES", "gl.qksidx", "Galego"},
    {"HI", "hi.qksidx", "हिन्दी"},
    {"HI_LATN", "hi_Latn.qksidx", "Hinglish"},
    {"HR", "hr.qksidx", "Hrvatski"},
    {"HU", "hu.qksidx", "Magyar"},
    {"HY_AM", "hy.qksidx", "Հայերեն"},
    {"IN", "id.qksidx", "Bahasa Indonesia"},
    {"IS", "is.qksidx", "Íslenska"},
    {"IT", "it.qksidx", "Italiano"},
    {"IT_CH", "it.qksidx", "Italiano (Svizzera)"},
    {"KA_GE", "ka.qksidx", "ქართული"},
    {"KAB", "kab.qksidx", "Taqbaylit"},
    {"KK", "kk.qksidx", "Қазақ тілі"},
    {"KM_KH", "km.qksidx", "ខ្មែរ"},
    {"KN_IN", "kn.qksidx", "ಕನ್ನಡ"},
    {"LT", "lt.qksidx", "Lietuvių"},
    {"LV", "lv.qksidx", "Latviešu"},
    {"MK", "mk.qksidx", "Македонски"},
    {"ML_IN", "ml.qksidx", "മലയാളം"},
    {"MR_IN", "mr.qksidx", "मराठी"},
    {"NB", "nb.qksidx", "Norsk bokmål"},
    {"NE_NP", "ne.qksidx", "नेपाली"},
    {"NL", "nl.qksidx", "Nederlands"},
    {"NL_BE", "nl.qksidx", "Nederlands (België)"},
    {"PA_IN", "pa.qksidx", "ਪੰਜਾਬੀ"},
    {"PL", "pl.qksidx", "Polski"},
    {"PT_BR", "pt_BR.qksidx", "Português (Brasil)"},
    {"PT_PT", "pt_PT.qksidx", "Português (Portugal)"},
    {"RO", "ro.qksidx", "Română"},
    {"RU", "ru.qksidx", "Русский"},
    {"SK", "sk.qksidx", "Slovenčina"},
    {"SL", "sl.qksidx", "Slovenščina"},
    {"SR", "sr.qksidx", "Српски (ћирилица)"},
    {"SR_LATN", "sr_Latn.qksidx", "Srpski (latinica)"},
    {"SV", "sv.qksidx", "Svenska"},
    {"TA_IN", "ta.qksidx", "தமிழ் (இந்தியா)"},
    {"TA_LK", "ta.qksidx", "தமிழ் (இலங்கை)"},
    {"TA_SG", "ta.qksidx", "தமிழ் (சிங்கப்பூர்)"},
    {"TE_IN", "te.qksidx", "తెలుగు"},
    {"TH", "th.qksidx", "ไทย"},
    {"TL", "tl.qksidx", "Filipino"},
    {"TOK", "tok.qksidx", "toki pona"},
    {"TR", "tr.qksidx", "Türkçe"},
    {"UK", "uk.qksidx", "Українська"},
    {"UR", "ur.qksidx", "اردو"},
    {"ZGH", "zgh.qksidx", "ⵜⴰⵎⴰⵣⵉⵖⵜ"},
}};

// Seven such letters already add up to 2450000000, more than a signed 32-bit integer holds, hence
// the 64-bit type.
constexpr int64_t runeBonus = 350000000;

// Regional codes share the character set of their base language.
std::string_view bonusBase(std::string_view code) {
  if (code == "DE_CH") return "DE";
  // EN_GB has no entry in characteristicSets, so both codes earn no bonus.
  if (code == "EN_IN") return "EN_GB";
  if (code == "ES_US" || code == "ES_419") return "ES";
  if (code == "IT_CH") return "IT";
  if (code == "NL_BE") return "NL";
  if (code == "FR_CA" || code == "FR_CH") return "FR";
  return code;
}

// The characters list upper and lower case separately because setContains compares exact code
// points without folding.
struct characteristicSet {
  std::string_view code;
  std::string_view characters;
};

// A code that bonusBase maps to another would not be found here, so sets belong under the base
// code. NL holds the single code points ĳ and Ĳ; a plain i followed by j earns nothing.
constexpr std::array<characteristicSet, 20> characteristicSets{{
    {"TR", "çğıöşüÇĞİÖŞÜ"},
    {"DE", "äöüßÄÖÜẞ"},
    {"FR", "àâæçéèêëîïôœùûüÿÀÂÆÇÉÈÊËÎÏÔŒÙÛÜŸ"},
    {"ES", "áéíñóúüÁÉÍÑÓÚÜ"},
    {"IT", "àèéìíîòóùúÀÈÉÌÍÎÒÓÙÚ"},
    {"PT_BR", "áâãàçéêíóôõúüÁÂÃÀÇÉÊÍÓÔÕÚÜ"},
    {"PT_PT", "áâãàçéêíóôõúÁÂÃÀÇÉÊÍÓÔÕÚ"},
    {"SV", "åäöÅÄÖ"},
    {"NB", "æøåÆØÅ"},
    {"DA", "æøåÆØÅ"},
    {"FI", "äöÄÖ"},
    {"PL", "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ"},
    {"CS", "áčďéěíňóřšťúůýžÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ"},
    {"RO", "ăâîșşțţĂÂÎȘŞȚŢ"},
    {"SL", "čšžČŠŽ"},
    {"HR", "čćđšžČĆĐŠŽ"},
    {"SR_LATN", "čćđšžČĆĐŠŽ"},
    {"LV", "āčēģīķļņšūžĀČĒĢĪĶĻŅŠŪŽ"},
    {"LT", "ąčęėįšųūžĄČĘĖĮŠŲŪŽ"},
    {"NL", "ĳĲ"},
}};

// Whether the UTF-8 text `set` holds the code point.
bool setContains(std::string_view set, char32_t rune) {
  // Each step drops the bytes of the rune just decoded, so the loop relies on d.size being at
  // least 1.
  while (!set.empty()) {
    const decodedRune d = decodeRune(set);
    if (d.rune == rune) return true;
    set.remove_prefix(d.size);
  }
  return false;
}

template <class Visit>
void forEachRune(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const decodedRune d = decodeRune(text);
    visit(d.rune);
    text.remove_prefix(d.size);
  }
}

}  // namespace

std::span<const languageInfo> supportedLanguages() { return languageTable; }

// The pointer refers to the static table, so it stays valid and must not be freed.
const languageInfo* findLanguage(std::string_view code) {
  const auto it = std::find_if(languageTable.begin(), languageTable.end(),
                               [code](const languageInfo& info) { return info.Code == code; });
  return it == languageTable.end() ? nullptr : &*it;
}

std::optional<std::string> normalizeLanguage(std::string_view text) {
  // Surrounding blanks and lower case are forgiven, separators are not: " de_ch " becomes DE_CH,
  // but "EN-US" matches no code.
  std::string code = goToUpper(trimSpace(text));
  if (findLanguage(code) == nullptr) return std::nullopt;
  return code;
}

std::vector<std::string> normalizeLanguages(std::string_view text) {
  std::vector<std::string> codes;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Empty parts from doubled or trailing commas match no code and drop out here; "de, EN ,xx,de"
    // leaves DE and EN.
    if (auto code = normalizeLanguage(part);
        code && std::find(codes.begin(), codes.end(), *code) == codes.end()) {
      codes.push_back(std::move(*code));
    }
    // Tested after the part is handled, so the text behind the last comma is not lost.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (codes.empty()) codes.emplace_back(languageTable.front().Code);
  return codes;
}

result<std::string> supportedLanguagesJSON() {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const languageInfo& info : languageTable) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["Code"] = info.Code;
    row["File"] = info.File;
    row["Name"] = info.Name;
    rows.push_back(std::move(row));
  }
  return goJSON(rows);
}

int64_t languageRuneBonus(std::string_view code, std::string_view word) {
  code = bonusBase(code);
  int64_t bonus = 0;
  // Both languages use Arabic script, so each such letter counts once, and a letter from the set
  // of the requested language counts twice. "پدر" as FA has three Arabic-script letters, one of
  // them in the set: 4 × 350000000 = 1400000000.
  if (code == "AR" || code == "FA") {
    const std::string_view own = code == "AR" ? "ةىءؤئأإآ" : "پچژگکی";
    forEachRune(word, [&](char32_t rune) {
      if (!isScript(rune, USCRIPT_ARABIC)) return;
      bonus += runeBonus;
      if (setContains(own, rune)) bonus += runeBonus;
    });
    return bonus;
  }
  // Here the script itself is the mark, so each of its letters counts. Other Cyrillic languages,
  // such as UK and BG, have no set below and end at 0.
  if (code == "EL" || code == "RU" || code == "SR") {
    const UScriptCode script = code == "EL" ? USCRIPT_GREEK : USCRIPT_CYRILLIC;
    forEachRune(word, [&](char32_t rune) {
      if (isScript(rune, script)) bonus += runeBonus;
    });
    return bonus;
  }
  const auto set = std::find_if(characteristicSets.begin(), characteristicSets.end(),
                                [code](const characteristicSet& s) { return s.code == code; });
  if (set == characteristicSets.end()) return 0;
  forEachRune(word, [&](char32_t rune) {
    if (setContains(set->characters, rune)) bonus += runeBonus;
  });
  return bonus;
}

bool validWord(std::string_view text) {
  // UTF-8 is checked before the loop so that only well-formed text gets decoded.
  if (text.empty() || text.find_first_of("\t\r\n") != std::string_view::npos || !validUTF8(text)) {
    return false;
  }
  size_t count = 0;
  while (!text.empty()) {
    const decodedRune d = decodeRune(text);
    const char32_t r = d.rune;
    // Counts code points: 48 Cyrillic letters pass although they take 96 bytes.
    if (++count > 48) return false;
    // Digits, spaces and combining marks are not letters, so an e followed by U+0301 is refused
    // while the single code point é passes.
    if (!(isLetter(r) || r == U'\'' || r == U'-' || r == U'\u2019' || r == U'\u200C')) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

}  // namespace qiro
