/*
 * Parses an update feed, compares its version with the running one and picks the download for this
 * machine. parse_feed turns the JSON text into a FeedDocument, and select_update takes that
 * together with a version and a Platform, usually from current_platform, and fills an
 * UpdateRecord. "No update" is a success holding no record; a malformed feed or a missing platform
 * is an error. fill_placeholders stands apart and works on a URL before it is requested.
 */
#include "framework/updater/feed.h"

#include <fmt/format.h>

#include "framework/updater/bundle.h"
#include "json/json.h"
#include "util/text.h"

namespace framework::updater {

namespace {

// A missing member and a null both give none; another non-text value is an error.
util::Result<std::optional<std::string>> optional_text(const json::Object& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return util::fail(fmt::format("`{}` in the update feed is not a string", name));
  return std::optional<std::string>(v->as_string());
}

// `where` is put before the name in errors only. Unlike in optional_text, null is refused here, as
// not a string.
util::Result<std::string> required_text(const json::Object& obj, std::string_view name, std::string_view where) {
  const json::Value* v = obj.find(name);
  if (!v) return util::fail(fmt::format("the update feed has no `{}{}`", where, name));
  if (!v->is_string()) return util::fail(fmt::format("`{}{}` in the update feed is not a string", where, name));
  return v->as_string();
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers of any length (no leading zeros in valid versions): longer is larger.
int compare_identifier(std::string_view a, std::string_view b) {
  bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // Comparing by length first avoids overflow on long numbers: "9" is below "10" because it is
    // shorter, where a plain text comparison would put it above. At equal length, text order is
    // numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The pieces are views into `s`, so the text behind it must outlive them. "beta.1" gives "beta"
// and "1"; an empty text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on behind the inserted value, so a value that contains `from` is not replaced again and
    // the loop ends.
    pos += to.size();
  }
}

// Replaces "%7B%7Bname%7D%7D" with the hex digits in either case.
void replace_encoded(std::string& text, std::string_view name, std::string_view to) {
  auto is_open = [&](std::size_t i) {
    return i + 3 <= text.size() && text[i] == '%' && text[i + 1] == '7' && (text[i + 2] == 'B' || text[i + 2] == 'b');
  };
  auto is_close = [&](std::size_t i) {
    return i + 3 <= text.size() && text[i] == '%' && text[i + 1] == '7' && (text[i + 2] == 'D' || text[i + 2] == 'd');
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An encoded brace takes three characters, so each pair takes six. For "arch" the name starts
    // at offset 6, the closing braces at 10 and 13, and the whole is 16 long.
    std::size_t len = 6 + name.size() + 6;
    // The order of the tests matters: is_open(pos + 3) proves that the text reaches pos + 6,
    // without which compare could throw for a start beyond the end.
    if (is_open(pos) && is_open(pos + 3) && text.compare(pos + 6, name.size(), name) == 0 &&
        is_close(pos + 6 + name.size()) && is_close(pos + 9 + name.size())) {
      text.replace(pos, len, to);
      pos += to.size();
    } else {
      ++pos;
    }
  }
}

}  // namespace

std::vector<std::string> Platform::keys() const {
  std::vector<std::string> keys;
  // The more specific key goes first because select_update takes the first match: a deb build
  // tries "linux-x86_64-deb", then "linux-x86_64".
  if (bundle_type) keys.push_back(fmt::format("{}-{}-{}", os, arch, *bundle_type));
  keys.push_back(fmt::format("{}-{}", os, arch));
  return keys;
}

std::string_view current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Platform current_platform() {
  Platform p;
#if defined(__APPLE__)
  p.os = "darwin";
#else
  p.os = "linux";
#endif
  p.arch = std::string(current_arch());
  if (auto name = bundle_type_name(bundle_type())) p.bundle_type = std::string(*name);
  return p;
}

util::Result<FeedDocument> parse_feed(std::string_view json_text) {
  json::Reader reader(json_text);
  auto value = reader.read_value();
  if (!value) return util::fail(std::move(value.error()).context("the update feed is not valid JSON"));
  // The text has to end properly after the one value; a failure here reads the same to the caller
  // as broken JSON.
  if (auto st = reader.finish(); !st) return util::fail(std::move(st.error()).context("the update feed is not valid JSON"));
  if (!value->is_object()) return util::fail("the update feed is not a JSON object");
  const json::Object& root = value->as_object();

  FeedDocument doc;
  auto version = required_text(root, "version", "");
  if (!version) return util::fail(std::move(version.error()));
  doc.version = std::move(*version);
  auto notes = optional_text(root, "notes");
  if (!notes) return util::fail(std::move(notes.error()));
  doc.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return util::fail(std::move(pub_date.error()));
  doc.pub_date = std::move(*pub_date);

  const json::Value* platforms = root.find("platforms");
  if (!platforms) return util::fail("the update feed has no `platforms`");
  if (!platforms->is_object()) return util::fail("`platforms` in the update feed is not an object");
  // Entries for other platforms are checked too, so one malformed entry fails the whole feed. An
  // empty object passes here and fails later in select_update, if the version is newer.
  for (const auto& member : platforms->as_object().members()) {
    // Ends in a dot so that required_text can append the member: "platforms.linux-x86_64." and
    // "url".
    std::string where = fmt::format("platforms.{}.", member.key);
    if (!member.value.is_object())
      return util::fail(fmt::format("`platforms.{}` in the update feed is not an object", member.key));
    const json::Object& entry = member.value.as_object();
    auto url = required_text(entry, "url", where);
    if (!url) return util::fail(std::move(url.error()));
    auto signature = required_text(entry, "signature", where);
    if (!signature) return util::fail(std::move(signature.error()));
    doc.platforms.emplace(member.key, PlatformEntry{std::move(*url), std::move(*signature)});
  }
  return doc;
}

std::string fill_placeholders(std::string_view url, std::string_view current_version, const Platform& platform) {
  std::string out(url);
  std::string bundle = platform.bundle_type.value_or("unknown");
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", current_version},
      {"target", platform.os},
      {"arch", platform.arch},
      {"bundle_type", bundle},
  };
  for (const auto& [name, value] : values) {
    // In a format string a doubled brace stands for one, so this pattern yields "{{arch}}" for
    // "arch".
    replace_all(out, fmt::format("{{{{{}}}}}", name), value);
    replace_encoded(out, name, value);
  }
  return out;
}

