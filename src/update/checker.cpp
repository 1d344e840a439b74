/*
 * Fetches a package's JSON document from the index and derives from it the version a channel or
 * backend should run. check and check_vantor go through fetch_pypi, which hands the body to
 * parse_pypi_response. The parser moves forward through the text with one shared reader; each
 * nested read function consumes one value and leaves the reader just behind it, so the order of
 * calls must follow the text. An error at any depth is passed straight up, so a caller gets a
 * complete document or none. The fields are set at construction and only read by the methods here.
 */
#include "update/checker.h"

#include <utility>

#include "json/reader.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "update/http.h"
#include "update/version.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::update::checker";
}

namespace update {

namespace {

tl::unexpected<util::Error> err(util::Error e) { return tl::unexpected<util::Error>(std::move(e)); }

// Reads the next value whole and fails with "invalid type: {found}, expected {what}"
// just past it.
util::Error wrong_type(json::Reader& r, std::string_view what) {
  auto v = r.read_value();
  // A malformed value reports the reader's own error, which takes precedence over the type
  // mismatch.
  if (!v) return std::move(v.error());
  return r.error(fmt::format("invalid type: {}, expected {}", json::describe(*v), what));
}

// Consumes the '{' of the next value, which must be an object.
util::Status open_object(json::Reader& r, std::string_view what) {
  auto t = r.peek();
  if (!t) return err(std::move(t.error()));
  // Peeking leaves the value unread, so wrong_type can still read it whole and describe it in the
  // message.
  if (*t != json::Type::Object) return err(wrong_type(r, what));
  return r.begin_object();
}

util::Status open_array(json::Reader& r, std::string_view what) {
  auto t = r.peek();
  if (!t) return err(std::move(t.error()));
  if (*t != json::Type::Array) return err(wrong_type(r, what));
  return r.begin_array();
}

util::Result<std::string> read_string(json::Reader& r) {
  auto t = r.peek();
  if (!t) return err(std::move(t.error()));
  if (*t != json::Type::String) return err(wrong_type(r, "a string"));
  // The type was checked on the peeked value, so as_string below is reached only for a string.
  // Reading can still fail, for instance on text that starts like a string but is malformed.
  auto v = r.read_value();
  if (!v) return err(std::move(v.error()));
  return std::move(v->as_string());
}

util::Result<bool> read_bool(json::Reader& r) {
  auto t = r.peek();
  if (!t) return err(std::move(t.error()));
  if (*t != json::Type::Bool) return err(wrong_type(r, "a boolean"));
  auto v = r.read_value();
  if (!v) return err(std::move(v.error()));
  return v->as_bool();
}

// Walks the members of an object whose '{' is consumed: `member(key, seen_before)` reads
// the value of a listed key and returns true; for other keys it returns false and the
// value is skipped. A listed key met twice fails before its value is read.
template <class Member>
util::Status each_member(json::Reader& r, std::initializer_list<std::string_view> listed, bool* seen,
                         Member member) {
  // member receives the key's position in listed, not the key itself: with {"info", "releases"},
  // the key "releases" arrives as 1. seen needs at least as many entries as listed, all false at
  // the start; the caller keeps it to find out afterwards which keys were absent.
  for (;;) {
    auto key = r.next_key();
    if (!key) return err(std::move(key.error()));
    if (!*key) return {};
    const std::string& name = **key;
    // listed.size() is one past the last valid position and so stands for a key that is not
    // listed.
    size_t index = listed.size();
    for (size_t i = 0; i < listed.size(); ++i)
      if (listed.begin()[i] == name) index = i;
    if (index == listed.size()) {
      // The value must be consumed even though nobody wants it, or the next call to next_key would
      // start in the middle of this member.
      if (auto st = r.skip_value(); !st) return st;
      continue;
    }
    if (seen[index]) return err(r.error(fmt::format("duplicate field `{}`", name)));
    // Marked before the value is read, which is harmless on failure because the whole walk then
    // ends with an error.
    seen[index] = true;
    if (auto st = member(index); !st) return st;
  }
}

// An object without "yanked" is accepted and keeps the default false, so seen serves only to catch
// duplicates here.
util::Result<PyPIRelease> read_release(json::Reader& r) {
  if (auto st = open_object(r, "struct PyPIRelease"); !st) return err(std::move(st.error()));
  PyPIRelease release;
  bool seen[1] = {};
  auto st = each_member(r, {"yanked"}, seen, [&](size_t) -> util::Status {
    auto v = read_bool(r);
    if (!v) return err(std::move(v.error()));
    release.yanked = *v;
    return {};
  });
  if (!st) return err(std::move(st.error()));
  return release;
}

util::Result<PyPIInfo> read_info(json::Reader& r) {
  if (auto st = open_object(r, "struct PyPIInfo"); !st) return err(std::move(st.error()));
  PyPIInfo info;
  bool seen[1] = {};
  auto st = each_member(r, {"version"}, seen, [&](size_t) -> util::Status {
    auto v = read_string(r);
    if (!v) return err(std::move(v.error()));
    info.version = std::move(*v);
    return {};
  });
  if (!st) return err(std::move(st.error()));
  // seen tells an absent version from an empty one: {"version": ""} passes, while {} fails.
  if (!seen[0]) return err(r.error("missing field `version`"));
  return info;
}

util::Result<std::vector<PyPIRelease>> read_files(json::Reader& r) {
  if (auto st = open_array(r, "a sequence"); !st) return err(std::move(st.error()));
  std::vector<PyPIRelease> files;
  for (;;) {
    auto more = r.next_element();
    if (!more) return err(std::move(more.error()));
    // The closing bracket ends the list, so an empty array gives a release with no files, not an
    // error.
    if (!*more) return files;
    auto file = read_release(r);
    if (!file) return err(std::move(file.error()));
    files.push_back(*file);
  }
}

util::Result<ReleaseMap> read_releases(json::Reader& r) {
  if (auto st = open_object(r, "a map"); !st) return err(std::move(st.error()));
  ReleaseMap releases;
  for (;;) {
    auto key = r.next_key();
    if (!key) return err(std::move(key.error()));
    if (!*key) return releases;
    auto files = read_files(r);
    if (!files) return err(std::move(files.error()));
    // Release keys are free-form, so this loop does not use each_member and does not refuse
    // repeats. insert_or_assign is needed for the later list to win; emplace would keep the first
    // one.
    releases.insert_or_assign(std::move(**key), std::move(*files));
  }
}

}  // namespace

util::Result<PyPIResponse> parse_pypi_response(std::string_view text) {
  json::Reader r(text);
  if (auto st = open_object(r, "struct PyPIResponse"); !st) return err(std::move(st.error()));
  PyPIResponse doc;
  bool seen[2] = {};
  // The index follows the order of the list passed here: 0 is info, 1 is releases. Reordering the
  // list means changing this branch and the seen checks below.
  auto st = each_member(r, {"info", "releases"}, seen, [&](size_t index) -> util::Status {
    if (index == 0) {
      auto info = read_info(r);
      if (!info) return err(std::move(info.error()));
      doc.info = std::move(*info);
    } else {
      auto releases = read_releases(r);
      if (!releases) return err(std::move(releases.error()));
      doc.releases = std::move(*releases);
    }
    return {};
  });
  if (!st) return err(std::move(st.error()));
  // Checked only after the walk, because the members may come in either order. When both are
  // missing, info is the one reported.
  if (!seen[0]) return err(r.error("missing field `info`"));
  if (!seen[1]) return err(r.error("missing field `releases`"));
  if (auto fin = r.finish(); !fin) return err(std::move(fin.error()));
  return doc;
}

// manifest::index_url() may yield an error; it is stored as it is and surfaces in fetch_pypi,
// since a constructor has no result to return it in.
UpdateChecker::UpdateChecker() : index_url_(manifest::index_url()), timeout_(INDEX_TIMEOUT), max_body_(INDEX_MAX_BODY) {}

UpdateChecker::UpdateChecker(CheckerOptions options)
    : index_url_(std::move(options.index_url)), timeout_(options.timeout), max_body_(options.max_body) {}

util::Result<PyPIResponse> UpdateChecker::fetch_pypi(std::string_view package) const {
  std::string fetch_context = fmt::format("Failed to fetch PyPI info for {}", package);
  // Returns before any request is made. The stored error stays in place, so later fetches on this
  // checker fail in the same way.
  if (!index_url_) return err(index_url_.error().context(fetch_context));

  http::Request request;
  request.url = fmt::format("{}/pypi/{}/json", *index_url_, package);
  request.total_timeout = timeout_;
  request.max_body = max_body_;
  request.follow_redirects = true;
  auto response = http::get(request);
  if (!response) {
    // The stage decides the wording: a time-out while connecting is a failed fetch, whereas one in
    // the middle of the body is reported like an unreadable document.
    if (response.error().stage == http::Stage::Send)
      return err(std::move(response.error().error).context(std::move(fetch_context)));
    return err(std::move(response.error().error).context(fmt::format("Failed to parse PyPI response for {}", package)));
  }
  return util::with_context(parse_pypi_response(response->body),
                            fmt::format("Failed to parse PyPI response for {}", package));
}

util::Result<std::optional<std::string>> UpdateChecker::check(settings::ReleaseChannel channel) const {
  switch (channel) {
    case settings::ReleaseChannel::Stable: {
      LOG_DEBUG("Checking for stable Korvane updates on PyPI");
      auto doc = fetch_pypi(KORVANE_PACKAGE);
      if (!doc) return err(std::move(doc.error()));
      LOG_INFO("Latest stable Korvane version on PyPI: {}", doc->info.version);
      // The move comes after the log line because it leaves the string in doc unspecified.
      return std::optional<std::string>(std::move(doc->info.version));
    }
    case settings::ReleaseChannel::Beta: {
      LOG_DEBUG("Checking for beta Korvane updates on PyPI");
      auto doc = fetch_pypi(KORVANE_PACKAGE);
      if (!doc) return err(std::move(doc.error()));
      // info.version goes in as well, as the version a beta has to beat and the fallback when none
      // does.
      std::string target = version::select_beta_target(doc->releases, doc->info.version);
      LOG_INFO("Beta channel target Korvane version: {}", target);
      return std::optional<std::string>(std::move(target));
    }
    case settings::ReleaseChannel::Dev:
      break;
  }
  // Only Dev gets here. The empty optional is a success meaning that there is no version to
  // compare, distinct from the error of a failed fetch.
  LOG_DEBUG("Dev channel: skipping version-based update check");
  return std::optional<std::string>();
}

util::Result<std::string> UpdateChecker::check_vantor(settings::Backend backend) const {
  auto doc = fetch_pypi(VANTOR_PACKAGE);
  if (!doc) return err(std::move(doc.error()));
  std::string result;
  // Only VantorBeta looks through the release map; any other backend value takes info.version.
  if (backend == settings::Backend::VantorBeta) {
    auto latest = version::find_latest_any(doc->releases);
    result = latest ? std::move(*latest) : doc->info.version;
  } else {
    result = doc->info.version;
  }
  LOG_INFO("Latest korvane-vantor version on PyPI ({}): {}", settings::display_name(backend), result);
  return result;
}

}  // namespace update
