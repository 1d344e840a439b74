// Message catalogues and lookup.
//
// Every text the tray application shows in its menus, dialogs and notifications is
// looked up by a dotted key ("tray.quit") in one process-wide table. The table is
// built once, on the first lookup, from the catalogues compiled into the program:
// English supplies every text; one other language, chosen from
// KORVANE_DESKTOP_LANGUAGE or the POSIX locale (LC_ALL, LC_MESSAGES, LANG), replaces
// the English texts it translates. Later changes to the environment have no effect.
//
// Values put into placeholders are passed through as they are: escaping for a
// toolkit is the business of whoever shows the text.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace i18n {

// A flattened catalogue: dotted key -> text.
using Table = std::map<std::string, std::string, std::less<>>;

// One entry of the language table: a language code and its catalogue (a JSON text).
struct Language {
  std::string_view code;
  std::string_view catalogue;
};

// The compiled-in language table, in the order that breaks ties in the language
// choice: "bg", "de", "en", "es-419", "hu", "it", "pl", "zh-CN", "zh-TW".
std::span<const Language> languages();

// The language asked for by the environment: KORVANE_DESKTOP_LANGUAGE when set and
// not empty, else the first non-empty of LC_ALL, LC_MESSAGES and LANG; none when all
// are unset or empty.
std::optional<std::string> requested_language();

// The process-wide table: built on the first call (thread-safe, exactly once) from
// requested_language() and languages(), then fixed for the life of the process.
const Table& table();

// English flattened, overlaid with the non-empty texts of the catalogue chosen for the
// requested language (only for keys English has). Pure apart from the WARN line of a
// catalogue that does not parse.
Table build_table(std::optional<std::string_view> requested, std::span<const Language> languages);

// "de_DE.UTF-8" -> "de-de": cut at the first "." or "@", trim white space, lower-case,
// "_" -> "-".
std::string normalize_locale(std::string_view text);

// The prefixes of a normalized tag, longest first: "zh-hant-tw" -> "zh-hant-tw",
// "zh-hant", "zh".
std::vector<std::string> locale_candidates(std::string_view normalized);

// The first subtag of exactly four ASCII letters ("zh-hant-tw" -> "hant"), if any.
std::optional<std::string> locale_script(std::string_view normalized);

// A catalogue text flattened; a text that does not parse logs WARN "failed to parse
// embedded translation: {}" and gives an empty table.
Table parse_locale(std::string_view catalogue);

// Adds the strings of a JSON value to the table under dotted keys starting at prefix;
// objects are walked member by member, other values are ignored.
void flatten(std::string_view prefix, const json::Value& value, Table& table);

// The text for a key. A key the table lacks logs WARN "missing translation key: {}"
// (every time) and is returned as the text.
std::string t(std::string_view key);

// A placeholder's name and its value.
using Arg = std::pair<std::string_view, std::string_view>;

// t(key) with its "{name}" placeholders filled from the pairs (see fill_placeholders).
std::string t_with(std::string_view key, std::initializer_list<Arg> args);
std::string t_with(std::string_view key, std::span<const Arg> args);

// One left-to-right scan of the text: each "{name}" with a pair of that name (the first
// such pair) is replaced by its value; a name without a pair stays as written, braces
// included; a "{" with no "}" after it leaves the rest of the text as it is. Inserted
// values are not scanned again.
std::string fill_placeholders(std::string_view text, std::span<const Arg> args);

}  // namespace i18n