int compare_semver(const manifest::SemVer& a, const manifest::SemVer& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release is newer than its pre-releases
  }
  // "beta.2" is older than "beta.10": the first pieces are equal, then 2 is below 10.
  auto pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (int c = compare_identifier(pa[i], pb[i])) return c;
  // When all shared pieces are equal, the longer list is newer: "beta" is older than "beta.1".
  return compare_numbers(pa.size(), pb.size());
}

util::Result<std::optional<UpdateRecord>> select_update(const FeedDocument& feed, const manifest::SemVer& current,
                                                        const Platform& platform) {
  auto offered = manifest::SemVer::parse(feed.version);
  if (!offered)
    return util::fail(fmt::format("the update feed's version {} is not a semantic version", util::quoted(feed.version)));
  // Decided before the platform lookup, so an application that is up to date gets "no update" even
  // from a feed without an entry for it. An older version is not offered either.
  if (compare_semver(*offered, current) <= 0) return std::optional<UpdateRecord>();

  auto keys = platform.keys();
  for (const auto& key : keys) {
    auto it = feed.platforms.find(key);
    if (it == feed.platforms.end()) continue;
    UpdateRecord record;
    // The feed's text is kept as written, not rebuilt from the parsed version.
    record.version = feed.version;
    record.current_version = current.to_string();
    record.notes = feed.notes;
    record.pub_date = feed.pub_date;
    record.platform_key = key;
    record.download_url = it->second.url;
    record.signature = it->second.signature;
    return std::optional<UpdateRecord>(std::move(record));
  }
  // Lists the keys tried, such as "linux-x86_64-deb or linux-x86_64".
  std::string names;
  for (std::size_t i = 0; i < keys.size(); ++i) names += (i ? " or " : "") + keys[i];
  return util::fail(fmt::format("the update feed has no entry for {}", names));
}

}  // namespace framework::updater
