/*
 * Builds one table of translated texts from the embedded catalogues and answers lookups from it.
 * The first lookup reads the environment, normalises the requested locale, chooses a language and
 * lays its texts over the English ones. After that the table is constant, so lookups from several
 * threads need no lock. A missing key or a broken catalogue leads to a warning and a fallback
 * text, not to an error for the caller.
 */
#include "i18n/i18n.h"

#include <array>
#include <cstdlib>

#include "json/reader.h"
#include "logging/log.h"
#include "util/text.h"

namespace i18n::embedded {
// The catalogue files (name without ".json", bytes), generated at build time.
extern const std::span<const std::pair<std::string_view, std::string_view>> LOCALE_FILES;
}  // namespace i18n::embedded

namespace i18n {
namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::i18n";

// The order decides ties: a bare "zh" matches no code exactly and takes the first code with that
// primary subtag, "zh-CN". The array size must follow the list, since a size too large would add
// entries with empty codes.
constexpr std::array<std::string_view, 9> kCodes = {"bg", "de", "en", "es-419", "hu",
                                                    "it", "pl", "zh-CN", "zh-TW"};

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives at least one part, even for an empty text, and keeps empty parts: "a--b" yields "a", ""
// and "b". The parts are views into the argument, which must outlive them; locale_candidates also
// relies on that for its pointer arithmetic.
std::vector<std::string_view> split_subtags(std::string_view normalized) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = normalized.find('-', start);
    if (dash == std::string_view::npos) {
      parts.push_back(normalized.substr(start));
      return parts;
    }
    parts.push_back(normalized.substr(start, dash - start));
    start = dash + 1;
  }
}

std::string_view first_subtag(std::string_view normalized) {
  return normalized.substr(0, normalized.find('-'));
}

// The language chosen for a request: exact match on the request's prefixes (longest
// first, codes in table order), else the first code with the same primary subtag
// whose script, when both sides name one, agrees. English is never a candidate.
const Language* choose(std::string_view normalized_request, std::span<const Language> languages) {
  std::vector<std::pair<const Language*, std::string>> candidates;
  for (const Language& language : languages) {
    // English is already the base table, so a request such as "en-gb" finds no candidate here and
    // the base is used unchanged.
    if (language.code == "en") continue;
    candidates.emplace_back(&language, normalize_locale(language.code));
  }

  // "de-at" is tried as "de-at" and then as "de", which matches. "es-mx" matches neither as
  // "es-mx" nor as "es", because the table has only "es-419", and falls through to the search by
  // primary subtag.
  for (const std::string& wanted : locale_candidates(normalized_request)) {
    for (const auto& [language, code] : candidates) {
      if (code == wanted) return language;
    }
  }

  std::string_view primary = first_subtag(normalized_request);
  std::optional<std::string> script = locale_script(normalized_request);
  for (const auto& [language, code] : candidates) {
    if (first_subtag(code) != primary) continue;
    if (script) {
      std::optional<std::string> code_script = locale_script(code);
      // Only two differing scripts exclude a code: a request for "zh-hant" would pass over a code
      // "zh-Hans", but a code that names no script stays eligible.
      if (code_script && *code_script != *script) continue;
    }
    return language;
  }
  return nullptr;
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::span<const Language> languages() {
  // The entries hold views of the embedded bytes, not copies, and the static array keeps the
  // returned span valid for later callers.
  static const std::array<Language, kCodes.size()> table = [] {
    std::array<Language, kCodes.size()> out{};
    for (size_t i = 0; i < kCodes.size(); ++i) {
      out[i].code = kCodes[i];
      // A catalogue missing from the build stays empty: it fails to parse and is
      // reported like any broken catalogue.
      for (const auto& [name, bytes] : embedded::LOCALE_FILES) {
        if (name == kCodes[i]) out[i].catalogue = bytes;
      }
    }
    return out;
  }();
  return table;
}

std::optional<std::string> requested_language() {
  if (auto value = non_empty_env("KORVANE_DESKTOP_LANGUAGE")) return value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = non_empty_env(name)) return value;
  }
  return std::nullopt;
}

const Table& table() {
  // Everything called from this initialiser must stay clear of t() and table(): entering the
  // initialisation of a static again from the same thread is undefined behaviour.
  static const Table TABLE = [] {
    std::optional<std::string> requested = requested_language();
    return build_table(requested ? std::optional<std::string_view>(*requested) : std::nullopt, languages());
  }();
  return TABLE;
}

Table build_table(std::optional<std::string_view> requested, std::span<const Language> languages) {
  // Stays empty when there is no English entry or its catalogue does not parse. The overlay below
  // only replaces existing keys, so it then adds nothing and t() returns the keys themselves.
  Table base;
  for (const Language& language : languages) {
    if (language.code == "en") {
      base = parse_locale(language.catalogue);
      break;
    }
  }
  if (!requested) return base;
  std::string normalized = normalize_locale(*requested);
  // A value such as ".UTF-8" or "@euro" has nothing before the cut and counts as no request. "C"
  // and "POSIX" do normalise to a name, but match no language and end with English too.
  if (normalized.empty()) return base;

  const Language* chosen = choose(normalized, languages);
  if (chosen == nullptr) return base;

  for (auto& [key, text] : parse_locale(chosen->catalogue)) {
    // An empty text means "not translated": the English one stays visible instead of a blank
    // label.
    if (text.empty()) continue;
    auto it = base.find(key);
    if (it != base.end()) it->second = std::move(text);
  }
  return base;
}

std::string normalize_locale(std::string_view text) {
  // Cutting comes before trimming so that blanks in front of the "." or "@" go as well. Without
  // either character find_first_of returns npos and substr keeps the whole text.
  text = text.substr(0, text.find_first_of(".@"));
  text = util::trim(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(c == '_' ? '-' : ascii_lower(c));
  return out;
}

std::vector<std::string> locale_candidates(std::string_view normalized) {
  std::vector<std::string_view> parts = split_subtags(normalized);
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (size_t n = parts.size(); n >= 1; --n) {
    // The first n subtags are a prefix of the text: they end where subtag n ends.
    const std::string_view& last = parts[n - 1];
    // For "zh-hant-tw" and n = 2, the last part "hant" starts at offset 3 and has length 4, so end
    // is 7 and the prefix is "zh-hant". The loop ends at n = 1, before the unsigned counter could
    // reach 0.
    size_t end = static_cast<size_t>(last.data() - normalized.data()) + last.size();
    out.emplace_back(normalized.substr(0, end));
  }
  return out;
}

std::optional<std::string> locale_script(std::string_view normalized) {
  for (std::string_view part : split_subtags(normalized)) {
    if (part.size() != 4) continue;
    bool letters = true;
    for (char c : part) letters = letters && is_ascii_alpha(c);
    if (letters) return std::string(part);
  }
  return std::nullopt;
}

Table parse_locale(std::string_view catalogue) {
  Table out;
  auto document = json::parse(catalogue);
  if (!document) {
    LOG_WARN("failed to parse embedded translation: {}", document.error());
    return out;
  }
  flatten("", *document, out);
  return out;
}

void flatten(std::string_view prefix, const json::Value& value, Table& table) {
  if (value.is_string()) {
    // Two paths can produce the same key: a member "a.b" and a member "b" inside "a" both become
    // "a.b". The one visited later wins.
    table.insert_or_assign(std::string(prefix), value.as_string());
    return;
  }
  if (!value.is_object()) return;
  for (const json::Member& member : value.as_object().members()) {
    std::string key;
    if (prefix.empty()) {
      key = member.key;
    } else {
      key.reserve(prefix.size() + 1 + member.key.size());
      key.append(prefix).append(".").append(member.key);
    }
    flatten(key, member.value, table);
  }
}

std::string t(std::string_view key) {
  const Table& current = table();
  auto it = current.find(key);
  if (it != current.end()) return it->second;
  LOG_WARN("missing translation key: {}", key);
  return std::string(key);
}

std::string t_with(std::string_view key, std::initializer_list<Arg> args) {
  return t_with(key, std::span<const Arg>(args.begin(), args.size()));
}

std::string t_with(std::string_view key, std::span<const Arg> args) {
  // The text returned by t() is a temporary that lives until this statement ends;
  // fill_placeholders builds its own string, so the result does not refer to it.
  return fill_placeholders(t(key), args);
}

std::string fill_placeholders(std::string_view text, std::span<const Arg> args) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    // The name runs to the first "}" even when another "{" lies between: "{a{b}" is one
    // placeholder named "a{b".
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // The text before the brace is already in the output, so pos goes back to the brace and the
      // final append adds the rest once, brace included.
      pos = open;
      break;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    const Arg* match = nullptr;
    for (const Arg& arg : args) {
      if (arg.first == name) {
        match = &arg;
        break;
      }
    }
    if (match != nullptr) {
      out.append(match->second);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    // Scanning resumes behind the placeholder in the source text, not in the output, so a value
    // that itself contains "{name}" is left as it is.
    pos = close + 1;
  }
  // Adds what follows the last placeholder, or the whole text when it has no "{". pos is at most
  // text.size(), for which substr returns an empty view.
  out.append(text.substr(pos));
  return out;
}

}  // namespace i18n
